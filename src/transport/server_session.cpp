#include "transport/server_session.h"

#include <iostream>

#include "cipher/payload_cipher.h"
#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "socket/socket_registry.h"
#include "transport/decimal_text.h"

namespace {

// "[UDP] <user id> <server information received, current> Tick: <tick>", the words in GBK
// (code page 936), the numbers in unsigned decimal.
constexpr char kReceivedPrefix[] = "[UDP] ";
constexpr char kReceivedMiddle[] = " "
                                   "\xca\xd5\xb5\xbd\xb7\xfe\xce\xf1\xc6\xf7\xd0\xc5\xcf\xa2"
                                   "\xa3\xac\xb5\xb1\xc7\xb0"
                                   "Tick: ";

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
        std::cerr << "data block of " << length << " bytes not sent: at most " << kMaxDataBlock
                  << " bytes fit in one packet" << std::endl;
        return;
    }
    if (!data && length > 0) {
        std::cerr << "data block not sent: no data was given for " << length << " bytes" << std::endl;
        return;
    }
    if (!cipherReady()) {
        std::cerr << "data block not sent: its body could not be encrypted" << std::endl;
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
        std::cerr << "packet " << packet->seq << " not sent: its body could not be encrypted"
                  << std::endl;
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
    lastReceiveTick = kestrune::platform::tickCount();

    // Written on every accepted packet: built by hand rather than by a printf-style formatter.
    char text[sizeof kReceivedPrefix + sizeof kReceivedMiddle + 2 * 10];
    char* end = appendText(text, kReceivedPrefix);
    end = appendDecimal(end, userId);
    end = appendText(end, kReceivedMiddle);
    end = appendDecimal(end, lastReceiveTick);
    *end = '\0';
    kestrune::platform::debugOutput(text);

    const PacketHeader header = packet.header();
    switch (header.command) {
    case command::kLoginReply: return onLoginReply(packet, header.seq);
    case command::kKeepAliveReply: return true;
    case command::kServerData: return onServerData(packet, header.seq);
    default:
        std::cerr << "unknown cmd " << header.command << std::endl;
        return false;
    }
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
