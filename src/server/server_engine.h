// The protocol side of the server, free of sockets and clocks so that tests, the soak runs, the
// simulator, the tool and the library's server (kestrune/server.h) all drive the same engine
// datagram by datagram.
//
// What it does with a login and with client data is the handler's (EngineHandler): without one,
// it is the reference server's echo (below); with one, on_login says the reply code, on_data gets
// each new data block once, and whatever the handler sends from inside on_data carries the
// acknowledgement of that packet (otherwise a keep-alive reply does).
//
// Per client (told apart by address and port) it keeps the session of its last login: the
// session id, the user id, the key, the client numbers seen lately, its own sequence counter and
// its packets that await acknowledgement.
//
//   login (2)      a login reply (2) carrying --reply-code, numbered, resent until acknowledged;
//                  a copy of the login of the session being served starts nothing (below), and
//                  a login naming a session this address has ended is refused unanswered
//   data (5)       the body decrypted, the block echoed as server data (6) with the same codes,
//                  numbered, resent until acknowledged
//   keep-alive (4) a keep-alive reply (4) with a u32 count, unnumbered (seq 0)
//   logout (3)     a keep-alive reply that acknowledges it; the session is then forgotten
//   ack (1)        the server packet it names is no longer resent
//
// Every numbered client packet is acknowledged in the ack field of the answer above; a copy of
// a packet already seen is not handled again, only acknowledged once more with a keep-alive
// reply (an unnumbered packet, which the client does not acknowledge in turn). So is a copy of
// the login. A login never starts afresh a session the engine serves or has served at that
// address and that handled data, which would forget the client packets it handled and echo them
// again; a session that handled none and whose login reply was given up starts afresh under the
// same numbers (they come from the seed, the endpoint and the session id).
//
// Forged sender addresses cost nothing, so an endpoint is trusted once it has acknowledged a
// packet (its session is confirmed): a login at a confirmed session's endpoint naming another
// session replaces it only with its key or after takeoverMs of its silence; sessions not yet
// confirmed have their own budget (maxUnconfirmed) and end when their login reply is given up;
// until then they are sent at most kUnconfirmedByteFactor times what they sent.
//
// Its state is bounded whatever the clients send: at most maxClients confirmed sessions and
// maxUnconfirmed others (a login beyond them is refused and counted), at most maxBytesInFlight
// bytes of packets held for all of them, a session silent for idleMs is dropped, a session
// keeps a fixed history of client numbers and at most kInFlight + kWaiting packets of its own,
// and the ids of the sessions ended lately are kept for at most maxClients addresses,
// kEndedPerAddress each.
// Every step costs the same however many sessions there are: sessions are found by a hash of
// the endpoint, resends come from one queue ordered by due time (every resend is resendMs after
// its sending, so appending keeps the order), silence from one list ordered by the last datagram
// heard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/body_decryptor.h"
#include "server/endpoint.h"
#include "server/wire.h"

namespace kestrune::server {

// Test hooks: deliberately malformed echoes, to show the client's handling of them.
enum class Quirk {
    None,
    ShortBlock, // the echo's length field claims one byte more than the block holds
    EmptyBody,  // the echo has no body at all
};

// Until a client has acknowledged one of the server's packets (and so shown that it receives at
// its address), the server sends it at most this many times the bytes it received from it: a
// forged sender address gets back no more than twice what the forger sent.
constexpr std::uint64_t kUnconfirmedByteFactor = 2;

struct EngineConfig {
    std::uint8_t replyCode = 0; // without a handler
    // What every session handle of this engine has in its top byte (the runner's shard). Below
    // it, a slot and that slot's generation: a handle is never given twice (until a slot has
    // served 2^32 sessions).
    std::uint64_t handleBase = 0;
    Quirk quirk = Quirk::None;
    std::uint64_t resendMs = 1000;
    // Resends of a packet to a client that has not yet acknowledged any (its login reply, as a
    // rule): as the client, three sendings at most. A confirmed client's packets are resent
    // until acknowledged: the client's window cannot pass a packet it never gets.
    std::uint32_t maxResends = 2;
    // Confirmed sessions (their client has acknowledged a packet, and so receives at its
    // address): a login is refused while this many are alive.
    std::size_t maxClients = 10'000;
    // Sessions not yet confirmed, a budget of their own: forged sender addresses fill this one,
    // never the confirmed sessions' cap. Such a session ends when its login reply is given up;
    // nothing it sends keeps it alive meanwhile.
    std::size_t maxUnconfirmed = 1000;
    std::uint64_t idleMs = 120'000;
    // A login from the endpoint of a live confirmed session, naming another session: it takes
    // the session's place only with the same key, or once the session has been silent this
    // long; otherwise it is refused unanswered (refused-takeover), since anyone can forge it.
    std::uint64_t takeoverMs = 30'000;
    // The bytes of server packets held for every session together (in flight and waiting, with
    // their bookkeeping): past it, client data is refused unanswered and the program's sends
    // are refused, so that nothing is queued beyond it.
    std::uint64_t maxBytesInFlight = std::uint64_t{64} << 20;
    bool echo = true; // false: client data is taken and acknowledged, not echoed
    // Where every session's own numbers start; none: a random base, as the client's.
    std::optional<std::uint16_t> firstSeq;
};

// The client sequence numbers seen lately: a fixed window of kSpan numbers up to the highest
// seen, so that copies and resends are recognised without a history that grows with traffic.
// The client resends a packet for 20 seconds at most; a number further back than the window
// reaches is refused unanswered, so it is never handled twice and never acknowledged unhandled.
class RecentNumbers {
public:
    static constexpr std::uint16_t kSpan = 1024;
    enum class Verdict { New, Copy, TooOld };

