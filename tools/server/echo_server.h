// The protocol side of the reference server, free of sockets and clocks so that tests can drive
// it datagram by datagram.
//
// Per client (told apart by address and port) it keeps the session of its last login: the
// session id, the user id, the key schedule, the client sequence numbers already seen, its own
// sequence counter and its packets that await acknowledgement.
//
//   login (2)      a login reply (2) carrying --reply-code, numbered, resent until acknowledged
//   data (5)       the body decrypted, the block echoed as server data (6) with the same codes,
//                  numbered, resent until acknowledged
//   keep-alive (4) a keep-alive reply (4) with a u32 count, unnumbered (seq 0)
//   logout (3)     a keep-alive reply that acknowledges it; the session is then forgotten
//   ack (1)        the server packet it names is no longer resent
//
// Every numbered client packet is acknowledged in the ack field of the answer above; a copy of
// a packet already seen is not handled again, only acknowledged once more with a keep-alive
// reply (an unnumbered packet, which the client does not acknowledge in turn).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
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

struct EchoConfig {
    std::uint8_t replyCode = 0;
    Quirk quirk = Quirk::None;
    std::uint64_t resendMs = 1000;
    std::uint32_t maxResends = 10;
    // Where every session's own numbers start; none: a random base, as the client's.
    std::optional<std::uint16_t> firstSeq;
};

// The client sequence numbers seen lately: enough to refuse retransmitted copies, bounded so
// that numbers can come round again after the 16-bit counter wraps.
class RecentNumbers {
public:
    static constexpr std::size_t kCapacity = 4096;
    // True when the number is new (and remembers it).
    bool remember(std::uint16_t number);

private:
    std::unordered_set<std::uint16_t> seen_;
    std::deque<std::uint16_t> order_;
};

// The server's next sequence number: 0 is skipped, since it means "no sequence number" to the
// client and could never be acknowledged.
std::uint16_t followingSeq(std::uint16_t seq);

class EchoServer {
public:
    using Send = std::function<void(const Endpoint&, const std::vector<std::uint8_t>&)>;
    using Log = std::function<void(const std::string&)>;

    // seed: where each session's own sequence numbers start.
    EchoServer(const EchoConfig& config, Send send, Log log, std::uint64_t seed);

    void receive(const Endpoint& from, const std::uint8_t* bytes, std::size_t n, std::uint64_t nowMs);
    // Resends what is due, gives up what was resent --max-resends times.
    void tick(std::uint64_t nowMs);
    std::optional<std::uint64_t> nextDue() const;
    std::size_t sessionCount() const { return clients_.size(); }

private:
    struct Pending {
        std::uint16_t seq;
        std::vector<std::uint8_t> bytes;
        std::uint64_t due;
        std::uint32_t resends;
    };
    struct Client {
        Client(const Endpoint& peer, std::uint32_t session, std::uint32_t user,
               const std::uint8_t key[8], std::uint16_t seqBase)
            : endpoint(peer), sessionId(session), userId(user), decryptor(key), lastSeq(seqBase) {}
        Endpoint endpoint;
        std::uint32_t sessionId;
        std::uint32_t userId;
        BodyDecryptor decryptor;
        std::uint16_t lastSeq;
        RecentNumbers seen;
        std::list<Pending> pending;
        std::uint32_t keepAlives = 0;
    };

    void onLogin(const Endpoint& from, const Header& header, const std::uint8_t* body,
                 std::size_t bodyLength, std::uint64_t nowMs);
    void onAck(Client& client, const Header& header);
    void onData(Client& client, const Header& header, std::uint8_t* body, std::size_t bodyLength,
                std::uint64_t nowMs);
    void onKeepAlive(Client& client, const Header& header);
    void onLogout(Client& client, const Header& header);

    // A numbered packet, sent now and kept until acknowledged.
    void sendReliable(Client& client, std::uint16_t seq, std::uint16_t command, std::uint16_t ack,
                      const std::vector<std::uint8_t>& body, std::uint64_t nowMs);
    // An unnumbered keep-alive reply carrying an acknowledgement.
    void sendKeepAliveReply(Client& client, std::uint16_t ack);
    void badPacket(const Endpoint& from, std::size_t n, const std::string& why);

    EchoConfig config_;
    Send send_;
    Log log_;
    std::uint64_t seqState_;
    std::map<std::uint64_t, std::unique_ptr<Client>> clients_;
};

} // namespace kestrune::server
