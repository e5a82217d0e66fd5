#include "transport/server_session.h"

#include <cstdio>

#include "cipher/payload_cipher.h"
#include "platform/text_channel.h"
#include "transport/decimal_text.h"
#include "transport/received_text.h"

namespace kestrune {


namespace {

// "[UDP] <user id> <server information received, current>Tick: <tick>", the words in GBK
// (code page 936, transport/received_text.h), the numbers in unsigned decimal.
constexpr char kReceivedPrefix[] = "[UDP] ";
constexpr char kReceivedTick[] = "Tick: ";

constexpr std::uint16_t kLoginKeyLength = 8;

using kestrune::platform::writeErrorLine;

} // namespace

ServerSession::ServerSession(SessionOwner* owner, DatagramOutput* sessionOutput,
                             std::uint64_t numbers, std::uint32_t now)
    // Silence is measured from the session's birth, not from the system's boot.
    : UdpSession(owner, sessionOutput, numbers), lastReceiveTick(now) {}

ServerSession::~ServerSession() = default;

void ServerSession::startSession(const char* key, std::uint32_t loginUserId, std::uint64_t numbers) {
    setSessionNumbers(numbers);
    window.restart();
    userId = loginUserId;
    clearSendQueue();
    // Without a key the last one's round keys go all the same: an all-zero key gives an all-zero
    // schedule.
    static const std::uint8_t kNoKey[kLoginKeyLength] = {};
    setCipherKey(key ? reinterpret_cast<const std::uint8_t*>(key) : kNoKey);
    statistics.reset();
}

void ServerSession::endRefusedLogin(const char* key, std::uint32_t loginUserId,
                                    std::uint64_t numbers) {
    startSession(key, loginUserId, numbers);
    peerAddress = kestrune::platform::SocketAddress(); // no family: every send fails
}

void ServerSession::sendLogin(const char* key, std::uint32_t loginUserId, std::uint64_t numbers,
                              SessionTime now) {
    startSession(key, loginUserId, numbers);
    const auto* keyBytes = reinterpret_cast<const std::uint8_t*>(key);

    OutPacket* packet = createPacket(command::kLogin);
    if (!packet) return;
    packet->writeBlock(keyBytes, kLoginKeyLength);
    packet->writeU32(0);
    packet->writeU16(1);
    packet->writeU32(loginTail);
    sendReliable(packet, now); // the one body that goes in clear: the server learns the key from it
}

void ServerSession::sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                             std::uint16_t code2, SessionTime now) {
    // Every refusal comes before createPacket, so that a block not sent takes no number and the
    // server sees no gap. A longer block cannot be zero-filled to whole cipher blocks inside one
    // datagram; without the cipher's tables no body can be encrypted at all.
    if (length > kMaxDataBlock) {
        char text[80];
        std::snprintf(text, sizeof text, "data block of %u bytes not sent: at most %u bytes fit in one packet",
                      static_cast<unsigned>(length), static_cast<unsigned>(kMaxDataBlock));
        writeErrorLine(text);
        return;
    }
    if (!data && length > 0) {
        char text[64];
        std::snprintf(text, sizeof text, "data block not sent: no data was given for %u bytes",
                      static_cast<unsigned>(length));
        writeErrorLine(text);
        return;
    }
    if (!cipherReady()) {
        writeErrorLine("data block not sent: its body could not be encrypted");
        return;
    }
    OutPacket* packet = createPacket(command::kData);
    if (!packet) return;
    packet->writeU16(code1);
    packet->writeU16(code2);
    packet->writeBlock(data, length);
    sendEncrypted(packet, now);
}

void ServerSession::sendKeepAlive(SessionTime now) { sendEncrypted(createPacket(command::kKeepAlive), now); }

void ServerSession::sendLogout(SessionTime now) {
    OutPacket* packet = createPacket(command::kLogout);
    if (!packet) return;
    if (encryptBody(*packet)) sendReliable(packet, now);
    else delete packet;
}

bool ServerSession::serverSilent(std::uint32_t now) {
    const std::uint32_t span = now - lastReceiveTick; // wraps with the counter
    if (span <= kSilenceLimitMs) return false;
    char text[128];
    std::snprintf(text, sizeof text, "[UDP] dwTimeSpan: %u, timeout: %u, curTick: %lu, lastTick:%lu",
                  static_cast<unsigned>(span), static_cast<unsigned>(kSilenceLimitMs),
                  static_cast<unsigned long>(now), static_cast<unsigned long>(lastReceiveTick));
    platform::writeText(platform::TextChannel::DebuggerText, platform::TextLevel::Warning, text);
    noticeSilence(now);
    return true;
}

void ServerSession::sendEncrypted(OutPacket* packet, SessionTime now) {
    if (!packet) return; // out of memory, said where it happened
    if (!encryptBody(*packet)) {
        char text[64];
        std::snprintf(text, sizeof text, "packet %u not sent: its body could not be encrypted",
                      static_cast<unsigned>(packet->seq));
        writeErrorLine(text);
        delete packet;
        return;
    }
    sendReliable(packet, now);
}

bool ServerSession::onPacketReceived(InPacket& packet, std::uint32_t now) {
    const PacketHeader header = packet.header(); // read once for the checks and the command
    if (!acceptHeader(header, now)) {
        acknowledgeCopy(header);
        return false;
    }
    const std::uint32_t previousTick = lastReceiveTick;
    lastReceiveTick = now;

    // Written on every accepted packet: built by hand rather than by a printf-style formatter.
    char text[sizeof kReceivedPrefix + 1 + sizeof kReceivedWordsGbk + sizeof kReceivedTick +
              2 * kDecimalRoom];
    char* end = appendText(text, kReceivedPrefix);
    end = appendDecimal(end, userId);
    *end++ = ' ';
    end = appendText(end, kReceivedWordsGbk);
    end = appendText(end, kReceivedTick);
    end = appendDecimal(end, lastReceiveTick);
    *end = '\0';
    platform::writeText(platform::TextChannel::DebuggerText, platform::TextLevel::Debug, text,
                        static_cast<std::size_t>(end - text));
    if (silenceNoticed) {
        silenceNoticed = false;
        if (link) link->onHeard(lastReceiveTick - previousTick);
    }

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
        char line[24];
        std::snprintf(line, sizeof line, "unknown cmd %u", static_cast<unsigned>(header.command));
        writeErrorLine(line);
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
    if (window.receivedBefore(header.seq)) sendAck(header.seq);
}

bool ServerSession::onLoginReply(InPacket& packet, std::uint16_t seq) {
    const std::uint16_t code = packet.readU8();
    if (link) link->onLoginReply(code);
    sendAck(seq);
    return true;
}

bool ServerSession::onServerData(InPacket& packet, std::uint16_t seq) {
    const std::uint16_t code1 = packet.readU16();
    const std::uint16_t code2 = packet.readU16();
    std::uint16_t length = 0;
    std::uint8_t* block = packet.readBlock(&length);
    if (link) link->deliverData(block, length, code1, code2);
    sendAck(seq);
    return true;
}

} // namespace kestrune