    Verdict classify(std::uint16_t number) const;
    // Records a number that classify called New.
    void mark(std::uint16_t number);

private:
    bool started_ = false;
    std::uint16_t highest_ = 0;
    std::uint64_t bits_[kSpan / 64] = {};
};

// The server's next sequence number: 0 is skipped, since it means "no sequence number" to the
// client and could never be acknowledged.
std::uint16_t followingSeq(std::uint16_t seq);

// What a soak run or a test wants to see besides the datagrams: every client data packet of a
// known session (copies included, as received, with its decrypted body when it is new) and
// every acknowledgement that settles a packet of the server.
class EngineObserver {
public:
    virtual ~EngineObserver() = default;
    virtual void onClientData(const Endpoint& from, std::uint16_t seq, bool first,
                              const std::uint8_t* datagram, std::size_t n) {
        (void)from, (void)seq, (void)first, (void)datagram, (void)n;
    }
    virtual void onAcknowledged(const Endpoint& from, std::uint16_t seq) { (void)from, (void)seq; }
};

struct EngineStats {
    std::uint64_t refusedLogins = 0; // beyond maxClients or maxUnconfirmed
    std::uint64_t refusedTakeover = 0; // logins that would have replaced a live confirmed session
    std::uint64_t overBudget = 0;      // data and sends refused past maxBytesInFlight
    std::uint64_t expired = 0;       // sessions dropped after idleMs of silence
    std::uint64_t resends = 0;
    std::uint64_t givenUp = 0;
    std::uint64_t withheld = 0; // datagrams not sent to an unconfirmed endpoint
    std::uint64_t busy = 0;     // client data refused while the session's queue was full
    std::uint64_t tooOld = 0;   // client numbers older than the history reaches
    std::uint64_t copies = 0;   // client packets seen before, acknowledged again
    std::uint64_t badPackets = 0;      // refused before their session was looked up
    std::uint64_t unknownSessions = 0; // from an address without the session they name
    std::uint64_t refusedData = 0;     // data bodies that cannot be decrypted or read
    std::uint64_t staleLogins = 0;     // logins of a session their address has ended
    std::uint64_t refusedByHandler = 0; // logins the handler refused
    std::uint64_t pending = 0;  // server packets held now (in flight and waiting)
    std::uint64_t bytesHeld = 0; // their bytes, with their bookkeeping
    std::uint64_t unconfirmed = 0; // sessions alive now that have not confirmed their address

    // The sum of several engines' (the shards of one server).
    EngineStats& operator+=(const EngineStats& other);
};

// Why a session ended (the values of KESTRUNE_SERVER_END_* in kestrune/server.h).
enum class EndReason {
    Logout = 1,   // the client logged out
    Idle = 2,     // nothing heard for idleMs
    Replaced = 3, // a new login from its endpoint took its place
    GivenUp = 4,  // its login reply went unacknowledged through every resend
    Ended = 5,    // the program ended it (endSession)
};

// What a program does with its sessions. Called from inside receive, tick and (onEnd only)
// endSession; each may call every public function of the engine except receive and tick.
class EngineHandler {
public:
    virtual ~EngineHandler() = default;
    // A new session at an endpoint: the login reply's code (0..255), or a negative value (or
    // one above 255) to refuse it: nothing is kept and nothing is sent. The session exists once
    // this returns.
    virtual int onLogin(std::uint64_t session, std::uint32_t userId, const std::uint8_t key[8]) = 0;
    // A data block, decrypted, once per client packet.
    virtual void onData(std::uint64_t session, std::uint16_t code1, std::uint16_t code2,
                        const std::uint8_t* data, std::uint16_t length) = 0;
    // The session is gone: its handle names nothing from now on.
    virtual void onEnd(std::uint64_t session, EndReason reason) = 0;
};

class ServerEngine {
public:
    using Send = std::function<void(const Endpoint&, const std::uint8_t*, std::size_t)>;
    using Log = std::function<void(const std::string&)>;

