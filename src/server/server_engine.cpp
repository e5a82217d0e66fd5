#include "server/server_engine.h"

#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include "platform/secure_wipe.h"
#include "server/lossy_link.h"

namespace kestrune::server {

namespace {

constexpr std::uint16_t kLoginKeyLength = 8;
// Key block (u16 length + 8 bytes); the constant fields after it are not needed.
constexpr std::size_t kMinLoginBody = 2 + kLoginKeyLength;
constexpr std::size_t kCipherBlock = 8;
constexpr std::size_t kKeepAliveReplySize = kHeaderSize + 4;

std::string number(std::uint64_t value) { return std::to_string(value); }

std::uint32_t saturatingAdd(std::uint32_t count, std::size_t n) {
    const std::uint64_t sum = std::uint64_t{count} + n;
    return sum > 0xffffffffu ? 0xffffffffu : static_cast<std::uint32_t>(sum);
}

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

EngineStats& EngineStats::operator+=(const EngineStats& o) {
    for (auto [mine, theirs] : {std::pair{&refusedLogins, o.refusedLogins}, {&refusedTakeover, o.refusedTakeover},
                                {&overBudget, o.overBudget}, {&expired, o.expired}, {&resends, o.resends},
                                {&givenUp, o.givenUp}, {&withheld, o.withheld}, {&busy, o.busy},
                                {&tooOld, o.tooOld}, {&copies, o.copies}, {&badPackets, o.badPackets},
                                {&unknownSessions, o.unknownSessions}, {&refusedData, o.refusedData},
                                {&staleLogins, o.staleLogins}, {&refusedByHandler, o.refusedByHandler},
                                {&pending, o.pending}, {&bytesHeld, o.bytesHeld},
                                {&unconfirmed, o.unconfirmed}})
        *mine += theirs;
    return *this;
}

// ---- sessions and their packets ------------------------------------------------------------

struct ServerEngine::Pending {
    Client* client = nullptr;
    std::uint16_t seq = 0;
    std::uint32_t resends = 0;
    bool resentEarly = false; // since its last timed sending
    bool withheld = false;    // its latest sending was withheld: the address was unconfirmed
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

// Ordered so that nothing pads it: an idle session costs this, its table node and its handle's.
struct ServerEngine::Client {
    Client(const Endpoint& peer, std::uint32_t session, std::uint32_t user,
           const std::uint8_t key[8], std::uint16_t seqBase)
        : endpoint(peer), lastSeq(seqBase), sessionId(session), userId(user), decryptor(key) {}
    Endpoint endpoint;
    std::uint16_t lastSeq;
    std::uint32_t sessionId;
    std::uint32_t userId;
    BodyDecryptor decryptor;
    RecentNumbers seen;
    PendingList inFlight;
    PendingList waiting;
    std::uint64_t lastHeard = 0;
    Client* quietPrev = nullptr;
    Client* quietNext = nullptr;
    std::uint64_t handle = 0;
    // What this endpoint sent and was sent, across its logins, and whether it has shown that it
    // receives at its address (counted up to 2^32 - 1: they matter only until it has).
    std::uint32_t bytesIn = 0;
    std::uint32_t bytesOut = 0;
    std::uint32_t keepAlives = 0;
    std::uint8_t replyCode = 0;
    bool confirmed = false;
    bool tookData = false; // a data packet was handled: a copy of its login may not start it afresh
    bool endAsked = false; // by endSession inside a handler's call: nothing more goes to it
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

ServerEngine::ServerEngine(const EngineConfig& config, Send send, Log log, std::uint64_t seed)
    : config_(config), send_(std::move(send)), log_(std::move(log)), seqState_(seed) {}

namespace {
constexpr std::uint64_t kSlotBits = 24;
constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;
constexpr std::uint64_t kBaseMask = std::uint64_t{0xff} << 56;
} // namespace

std::uint64_t ServerEngine::takeSlot() {
    std::uint32_t slot;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    Slot& entry = slots_[slot];
    if (++entry.generation == 0) entry.generation = 1; // 0 would make handle 0 possible
    return (config_.handleBase & kBaseMask) | std::uint64_t{entry.generation} << kSlotBits | slot;
}

void ServerEngine::releaseSlot(std::uint64_t handle) {
    const auto slot = static_cast<std::uint32_t>(handle & kSlotMask);
    slots_[slot].client = nullptr;
    freeSlots_.push_back(slot);
}

ServerEngine::Client* ServerEngine::byHandle(std::uint64_t handle) const {
    const std::uint64_t slot = handle & kSlotMask;
    if ((handle & kBaseMask) != (config_.handleBase & kBaseMask) || slot >= slots_.size()) return nullptr;
    const Slot& entry = slots_[slot];
    if (entry.generation != static_cast<std::uint32_t>(handle >> kSlotBits) || !entry.client) return nullptr;
    return entry.client;
}

ServerEngine::~ServerEngine() {
    while (quietHead_) forget(*quietHead_);
}

bool ServerEngine::Ended::holds(std::uint32_t sessionId) const {
    for (std::size_t i = 0; i < count; ++i)
        if (ids[i] == sessionId) return true;
    return false;
}

ServerEngine::Client* ServerEngine::find(const Endpoint& endpoint) const {
    const auto found = clients_.find(endpoint.key());
    return found == clients_.end() ? nullptr : const_cast<Client*>(&found->second);
}

void ServerEngine::badPacket(const Endpoint& from, std::size_t n, const char* why) {
    ++stats_.badPackets;
    if (logging()) log_("bad-packet " + from.text() + " len " + number(n) + ": " + why);
}

void ServerEngine::badPacket(const Endpoint& from, std::size_t n, const std::string& why) {
    badPacket(from, n, why.c_str());
}

void ServerEngine::heard(Client& client, std::size_t n, std::uint64_t nowMs) {
    client.bytesIn = saturatingAdd(client.bytesIn, n);
    client.lastHeard = nowMs;
    unlink<Client, &Client::quietPrev, &Client::quietNext>(quietHead_, quietTail_, &client);
    append<Client, &Client::quietPrev, &Client::quietNext>(quietHead_, quietTail_, &client);
}

void ServerEngine::forget(Client& client) {
    for (Pending* p = client.inFlight.head; p;) {
        Pending* next = p->next;
        unlink<Pending, &Pending::duePrev, &Pending::dueNext>(dueHead_, dueTail_, p);
        release(p);
        p = next;
    }
    for (Pending* p = client.waiting.head; p;) {
        Pending* next = p->next;
        release(p);
        p = next;
    }
    if (!client.confirmed) --stats_.unconfirmed;
    unlink<Client, &Client::quietPrev, &Client::quietNext>(quietHead_, quietTail_, &client);
    if (answering_ == &client) answering_ = nullptr;
    releaseSlot(client.handle);
    clients_.erase(client.endpoint.key()); // the last use of client
}

void ServerEngine::release(Pending* pending) {
    --stats_.pending;
    stats_.bytesHeld -= sizeof(Pending) + pending->size;
    Pending::destroy(pending);
}

void ServerEngine::end(Client& client, EndReason reason, bool remember) {
    const std::uint64_t handle = client.handle;
    if (remember) rememberEnded(client.endpoint, client.sessionId);
    forget(client);
    if (!handler_) return;
    ++depth_;
    handler_->onEnd(handle, reason);
    --depth_;
}

void ServerEngine::finishEnds() {
    if (depth_ > 0) return;
    // An onEnd may ask for more ends: they join the list and are done in this loop.
    for (std::size_t i = 0; i < endsAsked_.size(); ++i) {
        if (Client* client = byHandle(endsAsked_[i])) end(*client, EndReason::Ended);
    }
    endsAsked_.clear();
}

bool ServerEngine::endSession(std::uint64_t session) {
    Client* found = byHandle(session);
    if (!found || found->endAsked) return false;
    Client& client = *found;
    if (logging()) log_("end " + client.endpoint.text() + " session " + number(client.sessionId));
    if (depth_ > 0) {
        // The handler's caller may still hold the session: it goes once the call is done.
        client.endAsked = true;
        endsAsked_.push_back(session);
        return true;
    }
    end(client, EndReason::Ended);
    return true;
}

std::optional<Endpoint> ServerEngine::endpointOf(std::uint64_t session) const {
    const Client* found = byHandle(session);
    if (!found || found->endAsked) return std::nullopt;
    return found->endpoint;
}

std::optional<ServerEngine::SessionInfo> ServerEngine::sessionInfo(std::uint64_t session) const {
    const Client* found = byHandle(session);
    if (!found || found->endAsked) return std::nullopt;
    SessionInfo info;
    info.endpoint = found->endpoint;
    info.sessionId = found->sessionId;
    info.userId = found->userId;
    info.confirmed = found->confirmed;
    info.pending = found->inFlight.size + found->waiting.size;
    info.bytesReceived = found->bytesIn;
    info.bytesSent = found->bytesOut;
    return info;
}

std::uint64_t ServerEngine::sessionAt(const Endpoint& of) const {
    const Client* client = find(of);
    return client && !client->endAsked ? client->handle : 0;
}

void ServerEngine::rememberEnded(const Endpoint& endpoint, std::uint32_t sessionId) {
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

bool ServerEngine::endedHere(const Endpoint& endpoint, std::uint32_t sessionId) const {
    const auto found = ended_.find(endpoint.key());
    return found != ended_.end() && found->second.holds(sessionId);
}

bool ServerEngine::transmit(Client& client, const std::uint8_t* bytes, std::size_t n) {
    if (!client.confirmed && std::uint64_t{client.bytesOut} + n > kUnconfirmedByteFactor * client.bytesIn) {
        ++stats_.withheld;
        if (logging())
            log_("withheld " + client.endpoint.text() + " len " + number(n) +
                 ": not yet confirmed, already sent " + number(client.bytesOut) + " of " +
                 number(client.bytesIn) + " bytes received");
        return false;
    }
    client.bytesOut = saturatingAdd(client.bytesOut, n);
    send_(client.endpoint, bytes, n);
    return true;
}

void ServerEngine::sendWithheld(Client& client) {
    // A block the program sent right after the login reply waited for the client's
    // acknowledgement of that reply; without this it would wait a whole resend interval more.
    for (Pending* p = client.inFlight.head; p; p = p->next) {
        if (!p->withheld) continue;
        p->withheld = false;
        transmit(client, p->bytes(), p->size);
    }
}

void ServerEngine::sendKeepAliveReply(Client& client, std::uint16_t ack) {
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

bool ServerEngine::windowOpen(const Client& client) const {
    if (client.inFlight.size >= kInFlight) return false;
    if (client.inFlight.size == 0) return true;
    const std::uint16_t next = followingSeq(client.lastSeq);
    // Right after our numbers wrap, the client's window seeds itself with whatever number comes
    // first: 1 goes alone, once everything before it is settled, and 2 only after 1.
    if (next == 1 || next == 2) return false;
    const auto spread = static_cast<std::uint16_t>(next - client.inFlight.head->seq);
    return spread < kClientWindow;
}

void ServerEngine::launch(Client& client, Pending* pending, std::uint64_t nowMs) {
    pending->header.seq = client.lastSeq = followingSeq(client.lastSeq);
    launchNumbered(client, pending, nowMs);
}

void ServerEngine::launchNumbered(Client& client, Pending* pending, std::uint64_t nowMs) {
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
    pending->withheld = !transmit(client, pending->bytes(), pending->size);
}

void ServerEngine::launchWaiting(Client& client, std::uint64_t nowMs) {
    while (client.waiting.head && windowOpen(client)) {
        Pending* pending = client.waiting.head;
        unlink<Pending, &Pending::prev, &Pending::next>(client.waiting.head, client.waiting.tail, pending);
        --client.waiting.size;
        launch(client, pending, nowMs);
    }
}

void ServerEngine::unblock(Client& client) {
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
    oldest->withheld = !transmit(client, oldest->bytes(), oldest->size);
}

ServerEngine::Pending* ServerEngine::makePacket(Client& client, std::uint16_t command, std::uint16_t ack,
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
    stats_.bytesHeld += sizeof(Pending) + pending->size;
    return pending;
}

void ServerEngine::sendReliable(Client& client, std::uint16_t command, std::uint16_t ack,
                              const std::uint8_t* body, std::size_t bodyLength, std::uint64_t nowMs) {
    Pending* pending = makePacket(client, command, ack, body, bodyLength);
    if (client.waiting.size == 0 && windowOpen(client)) return launch(client, pending, nowMs);
    append<Pending, &Pending::prev, &Pending::next>(client.waiting.head, client.waiting.tail, pending);
    ++client.waiting.size;
}

void ServerEngine::settle(Client& client, Pending* pending) {
    unlink<Pending, &Pending::duePrev, &Pending::dueNext>(dueHead_, dueTail_, pending);
    unlink<Pending, &Pending::prev, &Pending::next>(client.inFlight.head, client.inFlight.tail, pending);
    --client.inFlight.size;
    release(pending);
}

// ---- receiving -----------------------------------------------------------------------------

void ServerEngine::receive(const Endpoint& from, const std::uint8_t* bytes, std::size_t n,
                           std::uint64_t nowMs) {
    receiveDatagram(from, bytes, n, nowMs);
    finishEnds();
}

void ServerEngine::receiveDatagram(const Endpoint& from, const std::uint8_t* bytes, std::size_t n,
                                   std::uint64_t nowMs) {
    if (n < kHeaderSize) return badPacket(from, n, "shorter than a header");
    if (n > kMaxDatagram) return badPacket(from, n, "longer than a datagram");
    const Header header = parseHeader(bytes);
    if (header.version != 1) return badPacket(from, n, "version " + number(header.version));

    Client* client = find(from);
    // A session ended inside a handler is gone for its endpoint's datagrams too.
    if (client && client->endAsked) client = nullptr;
    const auto copy = [&](Client& known) {
        ++stats_.copies;
        if (logging())
            log_("duplicate " + from.text() + " cmd " + number(header.command) + " seq " +
                 number(header.seq));
        sendKeepAliveReply(known, header.seq);
    };
    if (header.command == command::kLogin) {
        if (client && client->sessionId == header.sessionId) {
            // The login reply of a session not yet confirmed is in flight until acknowledged
            // (the session is then confirmed) or given up (the session then ends): a copy is
            // acknowledged again, as a copy of any packet.
            heard(*client, n, nowMs);
            return copy(*client);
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
        kestrune::platform::secureWipe(body, bodyLength);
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

void ServerEngine::onLogin(Client* known, const Endpoint& from, const Header& header,
                         const std::uint8_t* body, std::size_t bodyLength, std::uint64_t nowMs) {
    if (bodyLength < kMinLoginBody || readU16(body) != kLoginKeyLength)
        return badPacket(from, kHeaderSize + bodyLength, "login without an 8-byte key block");
    if (known && known->confirmed && !mayReplace(*known, body + 2, nowMs)) {
        ++stats_.refusedTakeover;
        if (logging())
            log_("refused-takeover " + from.text() + " session " + number(header.sessionId) +
                 ": session " + number(known->sessionId) + " is alive here under another key");
        return;
    }
    // The session this login replaces gives up its place.
    const std::size_t unconfirmed = stats_.unconfirmed - (known && !known->confirmed ? 1 : 0);
    const std::size_t confirmed =
        clients_.size() - stats_.unconfirmed - (known && known->confirmed ? 1 : 0);
    if (confirmed >= config_.maxClients) {
        ++stats_.refusedLogins;
        if (logging())
            log_("refused-login " + from.text() + " session " + number(header.sessionId) + ": " +
                 number(confirmed) + " sessions, the most --max-clients allows");
        return;
    }
    if (unconfirmed >= config_.maxUnconfirmed) {
        ++stats_.refusedLogins;
        if (logging())
            log_("refused-login " + from.text() + " session " + number(header.sessionId) + ": " +
                 number(unconfirmed) + " sessions not yet confirmed, the most the server holds");
        return;
    }
    const std::uint64_t handle = takeSlot();
    std::uint8_t replyCode = config_.replyCode;
    if (handler_) {
        ++depth_;
        const int code = handler_->onLogin(handle, header.userId, body + 2);
        --depth_;
        // The handler may have ended the session at this endpoint meanwhile: it goes now, before
        // its place is taken.
        if (known && known->endAsked) {
            end(*known, EndReason::Ended);
            known = nullptr;
        }
        if (code < 0 || code > 255) {
            ++stats_.refusedByHandler;
            releaseSlot(handle); // its generation is spent: the handle never names a session
            if (logging())
                log_("refused-login " + from.text() + " session " + number(header.sessionId) +
                     ": by the program (" + std::to_string(code) + ")");
            return;
        }
        replyCode = static_cast<std::uint8_t>(code);
    }
    // Drawn from the seed, the endpoint and the session id: a session started afresh (its login
    // reply given up before it handled anything, then a copy of its login) numbers its packets
    // as before, so that its reply comes under the one number the client may have seen.
    SeededRandom seqRandom(seqState_ ^ from.key() * 0x9e3779b97f4a7c15u ^ header.sessionId);
    // Like the client's: a random base, so the first number is 1 to 16384.
    const auto seqBase = config_.firstSeq
                             ? static_cast<std::uint16_t>(*config_.firstSeq - 1)
                             : static_cast<std::uint16_t>(seqRandom.next() & 0x3fff);
    // A new login replaces the old session entirely. What an unconfirmed endpoint was sent
    // counts on, so that a forger gains no allowance by logging in again; what a confirmed one
    // was sent went to an address that had shown it receives there, and is no debt: a client
    // whose echoes were resent through a long partition would otherwise owe so much that its
    // next login reply, and every one after it, was withheld.
    const bool owes = known != nullptr && !known->confirmed;
    const std::uint32_t bytesIn = owes ? known->bytesIn : 0;
    const std::uint32_t bytesOut = owes ? known->bytesOut : 0;
    const bool again = known != nullptr;
    if (known) end(*known, EndReason::Replaced);
    // In the table's own node: one allocation a session besides the handle's.
    Client& client = clients_
                         .emplace(std::piecewise_construct, std::forward_as_tuple(from.key()),
                                  std::forward_as_tuple(from, header.sessionId, header.userId, body + 2, seqBase))
                         .first->second;
    client.handle = handle;
    client.replyCode = replyCode;
    client.bytesIn = bytesIn;
    client.bytesOut = bytesOut;
    client.seen.mark(header.seq);
    ++stats_.unconfirmed;
    slots_[handle & kSlotMask].client = &client;
    append<Client, &Client::quietPrev, &Client::quietNext>(quietHead_, quietTail_, &client);
    heard(client, kHeaderSize + bodyLength, nowMs);

    // Each event is logged before its answer leaves, so that the link's drop lines follow it.
    if (logging())
        log_("login " + from.text() + " session " + number(header.sessionId) + " user " +
             number(header.userId) + " seq " + number(header.seq) + (again ? " again" : "") +
             " reply " + number(client.replyCode) + " seq " + number(followingSeq(client.lastSeq)));
    sendReliable(client, command::kLoginReply, header.seq, &client.replyCode, 1, nowMs);
}

bool ServerEngine::mayReplace(const Client& known, const std::uint8_t key[8],
                              std::uint64_t nowMs) const {
    // The same key: the client itself, logged in afresh (it restarted, or its old session is
    // lost to it). Silence: the client is gone, and its endpoint may serve another.
    return known.decryptor.sameKey(key) || nowMs >= known.lastHeard + config_.takeoverMs;
}

void ServerEngine::onAck(Client& client, const Header& header) {
    for (Pending* p = client.inFlight.head; p; p = p->next) {
        if (p->seq != header.seq) continue;
        const bool confirming = !client.confirmed;
        if (confirming) --stats_.unconfirmed;
        client.confirmed = true;
        if (logging()) log_("ack " + client.endpoint.text() + " seq " + number(header.seq));
        if (observer_) observer_->onAcknowledged(client.endpoint, header.seq);
        settle(client, p);
        if (confirming) sendWithheld(client);
        return;
    }
    if (logging()) log_("ack " + client.endpoint.text() + " seq " + number(header.seq) + " unknown");
}

void ServerEngine::onData(Client& client, const Header& header, const std::uint8_t* datagram,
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
    if ((handler_ || config_.echo) && overBudget()) {
        // Its answer could not be held: not taken, and unacknowledged, so that the client sends
        // it again later.
        ++stats_.overBudget;
        if (logging())
            log_(what + " refused: " + number(stats_.bytesHeld) +
                 " bytes held for all sessions, the most the server holds");
        return;
    }
    const bool echoNow = !config_.echo || (client.waiting.size == 0 && windowOpen(client));
    if (!echoNow && client.waiting.size >= kWaiting) {
        // Not taken: unacknowledged, so the client sends it again when the queue has drained.
        ++stats_.busy;
        if (logging()) log_(what + " busy: " + number(kInFlight + kWaiting) + " packets await acknowledgement");
        return;
    }
    client.seen.mark(header.seq);
    client.tookData = true;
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
    if (handler_) {
        if (logging()) log_(what + codes);
        return deliverData(client, header, body + 6, code1, code2, length);
    }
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

void ServerEngine::onKeepAlive(Client& client, const Header& header) {
    client.seen.mark(header.seq);
    if (logging()) log_("keepalive " + client.endpoint.text() + " seq " + number(header.seq));
    sendKeepAliveReply(client, header.seq);
}

void ServerEngine::onLogout(Client& client, const Header& header) {
    // The client empties its queue right after sending a logout, so this acknowledgement only
    // tells it that the logout arrived; what the server still had to resend is dropped.
    if (logging()) log_("logout " + client.endpoint.text() + " seq " + number(header.seq));
    sendKeepAliveReply(client, header.seq);
    end(client, EndReason::Logout);
}

void ServerEngine::deliverData(Client& client, const Header& header, const std::uint8_t* block,
                               std::uint16_t code1, std::uint16_t code2, std::uint16_t length) {
    Client* outer = answering_;
    const std::uint16_t outerSeq = answerSeq_;
    answering_ = &client;
    answerSeq_ = header.seq;
    ++depth_;
    handler_->onData(client.handle, code1, code2, block, length);
    --depth_;
    // Still set: nothing the handler sent carried the acknowledgement (forget clears it if the
    // session went, which only an end outside this call can do).
    const bool unanswered = answering_ == &client;
    answering_ = outer;
    answerSeq_ = outerSeq;
    if (unanswered) sendKeepAliveReply(client, header.seq);
}

// ---- the server's own sending --------------------------------------------------------------

bool ServerEngine::sendData(const Endpoint& to, std::uint16_t code1, std::uint16_t code2,
                            const std::uint8_t* block, std::uint16_t length, std::uint64_t nowMs) {
    Client* client = find(to);
    if (!client || client->endAsked) return false;
    return sendBlock(*client, code1, code2, block, length, nowMs) == SendResult::Sent;
}

ServerEngine::SendResult ServerEngine::sendTo(std::uint64_t session, std::uint16_t code1,
                                              std::uint16_t code2, const std::uint8_t* block,
                                              std::uint16_t length, std::uint64_t nowMs) {
    Client* found = byHandle(session);
    if (!found || found->endAsked) return SendResult::NoSession;
    return sendBlock(*found, code1, code2, block, length, nowMs);
}

ServerEngine::SendResult ServerEngine::sendBlock(Client& client, std::uint16_t code1,
                                                 std::uint16_t code2, const std::uint8_t* block,
                                                 std::uint16_t length, std::uint64_t nowMs) {
    if (length > kMaxDatagram - kHeaderSize - 6) return SendResult::TooLong;
    const bool now = client.waiting.size == 0 && windowOpen(client);
    if (!now && client.waiting.size >= kWaiting) return SendResult::Busy;
    if (overBudget()) {
        ++stats_.overBudget;
        return SendResult::OverBudget;
    }
    std::uint8_t body[kMaxDatagram];
    writeU16(body, code1);
    writeU16(body + 2, code2);
    writeU16(body + 4, length);
    if (length > 0) std::memcpy(body + 6, block, length);
    std::uint16_t ack = 0;
    if (now && answering_ == &client) {
        // The answer to the data being handled acknowledges it, as an echo does.
        ack = answerSeq_;
        answering_ = nullptr;
    }
    sendReliable(client, command::kServerData, ack, body, 6 + std::size_t{length}, nowMs);
    return SendResult::Sent;
}

std::size_t ServerEngine::unacknowledged(const Endpoint& of) const {
    const Client* client = find(of);
    return client ? client->inFlight.size + client->waiting.size : 0;
}

bool ServerEngine::confirmed(const Endpoint& of) const {
    const Client* client = find(of);
    return client && client->confirmed;
}

void ServerEngine::tick(std::uint64_t nowMs) {
    expire(nowMs);
    finishEnds();
}

void ServerEngine::expire(std::uint64_t nowMs) {
    while (dueHead_ && dueHead_->due <= nowMs) {
        Pending* pending = dueHead_;
        Client& client = *pending->client;
        // To a client that has shown it receives, packets go until acknowledged (or until the
        // session falls silent): one given up would stop its window for good. To an address
        // not yet confirmed, maxResends at most.
        if (!client.confirmed && pending->resends >= config_.maxResends) {
            ++stats_.givenUp;
            if (logging()) log_("give-up " + client.endpoint.text() + " seq " + number(pending->seq));
            if (pending->header.command == command::kLoginReply) {
                // Its address never answered: a forged one, or a client that is gone. The
                // session ends; unless it handled data, a copy of its login (the client's next
                // sending of it) may start it afresh, there being nothing to handle twice.
                ++stats_.expired;
                if (logging())
                    log_("expired " + client.endpoint.text() + " session " + number(client.sessionId) +
                         ": not confirmed, its login reply given up");
                end(client, EndReason::GivenUp, client.tookData);
                continue;
            }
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
        pending->withheld = !transmit(client, pending->bytes(), pending->size);
    }
    while (quietHead_ && quietHead_->lastHeard + config_.idleMs <= nowMs) {
        Client& client = *quietHead_;
        ++stats_.expired;
        if (logging())
            log_("expired " + client.endpoint.text() + " session " + number(client.sessionId) +
                 " after " + number((nowMs - client.lastHeard) / 1000) + " s of silence");
        end(client, EndReason::Idle);
    }
}

std::optional<std::uint64_t> ServerEngine::nextDue() const {
    std::optional<std::uint64_t> due;
    if (dueHead_) due = dueHead_->due;
    if (quietHead_) {
        const std::uint64_t silence = quietHead_->lastHeard + config_.idleMs;
        if (!due || silence < *due) due = silence;
    }
    return due;
}

} // namespace kestrune::server
