#include "transport/server_session.h"

#include <cstdio>

#include "cipher/payload_cipher.h"
#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "socket/socket_registry.h"
#include "transport/decimal_text.h"
#include "transport/received_text.h"
#include "transport/transport_line.h"

namespace {

// "[UDP] <user id> <server information received, current>Tick: <tick>", the words in GBK
// (code page 936, transport/received_text.h), the numbers in unsigned decimal.
constexpr char kReceivedPrefix[] = "[UDP] ";
constexpr char kReceivedTick[] = "Tick: ";

constexpr std::uint16_t kLoginKeyLength = 8;

} // namespace

ServerSession::ServerSession(QorLink* owner)
    // Silence is measured from the session's birth, not from the system's boot.
    : UdpSession(owner), lastReceiveTick(kestrune::platform::tickCount()) {
    socketHandle = createSocket(this);
}

ServerSession::~ServerSession() { releaseSocket(socketHandle); }

void ServerSession::startSession(const char* key, std::uint32_t loginUserId) {
    drawSessionNumbers();
    expectedSeq = 0;
    windowBits = 0;
    windowWrapped = false;
    userId = loginUserId;
    clearSendQueue();
    // Without a key the last one's round keys go all the same: an all-zero key gives an all-zero
    // schedule.
    static const std::uint8_t kNoKey[kLoginKeyLength] = {};
    setCipherKey(key ? reinterpret_cast<const std::uint8_t*>(key) : kNoKey);
    statistics.reset();
}

void ServerSession::endRefusedLogin(const char* key, std::uint32_t loginUserId) {
    startSession(key, loginUserId);
    peerAddress = kestrune::platform::SocketAddress(); // no family: every send fails
}

void ServerSession::sendLogin(const char* key, std::uint32_t loginUserId) {
    startSession(key, loginUserId);
    const auto* keyBytes = reinterpret_cast<const std::uint8_t*>(key);

    OutPacket* packet = createPacket(command::kLogin);
    packet->writeBlock(keyBytes, kLoginKeyLength);
    packet->writeU32(0);
    packet->writeU16(1);
    packet->writeU32(loginTail);
    sendReliable(packet); // the one body that goes in clear: the server learns the key from it
}

void ServerSession::sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                             std::uint16_t code2) {
    // Every refusal comes before createPacket, so that a block not sent takes no number and the
    // server sees no gap. A longer block cannot be zero-filled to whole cipher blocks inside one
    // datagram; without the cipher's tables no body can be encrypted at all.
    if (length > kMaxDataBlock) {
        char line[96];
        std::snprintf(line, sizeof line, "data block of %u bytes not sent: at most %u bytes fit in one packet",
                      static_cast<unsigned>(length), static_cast<unsigned>(kMaxDataBlock));
        printErrorLine(line);
        return;
    }
    if (!data && length > 0) {
        char line[80];
        std::snprintf(line, sizeof line, "data block not sent: no data was given for %u bytes",
                      static_cast<unsigned>(length));
        printErrorLine(line);
        return;
    }
    if (!cipherReady()) {
        printErrorLine("data block not sent: its body could not be encrypted");
        return;
    }
    OutPacket* packet = createPacket(command::kData);
    packet->writeU16(code1);
    packet->writeU16(code2);
    packet->writeBlock(data, length);
    sendEncrypted(packet);
}

void ServerSession::sendKeepAlive() { sendEncrypted(createPacket(command::kKeepAlive)); }

void ServerSession::sendEncrypted(OutPacket* packet) {
    if (!encryptBody(*packet)) {
        printErrorLine("packet ", packet->seq, " not sent: its body could not be encrypted");
        delete packet;
        return;
    }
    sendReliable(packet);
}

bool ServerSession::onPacketReceived(InPacket& packet) {
    if (!UdpSession::onPacketReceived(packet)) {
        acknowledgeCopy(packet.header());
        return false;
    }
    const std::uint32_t previousTick = lastReceiveTick;
    lastReceiveTick = kestrune::platform::tickCount();

    // Written on every accepted packet: built by hand rather than by a printf-style formatter.
    char text[sizeof kReceivedPrefix + sizeof kReceivedWordsGbk + sizeof kReceivedTick + 2 * 10 + 1];
    char* end = appendText(text, kReceivedPrefix);
    end = appendDecimal(end, userId);
    *end++ = ' ';
    end = appendText(end, kReceivedWordsGbk);
    end = appendText(end, kReceivedTick);
    end = appendDecimal(end, lastReceiveTick);
    *end = '\0';
    kestrune::platform::debugOutput(text);
    if (silenceNoticed) {
        silenceNoticed = false;
        if (link) link->onHeard(lastReceiveTick - previousTick);
    }

    const PacketHeader header = packet.header();
    switch (header.command) {
    case command::kLoginReply:
        statistics.add(&TransportCounters::packetsDelivered);
        return onLoginReply(packet, header.seq);
    case command::kKeepAliveReply:
        statistics.add(&TransportCounters::packetsDelivered);
        return true;
    case command::kServerData:
        statistics.add(&TransportCounters::packetsDelivered);
        return onServerData(packet, header.seq);
    default:
        statistics.add(&TransportCounters::unknownCommands);
        printErrorLine("unknown cmd ", header.command, "", kestrune::platform::TextLevel::Warning);
        return false;
    }
}

bool ServerSession::noticeSilence(std::uint32_t now) {
    const std::uint32_t span = silentSpan(now);
    if (span <= kSilenceLimitMs) return false;
    if (!silenceNoticed) {
        silenceNoticed = true;
        if (link) link->onSilent(span);
    }
    return true;
}

void ServerSession::acknowledgeCopy(const PacketHeader& header) {
    // A copy of a login reply or data packet that came in before is acknowledged once more, and
    // handled no further: the server resends a packet because our acknowledgement of it was lost,
    // and if copies went unanswered it could never learn that the packet arrived. A server has to
    // take a repeated acknowledgement anyway, since the network may duplicate any datagram.
    if (header.version != 1 || header.sessionId != sessionId) return;
    if (header.command != command::kLoginReply && header.command != command::kServerData) return;
    if (receivedBefore(header.seq)) sendAck(header.seq);
}

bool ServerSession::onLoginReply(InPacket& packet, std::uint16_t seq) {
    const std::uint16_t code = packet.readU8();
    if (link->module) link->module->UDP_OnLoginReply(code);
    sendAck(seq);
    return true;
}

bool ServerSession::onServerData(InPacket& packet, std::uint16_t seq) {
    const std::uint16_t code1 = packet.readU16();
    const std::uint16_t code2 = packet.readU16();
    std::uint16_t length = 0;
    std::uint8_t* block = packet.readBlock(&length);
    link->deliverData(block, length, code1, code2);
    sendAck(seq);
    return true;
}