    // Numbered packets in flight per session: inside the client's 32-packet window, with room
    // for the spread of their numbers. Further packets wait, up to kWaiting; beyond that a data
    // packet is refused unanswered, and the client sends it again later.
    static constexpr std::size_t kInFlight = 16;
    static constexpr std::size_t kWaiting = 112;
    static constexpr std::uint16_t kClientWindow = 32;
    // The sessions an address has ended (replaced by a later login, logged out or expired), the
    // newest this many: a login naming one is a copy the network held back, and is refused. A
    // copy lives no longer than the client's sendings of its login (three, ten seconds apart)
    // and the network's longest hold of a datagram, and a host logs in a few times an hour; only
    // a copy that comes after more than this many newer logins from its address could bring its
    // session back. The simulator's hosts, which log in again within seconds under holds of up
    // to 45 s, bring one back in 3,000 runs with two remembered, none with four. The client
    // draws each session id at random from 2^31, so a new login refused because its id is one of
    // these is a chance of 8 in 2^31 (and its host logs in again).
    static constexpr std::size_t kEndedPerAddress = 8;

    // seed: where each session's own sequence numbers start. An empty log is never called and
    // costs nothing.
    ServerEngine(const EngineConfig& config, Send send, Log log, std::uint64_t seed);
    ~ServerEngine();
    ServerEngine(const ServerEngine&) = delete;
    ServerEngine& operator=(const ServerEngine&) = delete;

    void receive(const Endpoint& from, const std::uint8_t* bytes, std::size_t n, std::uint64_t nowMs);
    // Whether a handler's call is under way (receive and tick may not be called then).
    bool insideHandler() const { return depth_ > 0; }
    // Resends what is due, gives up what was resent maxResends times, drops silent sessions.
    void tick(std::uint64_t nowMs);
    std::optional<std::uint64_t> nextDue() const;

    // Server data of the caller's own for a client with a session: false when it has none, or
    // no room for another packet.
    bool sendData(const Endpoint& to, std::uint16_t code1, std::uint16_t code2,
                  const std::uint8_t* block, std::uint16_t length, std::uint64_t nowMs);
    // The same by session handle. Inside a handler's call, the first packet sent now to the
    // session whose data is being handled carries that packet's acknowledgement.
    enum class SendResult { Sent, NoSession, TooLong, Busy, OverBudget };
    SendResult sendTo(std::uint64_t session, std::uint16_t code1, std::uint16_t code2,
                      const std::uint8_t* block, std::uint16_t length, std::uint64_t nowMs);
    // Ends a session (its packets are dropped, nothing more is sent to it) and tells the
    // handler (EndReason::Ended). Inside a handler's call the end comes once that call's
    // datagram or tick is done; the handle names nothing from now on either way. False when
    // the handle names no session.
    bool endSession(std::uint64_t session);
    // The endpoint of a session, if it has one.
    std::optional<Endpoint> endpointOf(std::uint64_t session) const;
    struct SessionInfo {
        Endpoint endpoint;
        std::uint32_t sessionId = 0;
        std::uint32_t userId = 0;
        bool confirmed = false;
        std::size_t pending = 0;          // its packets not yet acknowledged
        std::uint32_t bytesReceived = 0;  // at its endpoint, across its logins (up to 2^32 - 1)
        std::uint32_t bytesSent = 0;
    };
    std::optional<SessionInfo> sessionInfo(std::uint64_t session) const;
    // The handle of the session at an endpoint; 0 without one.
    std::uint64_t sessionAt(const Endpoint& of) const;
    void setHandler(EngineHandler* handler) { handler_ = handler; }

    // Server packets of a session not yet acknowledged (in flight or waiting); 0 without one.
    std::size_t unacknowledged(const Endpoint& of) const;
    // Whether the client at this endpoint has acknowledged a packet of its session.
    bool confirmed(const Endpoint& of) const;

    void setObserver(EngineObserver* observer) { observer_ = observer; }
    // An empty log is never called and costs nothing. Not from inside a handler.
    void setLog(Log log) { log_ = std::move(log); }
    std::size_t sessionCount() const { return clients_.size(); }
    // Addresses whose ended sessions are remembered: at most maxClients.
    std::size_t endedAddresses() const { return ended_.size(); }
    const EngineStats& stats() const { return stats_; }

private:
    struct Pending;
    struct Client;
    // The sessions one address has ended lately, kept as a ring; the addresses in a list, the
    // one that ended a session longest ago first, so that the table keeps its bound.
    struct Ended {
        std::uint64_t key = 0;
        std::uint32_t ids[kEndedPerAddress] = {};
        std::size_t count = 0;
        std::size_t next = 0;
        Ended* older = nullptr;
        Ended* newer = nullptr;
        bool holds(std::uint32_t sessionId) const;
    };
    struct PendingList {
        Pending* head = nullptr;
        Pending* tail = nullptr;
        std::size_t size = 0;
    };

