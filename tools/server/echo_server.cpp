#include "server/echo_server.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/text_parse.h"
#include "server/lossy_link.h"

namespace kestrune::server {

namespace {

constexpr std::uint16_t kLoginKeyLength = 8;
// Key block (u16 length + 8 bytes); the constant fields after it are not needed.
constexpr std::size_t kMinLoginBody = 2 + kLoginKeyLength;
constexpr std::size_t kCipherBlock = 8;
constexpr std::size_t kKeepAliveReplySize = kHeaderSize + 4;

std::string number(std::uint64_t value) { return std::to_string(value); }

void writeU16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

void writeU32(std::uint8_t* p, std::uint32_t value) {
    writeU16(p, static_cast<std::uint16_t>(value >> 16));
    writeU16(p + 2, static_cast<std::uint16_t>(value));
}

void writeHeader(std::uint8_t* p, const Header& header) {
    writeU16(p, header.version);
    writeU32(p + 2, header.reserved);
    writeU32(p + 6, header.sessionId);
    writeU16(p + 10, header.seq);
    writeU16(p + 12, header.ack);
    writeU16(p + 14, header.command);
    writeU32(p + 16, header.userId);
}

} // namespace

// ---- the history of client numbers ---------------------------------------------------------

RecentNumbers::Verdict RecentNumbers::classify(std::uint16_t number) const {
    if (!started_) return Verdict::New;
    const auto ahead = static_cast<std::uint16_t>(number - highest_);
    if (ahead == 0) return Verdict::Copy;
    if (ahead < 0x8000) return Verdict::New;
    const auto back = static_cast<std::uint16_t>(highest_ - number);
    if (back >= kSpan) return Verdict::TooOld;
    const unsigned slot = number % kSpan;
    return (bits_[slot / 64] >> (slot % 64) & 1u) != 0 ? Verdict::Copy : Verdict::New;
}

void RecentNumbers::mark(std::uint16_t number) {
    const auto ahead = static_cast<std::uint16_t>(number - highest_);
    if (!started_ || (ahead != 0 && ahead < 0x8000)) {
        // Moving up: the slots of the numbers passed over are reused for them, unseen.
        if (!started_ || ahead >= kSpan) {
            for (std::uint64_t& word : bits_) word = 0;
        } else {
            for (std::uint16_t n = static_cast<std::uint16_t>(highest_ + 1); n != number; ++n) {
                const unsigned slot = n % kSpan;
                bits_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
            }
        }
        started_ = true;
        highest_ = number;
    }
    const unsigned slot = number % kSpan;
    bits_[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

std::uint16_t followingSeq(std::uint16_t seq) {
    const auto next = static_cast<std::uint16_t>(seq + 1);
    return next == 0 ? 1 : next;
}

// ---- sessions and their packets ------------------------------------------------------------

struct EchoServer::Pending {
    Client* client = nullptr;
    std::uint16_t seq = 0;
    std::uint32_t resends = 0;
    bool resentEarly = false; // since its last timed sending
    std::uint64_t due = 0;
    Pending* duePrev = nullptr; // the queue of packets in flight, by due time
    Pending* dueNext = nullptr;
    Pending* prev = nullptr; // the client's list: in flight or waiting
    Pending* next = nullptr;
    Header header;
    std::size_t size = 0;

    // One allocation for the record and its datagram, which follows it: a session's packets
    // take what they hold, not a whole 1024-byte buffer each.
    static Pending* make(std::size_t datagramSize) {
        void* memory = ::operator new(sizeof(Pending) + datagramSize);
        auto* pending = new (memory) Pending;
        pending->size = datagramSize;
        return pending;
    }
    static void destroy(Pending* pending) {
        pending->~Pending();
        ::operator delete(pending);
    }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(this + 1); }
};

struct EchoServer::Client {
    Client(const Endpoint& peer, std::uint32_t session, std::uint32_t user,
           const std::uint8_t key[8], std::uint16_t seqBase)
        : endpoint(peer), sessionId(session), userId(user), decryptor(key), lastSeq(seqBase) {}
    Endpoint endpoint;
    std::uint32_t sessionId;
    std::uint32_t userId;
    BodyDecryptor decryptor;
    std::uint16_t lastSeq;
    // The login and its reply, to send the same reply again once it was given up.
    std::uint16_t loginSeq = 0;
    std::uint16_t replySeq = 0;
    RecentNumbers seen;
    PendingList inFlight;
    PendingList waiting;
    std::uint32_t keepAlives = 0;
    std::uint64_t lastHeard = 0;
    Client* quietPrev = nullptr;
    Client* quietNext = nullptr;
    // What this endpoint sent and was sent, across its logins, and whether it has shown that it
    // receives at its address.
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    bool confirmed = false;
};

namespace {

template <typename Node, Node* Node::*Prev, Node* Node::*Next>
void append(Node*& head, Node*& tail, Node* node) {
    node->*Prev = tail;
    node->*Next = nullptr;
    (tail ? tail->*Next : head) = node;
    tail = node;
}

template <typename Node, Node* Node::*Prev, Node* Node::*Next>
void unlink(Node*& head, Node*& tail, Node* node) {
    (node->*Prev ? node->*Prev->*Next : head) = node->*Next;
    (node->*Next ? node->*Next->*Prev : tail) = node->*Prev;
    node->*Prev = node->*Next = nullptr;
}

} // namespace

EchoServer::EchoServer(const EchoConfig& config, Send send, Log log, std::uint64_t seed)
    : config_(config), send_(std::move(send)), log_(std::move(log)), seqState_(seed) {}

EchoServer::~EchoServer() {
    while (quietHead_) forget(*quietHead_);
}

bool EchoServer::Ended::holds(std::uint32_t sessionId) const {
    for (std::size_t i = 0; i < count; ++i)
        if (ids[i] == sessionId) return true;
    return false;
}

EchoServer::Client* EchoServer::find(const Endpoint& endpoint) const {
    const auto found = clients_.find(endpoint.key());
    return found == clients_.end() ? nullptr : found->second.get();
}

void EchoServer::badPacket(const Endpoint& from, std::size_t n, const char* why) {
    ++stats_.badPackets;
    if (logging()) log_("bad-packet " + from.text() + " len " + number(n) + ": " + why);
}

void EchoServer::badPacket(const Endpoint& from, std::size_t n, const std::string& why) {
    badPacket(from, n, why.c_str());
}

void EchoServer::heard(Client& client, std::size_t n, std::uint64_t nowMs) {
    client.bytesIn += n;
    client.lastHeard = nowMs;
    unlink<Client, &Client::quietPrev, &Client::quietNext>(quietHead_, quietTail_, &client);
    append<Client, &Client::quietPrev, &Client::quietNext>(quietHead_, quietTail_, &client);
}

void EchoServer::forget(Client& client) {
    for (Pending* p = client.inFlight.head; p;) {
        Pending* next = p->next;
        unlink<Pending, &Pending::duePrev, &Pending::dueNext>(dueHead_, dueTail_, p);
        Pending::destroy(p);
        p = next;
    }
    for (Pending* p = client.waiting.head; p;) {
        Pending* next = p->next;
        Pending::destroy(p);
        p = next;
    }
    stats_.pending -= client.inFlight.size + client.waiting.size;
    unlink<Client, &Client::quietPrev, &Client::quietNext>(quietHead_, quietTail_, &client);
    clients_.erase(client.endpoint.key()); // the last use of client
}

void EchoServer::end(Client& client) {
    rememberEnded(client.endpoint, client.sessionId);
    forget(client);
}

void EchoServer::rememberEnded(const Endpoint& endpoint, std::uint32_t sessionId) {
    const std::uint64_t key = endpoint.key();
    auto found = ended_.find(key);
    if (found == ended_.end()) {
        if (config_.maxClients == 0) return;
        if (ended_.size() >= config_.maxClients) {
            Ended* oldest = endedOldest_;
            unlink<Ended, &Ended::older, &Ended::newer>(endedOldest_, endedNewest_, oldest);
            ended_.erase(oldest->key);
        }
        found = ended_.emplace(key, Ended{}).first;
        found->second.key = key;
    } else {
        unlink<Ended, &Ended::older, &Ended::newer>(endedOldest_, endedNewest_, &found->second);
    }
    Ended& record = found->second;
    append<Ended, &Ended::older, &Ended::newer>(endedOldest_, endedNewest_, &record);
    if (record.holds(sessionId)) return;
    record.ids[record.next] = sessionId;
    record.next = (record.next + 1) % kEndedPerAddress;
    if (record.count < kEndedPerAddress) ++record.count;
}

bool EchoServer::endedHere(const Endpoint& endpoint, std::uint32_t sessionId) const {
    const auto found = ended_.find(endpoint.key());
    return found != ended_.end() && found->second.holds(sessionId);
}

void EchoServer::transmit(Client& client, const std::uint8_t* bytes, std::size_t n) {
    if (!client.confirmed && client.bytesOut + n > kUnconfirmedByteFactor * client.bytesIn) {
        ++stats_.withheld;
        if (logging())
            log_("withheld " + client.endpoint.text() + " len " + number(n) +
                 ": not yet confirmed, already sent " + number(client.bytesOut) + " of " +
                 number(client.bytesIn) + " bytes received");
        return;
    }
    client.bytesOut += n;
    send_(client.endpoint, bytes, n);
}

void EchoServer::sendKeepAliveReply(Client& client, std::uint16_t ack) {
    Header header;
    header.sessionId = client.sessionId;
    header.seq = 0;
    header.ack = ack;
    header.command = command::kKeepAliveReply;
    header.userId = client.userId;
    std::uint8_t reply[kKeepAliveReplySize];
    writeHeader(reply, header);
    writeU32(reply + kHeaderSize, ++client.keepAlives);
    transmit(client, reply, sizeof reply);
}

bool EchoServer::windowOpen(const Client& client) const {
    if (client.inFlight.size >= kInFlight) return false;
    if (client.inFlight.size == 0) return true;
    const std::uint16_t next = followingSeq(client.lastSeq);
    // Right after our numbers wrap, the client's window seeds itself with whatever number comes
    // first: 1 goes alone, once everything before it is settled, and 2 only after 1.
    if (next == 1 || next == 2) return false;
    const auto spread = static_cast<std::uint16_t>(next - client.inFlight.head->seq);
    return spread < kClientWindow;
}

void EchoServer::launch(Client& client, Pending* pending, std::uint64_t nowMs) {
    pending->header.seq = client.lastSeq = followingSeq(client.lastSeq);
    launchNumbered(client, pending, nowMs);
}

void EchoServer::launchNumbered(Client& client, Pending* pending, std::uint64_t nowMs) {
    pending->seq = pending->header.seq;
    writeHeader(pending->bytes(), pending->header);
    append<Pending, &Pending::prev, &Pending::next>(client.inFlight.head, client.inFlight.tail, pending);
    ++client.inFlight.size;
    // Every resend interval is the same, so the queue stays ordered by appending; the clock a
    // caller passes could only make it go back, and then the packet waits for its elders.
    std::uint64_t due = nowMs + config_.resendMs;
    if (dueTail_ && dueTail_->due > due) due = dueTail_->due;
    pending->due = due;
    append<Pending, &Pending::duePrev, &Pending::dueNext>(dueHead_, dueTail_, pending);
    transmit(client, pending->bytes(), pending->size);
}

void EchoServer::launchWaiting(Client& client, std::uint64_t nowMs) {
    while (client.waiting.head && windowOpen(client)) {
        Pending* pending = client.waiting.head;
        unlink<Pending, &Pending::prev, &Pending::next>(client.waiting.head, client.waiting.tail, pending);
        --client.waiting.size;
        launch(client, pending, nowMs);
    }
}

void EchoServer::unblock(Client& client) {
    // Packets wait while the oldest in flight holds the window shut, its echo or our
    // acknowledgement of it lost; an acknowledgement of a later one says the client is there:
    // the oldest goes again now, once before its timer, instead of a whole interval later.
    Pending* oldest = client.inFlight.head;
    if (client.waiting.size == 0 || !oldest || oldest->resentEarly ||
        client.inFlight.size >= kInFlight || windowOpen(client))
        return;
    oldest->resentEarly = true;
    ++stats_.resends;
    if (logging()) log_("resend " + client.endpoint.text() + " seq " + number(oldest->seq) + " early");
    transmit(client, oldest->bytes(), oldest->size);
}

EchoServer::Pending* EchoServer::makePacket(Client& client, std::uint16_t command, std::uint16_t ack,
                                            const std::uint8_t* body, std::size_t bodyLength) {
    if (bodyLength > kMaxDatagram - kHeaderSize) bodyLength = kMaxDatagram - kHeaderSize;
    Pending* pending = Pending::make(kHeaderSize + bodyLength);
    pending->client = &client;
    pending->header.sessionId = client.sessionId;
    pending->header.ack = ack;
    pending->header.command = command;
    pending->header.userId = client.userId;
    if (bodyLength > 0) std::memcpy(pending->bytes() + kHeaderSize, body, bodyLength);
    ++stats_.pending;
    return pending;
}

void EchoServer::sendReliable(Client& client, std::uint16_t command, std::uint16_t ack,
                              const std::uint8_t* body, std::size_t bodyLength, std::uint64_t nowMs) {
    Pending* pending = makePacket(client, command, ack, body, bodyLength);
    if (client.waiting.size == 0 && windowOpen(client)) return launch(client, pending, nowMs);
    append<Pending, &Pending::prev, &Pending::next>(client.waiting.head, client.waiting.tail, pending);
    ++client.waiting.size;
}

void EchoServer::settle(Client& client, Pending* pending) {
    unlink<Pending, &Pending::duePrev, &Pending::dueNext>(dueHead_, dueTail_, pending);
    unlink<Pending, &Pending::prev, &Pending::next>(client.inFlight.head, client.inFlight.tail, pending);
    --client.inFlight.size;
    --stats_.pending;
    Pending::destroy(pending);
}

// ---- receiving -----------------------------------------------------------------------------

void EchoServer::receive(const Endpoint& from, const std::uint8_t* bytes, std::size_t n,
                         std::uint64_t nowMs) {
    if (n < kHeaderSize) return badPacket(from, n, "shorter than a header");
    if (n > kMaxDatagram) return badPacket(from, n, "longer than a datagram");
    const Header header = parseHeader(bytes);
    if (header.version != 1) return badPacket(from, n, "version " + number(header.version));

    Client* client = find(from);
    const auto copy = [&](Client& known) {
        ++stats_.copies;
        if (logging())
            log_("duplicate " + from.text() + " cmd " + number(header.command) + " seq " +
                 number(header.seq));
        sendKeepAliveReply(known, header.seq);
    };
    if (header.command == command::kLogin) {
        if (client && client->sessionId == header.sessionId) {
            heard(*client, n, nowMs);
            if (client->confirmed || client->inFlight.size + client->waiting.size > 0) return copy(*client);
            return onLoginCopy(*client, header, nowMs);
        }
        if (endedHere(from, header.sessionId)) {
            // A copy of an earlier login, held back by the network until after a later one (or
            // the logout): taken as a login, it would bring back a session the client has left.
            ++stats_.staleLogins;
            if (logging())
                log_("stale-login " + from.text() + " session " + number(header.sessionId) + " seq " +
                     number(header.seq) + ": a session this address has ended");
            return;
        }
        // A private copy: the body carries the key in clear and is wiped after use.
        std::uint8_t body[kMaxDatagram];
        const std::size_t bodyLength = n - kHeaderSize;
        std::memcpy(body, bytes + kHeaderSize, bodyLength);
        onLogin(client, from, header, body, bodyLength, nowMs);
        tools::wipe(body, bodyLength);
        return;
    }
    if (header.command < command::kAck || header.command > command::kData)
        return badPacket(from, n, "unknown command " + number(header.command));
    if (!client || client->sessionId != header.sessionId) {
        ++stats_.unknownSessions;
        if (logging())
            log_("unknown-session " + from.text() + " session " + number(header.sessionId) +
                 " cmd " + number(header.command) + " seq " + number(header.seq));
        return;
    }
    heard(*client, n, nowMs);
    if (header.command == command::kAck) {
        onAck(*client, header);
        launchWaiting(*client, nowMs);
        unblock(*client);
        return;
    }

    switch (client->seen.classify(header.seq)) {
    case RecentNumbers::Verdict::TooOld:
        ++stats_.tooOld;
        if (logging())
            log_("too-old " + from.text() + " cmd " + number(header.command) + " seq " +
                 number(header.seq) + ": further back than the history reaches");
        return;
    case RecentNumbers::Verdict::Copy:
        if (header.command == command::kData && observer_)
            observer_->onClientData(from, header.seq, false, bytes, n);
        return copy(*client);
    case RecentNumbers::Verdict::New: break;
    }
    switch (header.command) {
    case command::kData: return onData(*client, header, bytes, n, nowMs);
    case command::kKeepAlive: return onKeepAlive(*client, header);
    case command::kLogout: return onLogout(*client, header);
    default: return;
    }
}

void EchoServer::onLogin(Client* known, const Endpoint& from, const Header& header,
                         const std::uint8_t* body, std::size_t bodyLength, std::uint64_t nowMs) {
    if (bodyLength < kMinLoginBody || readU16(body) != kLoginKeyLength)
        return badPacket(from, kHeaderSize + bodyLength, "login without an 8-byte key block");
    if (!known && clients_.size() >= config_.maxClients) {
        ++stats_.refusedLogins;
        if (logging())
            log_("refused-login " + from.text() + " session " + number(header.sessionId) + ": " +
                 number(clients_.size()) + " sessions, the most --max-clients allows");
        return;
    }
    SeededRandom seqRandom(seqState_++);
    // Like the client's: a random base, so the first number is 1 to 16384.
    const auto seqBase = config_.firstSeq
                             ? static_cast<std::uint16_t>(*config_.firstSeq - 1)
                             : static_cast<std::uint16_t>(seqRandom.next() & 0x3fff);
    auto fresh = std::make_unique<Client>(from, header.sessionId, header.userId, body + 2, seqBase);
    if (known) {
        // A new login replaces the old session entirely. What an unconfirmed endpoint was sent
        // counts on, so that a forger gains no allowance by logging in again; what a confirmed
        // one was sent went to an address that had shown it receives there, and is no debt: a
        // client whose echoes were resent through a long partition would otherwise owe so much
        // that its next login reply, and every one after it, was withheld.
        if (!known->confirmed) {
            fresh->bytesIn = known->bytesIn;
            fresh->bytesOut = known->bytesOut;
        }
        end(*known);
    }
    fresh->seen.mark(header.seq);
    fresh->loginSeq = header.seq;
    fresh->replySeq = followingSeq(fresh->lastSeq);
    Client& client = *fresh;
    clients_.emplace(from.key(), std::move(fresh));
    append<Client, &Client::quietPrev, &Client::quietNext>(quietHead_, quietTail_, &client);
    heard(client, kHeaderSize + bodyLength, nowMs);

    // Each event is logged before its answer leaves, so that the link's drop lines follow it.
    if (logging())
        log_("login " + from.text() + " session " + number(header.sessionId) + " user " +
             number(header.userId) + " seq " + number(header.seq) + (known ? " again" : "") +
             " reply " + number(config_.replyCode) + " seq " + number(followingSeq(client.lastSeq)));
    sendReliable(client, command::kLoginReply, header.seq, &config_.replyCode, 1, nowMs);
}

void EchoServer::onLoginCopy(Client& client, const Header& header, std::uint64_t nowMs) {
    // A copy of the session's login after its reply was given up unacknowledged, and nothing of
    // ours is on its way: the client may still wait for the reply, so the same reply goes again
    // under its own number. A client that has it acknowledges it once more; one that has not takes
    // it now. The session goes on: what it has handled stays handled.
    ++stats_.copies;
    if (logging())
        log_("duplicate " + client.endpoint.text() + " cmd " + number(header.command) + " seq " +
             number(header.seq) + ": the login reply again, seq " + number(client.replySeq));
    Pending* reply = makePacket(client, command::kLoginReply, client.loginSeq, &config_.replyCode, 1);
    reply->header.seq = client.replySeq;
    launchNumbered(client, reply, nowMs);
}

void EchoServer::onAck(Client& client, const Header& header) {
    for (Pending* p = client.inFlight.head; p; p = p->next) {
        if (p->seq != header.seq) continue;
        client.confirmed = true;
        if (logging()) log_("ack " + client.endpoint.text() + " seq " + number(header.seq));
        if (observer_) observer_->onAcknowledged(client.endpoint, header.seq);
        settle(client, p);
        return;
    }
    if (logging()) log_("ack " + client.endpoint.text() + " seq " + number(header.seq) + " unknown");
}

void EchoServer::onData(Client& client, const Header& header, const std::uint8_t* datagram,
                        std::size_t n, std::uint64_t nowMs) {
    const std::string what =
        logging() ? "data " + client.endpoint.text() + " seq " + number(header.seq) : std::string();
    const std::size_t bodyLength = n - kHeaderSize;
    if (bodyLength == 0 || bodyLength % kCipherBlock != 0) {
        ++stats_.refusedData;
        if (logging())
            log_(what + " refused: body of " + number(bodyLength) + " bytes is not whole cipher blocks");
        client.seen.mark(header.seq);
        if (observer_) observer_->onClientData(client.endpoint, header.seq, true, datagram, n);
        return sendKeepAliveReply(client, header.seq); // received all the same: no resends
    }
    const bool echoNow = !config_.echo || (client.waiting.size == 0 && windowOpen(client));
    if (!echoNow && client.waiting.size >= kWaiting) {
        // Not taken: unacknowledged, so the client sends it again when the queue has drained.
        ++stats_.busy;
        if (logging()) log_(what + " busy: " + number(kInFlight + kWaiting) + " packets await acknowledgement");
        return;
    }
    client.seen.mark(header.seq);
    if (observer_) observer_->onClientData(client.endpoint, header.seq, true, datagram, n);

    std::uint8_t body[kMaxDatagram];
    std::memcpy(body, datagram + kHeaderSize, bodyLength);
    client.decryptor.decryptBody(body, bodyLength);
    const std::uint16_t code1 = readU16(body);
    const std::uint16_t code2 = readU16(body + 2);
    const std::uint16_t length = bodyLength >= 6 ? readU16(body + 4) : 0;
    if (bodyLength < 6 || std::size_t{length} > bodyLength - 6) {
        ++stats_.refusedData;
        if (logging())
            log_(what + " refused: block length " + number(length) + " exceeds the body of " +
                 number(bodyLength) + " bytes");
        return sendKeepAliveReply(client, header.seq);
    }
    const std::string codes = logging() ? " codes " + number(code1) + " " + number(code2) + " len " +
                                              number(length)
                                        : std::string();
    if (!config_.echo) {
        if (logging()) log_(what + codes);
        return sendKeepAliveReply(client, header.seq);
    }

    std::uint8_t echo[kMaxDatagram];
    std::size_t echoLength = 0;
    if (config_.quirk != Quirk::EmptyBody) {
        writeU16(echo, code1);
        writeU16(echo + 2, code2);
        writeU16(echo + 4, static_cast<std::uint16_t>(config_.quirk == Quirk::ShortBlock ? length + 1 : length));
        std::memcpy(echo + 6, body + 6, length);
        echoLength = 6 + std::size_t{length};
    }
    if (echoNow) {
        if (logging()) log_(what + codes + " echo " + number(followingSeq(client.lastSeq)));
        return sendReliable(client, command::kServerData, header.seq, echo, echoLength, nowMs);
    }
    // The echo waits for room in the client's window; the acknowledgement cannot.
    if (logging()) log_(what + codes + " echo waits");
    sendKeepAliveReply(client, header.seq);
    sendReliable(client, command::kServerData, 0, echo, echoLength, nowMs);
}

void EchoServer::onKeepAlive(Client& client, const Header& header) {
    client.seen.mark(header.seq);
    if (logging()) log_("keepalive " + client.endpoint.text() + " seq " + number(header.seq));
    sendKeepAliveReply(client, header.seq);
}

void EchoServer::onLogout(Client& client, const Header& header) {
    // The client empties its queue right after sending a logout, so this acknowledgement only
    // tells it that the logout arrived; what the server still had to resend is dropped.
    if (logging()) log_("logout " + client.endpoint.text() + " seq " + number(header.seq));
    sendKeepAliveReply(client, header.seq);
    end(client);
}

// ---- the server's own sending --------------------------------------------------------------

bool EchoServer::sendData(const Endpoint& to, std::uint16_t code1, std::uint16_t code2,
                          const std::uint8_t* block, std::uint16_t length, std::uint64_t nowMs) {
    Client* client = find(to);
    if (!client || length > kMaxDatagram - kHeaderSize - 6) return false;
    const bool now = client->waiting.size == 0 && windowOpen(*client);
    if (!now && client->waiting.size >= kWaiting) return false;
    std::uint8_t body[kMaxDatagram];
    writeU16(body, code1);
    writeU16(body + 2, code2);
    writeU16(body + 4, length);
    if (length > 0) std::memcpy(body + 6, block, length);
    sendReliable(*client, command::kServerData, 0, body, 6 + std::size_t{length}, nowMs);
    return true;
}

std::size_t EchoServer::unacknowledged(const Endpoint& of) const {
    const Client* client = find(of);
    return client ? client->inFlight.size + client->waiting.size : 0;
}

bool EchoServer::confirmed(const Endpoint& of) const {
    const Client* client = find(of);
    return client && client->confirmed;
}

void EchoServer::tick(std::uint64_t nowMs) {
    while (dueHead_ && dueHead_->due <= nowMs) {
        Pending* pending = dueHead_;
        Client& client = *pending->client;
        // To a client that has shown it receives, packets go until acknowledged (or until the
        // session falls silent): one given up would stop its window for good. To an address
        // not yet confirmed, maxResends at most.
        if (!client.confirmed && pending->resends >= config_.maxResends) {
            ++stats_.givenUp;
            if (logging()) log_("give-up " + client.endpoint.text() + " seq " + number(pending->seq));
            settle(client, pending);
            launchWaiting(client, nowMs);
            continue;
        }
        ++pending->resends;
        ++stats_.resends;
        pending->resentEarly = false;
        unlink<Pending, &Pending::duePrev, &Pending::dueNext>(dueHead_, dueTail_, pending);
        pending->due = nowMs + config_.resendMs;
        append<Pending, &Pending::duePrev, &Pending::dueNext>(dueHead_, dueTail_, pending);
        if (logging()) log_("resend " + client.endpoint.text() + " seq " + number(pending->seq));
        transmit(client, pending->bytes(), pending->size);
    }
    while (quietHead_ && quietHead_->lastHeard + config_.idleMs <= nowMs) {
        Client& client = *quietHead_;
        ++stats_.expired;
        if (logging())
            log_("expired " + client.endpoint.text() + " session " + number(client.sessionId) +
                 " after " + number((nowMs - client.lastHeard) / 1000) + " s of silence");
        end(client);
    }
}

std::optional<std::uint64_t> EchoServer::nextDue() const {
    std::optional<std::uint64_t> due;
    if (dueHead_) due = dueHead_->due;
    if (quietHead_) {
        const std::uint64_t silence = quietHead_->lastHeard + config_.idleMs;
        if (!due || silence < *due) due = silence;
    }
    return due;
}

} // namespace kestrune::server
