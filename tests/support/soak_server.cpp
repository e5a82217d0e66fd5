/*
 * Plays the server of a soak run for one client, with a lossy link in each direction. Datagrams go
 * from the socket through toServer_ to handleDatagram and its handlers; answers go through sendOut
 * and fromServer_ back to the socket. Every numbered datagram stays in a slot until the client
 * acknowledges it, and step, which the run must call repeatedly, resends those left too long. Data
 * flows only after the client has acknowledged the login reply. The expected content of both
 * directions is computed from packet indices.
 */
#include "support/soak_server.h"

#include <cstring>
#include <memory>

#include "cipher/payload_cipher.h"
#include "support/soak_content.h"
#include "support/udp_peer.h"
#include "transport/packet.h"

namespace platform = kestrune::platform;

namespace {

// The wire's command codes, as the library defines them.
constexpr std::uint16_t kAck = ::command::kAck;
constexpr std::uint16_t kLogin = ::command::kLogin;
constexpr std::uint16_t kLogout = ::command::kLogout;
constexpr std::uint16_t kKeepAlive = ::command::kKeepAlive;
constexpr std::uint16_t kData = ::command::kData;
constexpr std::uint16_t kLoginReply = ::command::kLoginReply;
constexpr std::uint16_t kKeepAliveReply = ::command::kKeepAliveReply;
constexpr std::uint16_t kServerData = ::command::kServerData;
constexpr std::uint8_t kLoginAccepted = 1;

// The wire is big-endian: bytes 12 34 load as 0x1234.
std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(load16(p)) << 16 | load16(p + 2);
}
// Returns the position after the written bytes, so that the fields of a datagram can be stored in
// a chain.
std::uint8_t* store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
    return p + 2;
}
std::uint8_t* store32(std::uint8_t* p, std::uint32_t v) {
    return store16(store16(p, static_cast<std::uint16_t>(v >> 16)), static_cast<std::uint16_t>(v));
}

} // namespace