    void receiveDatagram(const Endpoint& from, const std::uint8_t* bytes, std::size_t n,
                         std::uint64_t nowMs);
    void expire(std::uint64_t nowMs);
    // The ends asked for inside handlers, once the handlers have returned.
    void finishEnds();
    void deliverData(Client& client, const Header& header, const std::uint8_t* block,
                     std::uint16_t code1, std::uint16_t code2, std::uint16_t length);
    SendResult sendBlock(Client& client, std::uint16_t code1, std::uint16_t code2,
                         const std::uint8_t* block, std::uint16_t length, std::uint64_t nowMs);
    void onLogin(Client* known, const Endpoint& from, const Header& header, const std::uint8_t* body,
                 std::size_t bodyLength, std::uint64_t nowMs);
    void onAck(Client& client, const Header& header);
    void onData(Client& client, const Header& header, const std::uint8_t* datagram, std::size_t n,
                std::uint64_t nowMs);
    void onKeepAlive(Client& client, const Header& header);
    void onLogout(Client& client, const Header& header);

    // A numbered packet: sent now if the client's window admits it, otherwise queued behind.
    void sendReliable(Client& client, std::uint16_t command, std::uint16_t ack,
                      const std::uint8_t* body, std::size_t bodyLength, std::uint64_t nowMs);
    bool windowOpen(const Client& client) const;
    void launch(Client& client, Pending* pending, std::uint64_t nowMs);
    // In flight under the number its header already carries.
    void launchNumbered(Client& client, Pending* pending, std::uint64_t nowMs);
    Pending* makePacket(Client& client, std::uint16_t command, std::uint16_t ack,
                        const std::uint8_t* body, std::size_t bodyLength);
    void launchWaiting(Client& client, std::uint64_t nowMs);
    void unblock(Client& client);
    void settle(Client& client, Pending* pending);
    // An unnumbered keep-alive reply carrying an acknowledgement.
    void sendKeepAliveReply(Client& client, std::uint16_t ack);
    // False when the datagram was withheld (an unconfirmed address, past its allowance).
    bool transmit(Client& client, const std::uint8_t* bytes, std::size_t n);
    // Sends what was withheld while the session was unconfirmed, once it is confirmed.
    void sendWithheld(Client& client);
    void heard(Client& client, std::size_t n, std::uint64_t nowMs);
    void forget(Client& client);
    // Forgets the session and remembers its id for its address (unless told not to: a copy of
    // its login may then start it afresh); tells the handler why.
    void end(Client& client, EndReason reason, bool remember = true);
    void release(Pending* pending);
    bool overBudget() const { return stats_.bytesHeld >= config_.maxBytesInFlight; }
    // A login from the endpoint of a live session that names another session: whether it may
    // take the session's place.
    bool mayReplace(const Client& known, const std::uint8_t key[8], std::uint64_t nowMs) const;
    void rememberEnded(const Endpoint& endpoint, std::uint32_t sessionId);
    bool endedHere(const Endpoint& endpoint, std::uint32_t sessionId) const;
    void badPacket(const Endpoint& from, std::size_t n, const char* why);
    void badPacket(const Endpoint& from, std::size_t n, const std::string& why);
    Client* find(const Endpoint& endpoint) const;
    bool logging() const { return static_cast<bool>(log_); }

    EngineConfig config_;
    Send send_;
    Log log_;
    std::uint64_t seqState_;
    EngineObserver* observer_ = nullptr;
    EngineHandler* handler_ = nullptr;
    // Sessions by handle: a slot each, reused with a new generation.
    struct Slot {
        Client* client = nullptr;
        std::uint32_t generation = 0;
    };
    // A handle for a session about to be made (its slot's next generation).
    std::uint64_t takeSlot();
    void releaseSlot(std::uint64_t handle);
    Client* byHandle(std::uint64_t handle) const;
    int depth_ = 0; // handlers' calls under way
    // Inside onData: the session whose packet the next send now acknowledges.
    Client* answering_ = nullptr;
    std::uint16_t answerSeq_ = 0;
    std::vector<std::uint64_t> endsAsked_;
    std::unordered_map<std::uint64_t, Client> clients_; // its nodes never move
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
    // Every packet in flight, oldest due first.
    Pending* dueHead_ = nullptr;
    Pending* dueTail_ = nullptr;
    // Every session, least recently heard first.
    Client* quietHead_ = nullptr;
    Client* quietTail_ = nullptr;
    std::unordered_map<std::uint64_t, Ended> ended_; // by endpoint; its elements never move
    Ended* endedOldest_ = nullptr;
    Ended* endedNewest_ = nullptr;
    EngineStats stats_;
};

} // namespace kestrune::server
