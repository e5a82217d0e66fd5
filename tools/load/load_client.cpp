#include "load/load_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cipher/payload_cipher.h"
#include "platform/platform.h"
#include "transport/server_session.h"

namespace kestrune::load {

namespace {

constexpr std::uint16_t kLoginKeyLength = 8;

SessionTime timeNow() {
    return SessionTime{kestrune::platform::tickCount(), kestrune::platform::calendarSeconds()};
}

std::uint64_t freshNumbers() {
    std::uint64_t draw = 0;
    (void)kestrune::platform::systemRandom(&draw, sizeof draw);
    return draw;
}

} // namespace

LoadClient::LoadClient(std::uint32_t index, const sockaddr_in& server, const std::uint8_t key[8],
                       std::uint32_t user, std::uint16_t maxSize, std::uint64_t maxBlocks,
                       EchoTally& tally)
    : session_(nullptr, this, freshNumbers()), index_(index), server_(server), maxSize_(maxSize), tally_(tally),
      sentAtUs_(maxBlocks, 0) {
    std::memcpy(key_, key, sizeof key_);
    session_.userId = user;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr = server.sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? server.sin_addr : in_addr{};
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

LoadClient::~LoadClient() {
    std::memset(key_, 0, sizeof key_);
    if (fd_ >= 0) ::close(fd_);
}

bool LoadClient::transmit(const std::uint8_t* bytes, std::size_t length) {
    // Connected to the server: only its datagrams come in, and a send needs no address.
    return ::send(fd_, bytes, length, MSG_DONTWAIT) >= 0;
}

void LoadClient::checkSendQueue() { session_.checkSendQueue(timeNow()); }

bool LoadClient::loginPending() const {
    for (const OutPacket* p = session_.sendQueue.front(); p; p = p->queueNext)
        if (p->command == command::kLogin) return true;
    return false;
}

void LoadClient::login() {
    // As the library's server session does it: a fresh session, window, queue and key.
    session_.setSessionNumbers(freshNumbers());
    session_.window.restart();
    session_.clearSendQueue();
    loggedIn_ = false;
    ++tally_.logins;
    OutPacket* packet = session_.createPacket(command::kLogin);
    packet->writeBlock(key_, kLoginKeyLength);
    packet->writeU32(0);
    packet->writeU16(1);
    packet->writeU32(0);
    session_.sendReliable(packet, timeNow());
}

void LoadClient::logout() {
    setCipherKey(key_);
    OutPacket* packet = session_.createPacket(command::kLogout);
    if (encryptBody(*packet)) session_.sendReliable(packet, timeNow());
    else delete packet;
    session_.clearSendQueue();
    loggedIn_ = false;
}

std::uint16_t LoadClient::blockLength(std::uint32_t index, std::uint64_t k, std::uint16_t maxSize) {
    // The + 1 makes maxSize itself reachable and keeps the divisor above 0 when maxSize is 0.
    // Client 3, block 10, maxSize 100: (1310 + 51) % 101 = 48 bytes.
    return static_cast<std::uint16_t>((k * 131 + std::uint64_t{index} * 17) % (std::uint64_t{maxSize} + 1));
}

void LoadClient::fillBlock(std::uint32_t index, std::uint64_t k, std::uint8_t* out, std::uint16_t n) {
    // Without j >> 8 the bytes would repeat every 256, as j * 7 does modulo 256, and data shifted
    // by that much would look right.
    for (std::uint16_t j = 0; j < n; ++j)
        out[j] = static_cast<std::uint8_t>((index * 131u + static_cast<std::uint32_t>(k) * 29u + j * 7u + (j >> 8)) ^ 0x5a);
}

bool LoadClient::sendBlock(std::uint64_t nowUs) {
    if (nextBlock_ >= sentAtUs_.size()) return false;
    const std::uint64_t k = nextBlock_++;
    std::uint8_t block[kMaxDataBlock];
    const std::uint16_t n = blockLength(index_, k, maxSize_);
    fillBlock(index_, k, block, n);
    // The cipher's key schedule is process-wide: each client sets its own before encrypting.
    setCipherKey(key_);
    OutPacket* packet = session_.createPacket(command::kData);
    packet->writeU16(static_cast<std::uint16_t>(k));
    packet->writeU16(static_cast<std::uint16_t>(k >> 16));
    packet->writeBlock(block, n);
    if (!encryptBody(*packet)) {
        delete packet;
        ++tally_.wrong; // cannot happen for blocks of at most 994 bytes
        return true;
    }
    sentAtUs_[k] = nowUs + 1;
    ++tally_.sent;
    session_.sendReliable(packet, timeNow());
    return true;
}

void LoadClient::receiveAll(std::uint64_t nowUs) {
    for (;;) {
        std::uint8_t buffer[kMaxDatagram];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) return; // EAGAIN, or an error the next datagram will show again
        if (static_cast<std::size_t>(n) > kMaxDatagram) continue; // as the library: refused
        if (static_cast<std::size_t>(n) < kHeaderSize) continue;
        InPacket packet(buffer, static_cast<std::size_t>(n));
        handle(packet, nowUs);
    }
}

void LoadClient::handle(InPacket& packet, std::uint64_t nowUs) {
    const PacketHeader header = packet.header();
    if (!session_.onPacketReceived(packet, kestrune::platform::tickCount())) {
        // A copy of a login reply or data packet received before is acknowledged again, as the
        // library's server session does: the server resends because our acknowledgement was lost.
        const bool acknowledged = header.command == command::kLoginReply || header.command == command::kServerData;
        if (header.version == 1 && header.sessionId == session_.sessionId && acknowledged &&
            session_.window.receivedBefore(header.seq))
            session_.sendAck(header.seq);
        return;
    }
    switch (header.command) {
    case command::kLoginReply:
        loggedIn_ = everLoggedIn_ = true;
        session_.sendAck(header.seq);
        return;
    case command::kServerData:
        onEcho(packet, nowUs);
        session_.sendAck(header.seq);
        return;
    default: return; // keep-alive replies; nothing else comes from a server
    }
}

void LoadClient::onEcho(InPacket& packet, std::uint64_t nowUs) {
    const std::uint16_t code1 = packet.readU16();
    const std::uint16_t code2 = packet.readU16();
    std::uint16_t n = 0;
    const std::uint8_t* block = packet.readBlock(&n);
    const std::uint64_t k = std::uint64_t{code2} << 16 | code1;
    // Must precede the sentAtUs_[k] lookups: k comes from the wire, and nextBlock_ never exceeds
    // the vector's size.
    if (k >= nextBlock_ || !block) {
        ++tally_.wrong;
        return;
    }
    std::uint8_t expected[kMaxDataBlock];
    const std::uint16_t length = blockLength(index_, k, maxSize_);
    fillBlock(index_, k, expected, length);
    if (n != length || std::memcmp(block, expected, n) != 0) {
        ++tally_.wrong;
        return;
    }
    if (sentAtUs_[k] == 0) {
        ++tally_.duplicated;
        return;
    }
    // Both times carry the + 1, so it cancels: sent at 5000, stored as 5001, echoed at 7500 gives
    // 7501 - 5001 = 2500.
    tally_.latencyUs.push_back(static_cast<std::uint32_t>(nowUs + 1 - sentAtUs_[k]));
    sentAtUs_[k] = 0;
    ++echoes_;
    ++tally_.echoed;
}

} // namespace kestrune::load