// One seed fixes both directions, but the XOR gives the return link a random sequence of its own.
// The link callbacks capture this, so the object must stay at its address. Port 0 lets the system
// choose a free port, read back into port_ once the socket exists.
SoakServer::SoakServer(std::uint64_t seed, LossyLink::Rates rates, std::uint16_t firstSeq,
                       std::uint32_t clientCapacity)
    : firstSeq_(firstSeq),
      toServer_(seed, rates, [this](const std::uint8_t* b, std::size_t n) { handleDatagram(b, n); }),
      fromServer_(seed ^ 0x9e3779b97f4a7c15ull, rates,
                  [this](const std::uint8_t* b, std::size_t n) {
                      if (haveClient_) platform::sendTo(handle(), b, n, client_);
                  }),
      clientSeen_(clientCapacity, 0) {
    startTestSockets();
    if (create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"))
        port_ = platform::localPort(handle());
}

void SoakServer::onReceive(int errorCode) {
    (void)errorCode;
    // Bounds the work of one notification to 256 datagrams.
    for (int taken = 0; taken < 256; ++taken) {
        platform::SocketAddress from;
        const int n = platform::receiveFrom(handle(), receiveBuffer_, sizeof receiveBuffer_, &from);
        if (n < 0) return;
        // The first sender becomes the client; datagrams from any other endpoint are counted and
        // ignored.
        if (!haveClient_) {
            client_ = from;
            haveClient_ = true;
        }
        if (!from.sameEndpoint(client_)) {
            ++stats_.clientUnexpected;
            continue;
        }
        // Loses a set number of logins on purpose, before the link, so its counts do not include
        // them. The size test must come first, as the command is read at offset 14.
        if (loginsToLose_ > 0 && n >= static_cast<int>(kHeaderSize) && load16(receiveBuffer_ + 14) == kLogin) {
            --loginsToLose_;
            continue;
        }
        toServer_.send(receiveBuffer_, static_cast<std::size_t>(n));
    }
}

void SoakServer::handleDatagram(const std::uint8_t* bytes, std::size_t size) {
    if (size < kHeaderSize || load16(bytes) != 1) {
        ++stats_.clientUnexpected;
        return;
    }
    const std::uint32_t sessionId = load32(bytes + 6);
    const std::uint16_t seq = load16(bytes + 10);
    const std::uint16_t command = load16(bytes + 14);
    // Handled before the session check, because a login is what brings in a new session id.
    if (command == kLogin) {
        onLogin(sessionId, load32(bytes + 16), seq);
        return;
    }
    if (sessionId != sessionId_) {
        ++stats_.clientUnexpected;
        return;
    }
    switch (command) {
    case kAck: onClientAck(seq); break;
    case kData: onClientData(bytes, size, seq); break;
    case kKeepAlive:
    case kLogout: acknowledge(seq); break;
    default: ++stats_.clientUnexpected; break;
    }
}

void SoakServer::onLogin(std::uint32_t sessionId, std::uint32_t userId, std::uint16_t seq) {
    if (sessionId == sessionId_) {
        acknowledge(seq); // the same login again: its reply is on its way already
        return;
    }
    ++stats_.logins;
    // Both ids must be set before the reply is built, since writeHeader takes them from here.
    sessionId_ = sessionId;
    userId_ = userId;
    loginSeq_ = seq;
    loginAcknowledged_ = false;
    nextSeq_ = firstSeq_;
    wrapped_ = false;
    for (Slot& slot : slots_) slot.used = false;
    Slot* slot = freeSlot();
    if (!slot) return; // cannot happen: every slot was just freed
    slot->used = true;
    slot->seq = takeSeq();
    // A negative index marks the login reply, so that onClientAck and step can tell it from data.
    slot->index = -1;
    std::uint8_t* p = slot->bytes + writeHeader(slot->bytes, slot->seq, seq, kLoginReply);
    *p++ = kLoginAccepted;
    slot->size = static_cast<std::size_t>(p - slot->bytes);
    transmit(*slot);
}

void SoakServer::onClientData(const std::uint8_t* bytes, std::size_t size, std::uint16_t seq) {
    // The packet numbered right after the login is index 0. With the login at 100, 101 gives 0,
    // while 100 itself wraps to 65535 and is refused if that is beyond the capacity.
    const std::uint32_t index = static_cast<std::uint16_t>(seq - loginSeq_ - 1);
    if (index >= clientSeen_.size()) {
        ++stats_.clientUnexpected;
        acknowledge(seq);
        return;
    }
    // The datagram the client must have sent for packet `index`, built as the client builds it:
    // header, codes, block, zero fill, encryption under the login key.
    const soak::Block block = soak::clientBlock(index);
    std::uint8_t plain[soak::kMaxClientBlock];
    soak::fillBlock(index, soak::kClientTag, plain, block.length);
    const auto expected = std::make_unique<OutPacket>(kData, seq);
    expected->writeHeader(sessionId_, seq, kData, userId_);
    expected->writeU16(block.code1);
    expected->writeU16(block.code2);
    expected->writeBlock(plain, static_cast<std::uint16_t>(block.length));
    const bool encrypted = encryptBody(*expected);
    // The sizes must agree before memcmp, which reads that many bytes from both. A wrong datagram
    // is not marked as seen, so a correct copy arriving later still counts as distinct.
    if (!encrypted || expected->size() != size || std::memcmp(expected->data(), bytes, size) != 0) {
        ++stats_.clientDataWrong;
    } else if (clientSeen_[index]) {
        ++stats_.clientDataCopies;
    } else {
        clientSeen_[index] = 1;
        ++stats_.clientDataDistinct;
    }
    // Wrong blocks and copies are acknowledged too; only the counters tell them apart.
    acknowledge(seq);
}

// Frees the slot with this number and uses the room at once for new data. Acknowledging the login
// reply is what first lets sendNext send. A number that no slot holds, such as a repeated
// acknowledgement, is only counted.
void SoakServer::onClientAck(std::uint16_t seq) {
    for (Slot& slot : slots_) {
        if (!slot.used || slot.seq != seq) continue;
        slot.used = false;
        if (slot.index < 0) loginAcknowledged_ = true;
        else ++stats_.dataAcknowledged;
        while (sendNext(0)) {
        }
        return;
    }
    ++stats_.staleAcknowledgements;
}

// Prefers to carry the acknowledgement in the next data packet. When none may go, it sends a
// keep-alive reply numbered 0, which takes no slot and is therefore never resent.
void SoakServer::acknowledge(std::uint16_t seq) {
    if (sendNext(seq)) {
        ++stats_.acksInData;
        return;
    }
    ++stats_.acksInKeepAlive;
    std::uint8_t reply[kHeaderSize + 4];
    std::uint8_t* p = reply + writeHeader(reply, 0, seq, kKeepAliveReply);
    store32(p, 0);
    sendOut(reply, sizeof reply);
}

// Sends one new data packet if the login, the allowance, the window and a free slot permit.
// nextIndex_ advances only after all these checks, so a refusal skips no block. An ack of 0
// acknowledges nothing.
bool SoakServer::sendNext(std::uint16_t ack) {
    if (!loginAcknowledged_ || nextIndex_ >= allowed_ || !windowOpen()) return false;
    Slot* slot = freeSlot();
    if (!slot) return false;
    const std::uint32_t index = nextIndex_++;
    slot->used = true;
    slot->seq = takeSeq();
    slot->index = index;
    const soak::Block block = soak::serverBlock(index);
    std::uint8_t* p = slot->bytes + writeHeader(slot->bytes, slot->seq, ack, kServerData);
    p = store16(p, block.code1);
    p = store16(p, block.code2);
    p = store16(p, static_cast<std::uint16_t>(block.length));
    soak::fillBlock(index, soak::kServerTag, p, block.length);
    // fillBlock does not move p, so the block length is added here. The largest datagram is 20 + 6
    // + 998 = 1024 bytes.
    slot->size = static_cast<std::size_t>(p - slot->bytes) + block.length;
    ++stats_.dataSent;
    transmit(*slot);
    return true;
}

SoakServer::Slot* SoakServer::freeSlot() {
    for (Slot& slot : slots_)
        if (!slot.used) return &slot;
    return nullptr;
}

bool SoakServer::windowOpen() const {
    // The oldest unacknowledged number and the next one must stay inside the client's window.
    std::uint16_t spread = 0;
    for (const Slot& slot : slots_)
        if (slot.used) {
            // Holds back number 2, and with it all that follow, until 1 is acknowledged after a
            // wrap.
            if (wrapped_ && nextSeq_ == 2 && slot.seq == 1) return false; // 1 must seed the window
            // The 16-bit difference stays right across the wrap: next 2 and oldest 65534 give 4,
            // the skipped 0 included.
            const auto back = static_cast<std::uint16_t>(nextSeq_ - slot.seq);
            if (back > spread) spread = back;
        }
    return spread < kClientWindow;
}

// After 65535 comes 1. Only the successor is checked, so firstSeq_ itself must not be 0.
std::uint16_t SoakServer::takeSeq() {
    const std::uint16_t seq = nextSeq_++;
    if (nextSeq_ == 0) {
        nextSeq_ = 1; // 0 would mean "not numbered"
        wrapped_ = true;
    }
    return seq;
}

std::size_t SoakServer::unacknowledged() const {
    std::size_t n = 0;
    for (const Slot& slot : slots_) n += slot.used ? 1 : 0;
    return n;
}

// Advances the time that resending is measured in. transmit stores the current step, so each
// resend starts a new wait of kResendSteps. New data follows the resends, as far as sendNext
// allows.
void SoakServer::step() {
    ++step_;
    for (Slot& slot : slots_) {
        if (!slot.used || step_ - slot.lastSent < kResendSteps) continue;
        if (slot.index >= 0) ++stats_.dataResent;
        transmit(slot);
    }
    while (sendNext(0)) {
    }
}

void SoakServer::transmit(Slot& slot) {
    slot.lastSent = step_;
    sendOut(slot.bytes, slot.size);
}

void SoakServer::sendOut(const std::uint8_t* bytes, std::size_t size) { fromServer_.send(bytes, size); }

// Toward the server first: handling those datagrams can produce answers that fromServer_ holds
// back, and the second flush then releases them too.
void SoakServer::flushLinks() {
    toServer_.flush();
    fromServer_.flush();
}

std::size_t SoakServer::writeHeader(std::uint8_t* out, std::uint16_t seq, std::uint16_t ack,
                                    std::uint16_t command) const {
    std::uint8_t* p = store16(out, 1);
    p = store32(p, 0);
    p = store32(p, sessionId_);
    p = store16(p, seq);
    p = store16(p, ack);
    p = store16(p, command);
    p = store32(p, userId_);
    return static_cast<std::size_t>(p - out);
}
