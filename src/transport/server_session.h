// The session with the game server: login, keep-alive and data on top of the reliable session,
// dispatch of the server's commands, and the time the server was last heard from.
#pragma once

#include <cstdint>

#include "cipher/payload_cipher.h"
#include "transport/udp_session.h"

// A data body: code 1, code 2 and the block's length, two bytes each, then the block.
constexpr std::size_t kDataBodyHead = 6;
// The longest data block whose body, zero-filled to whole cipher blocks, still fits in one
// datagram after the header.
constexpr std::uint16_t kMaxDataBlock = static_cast<std::uint16_t>(
    (kMaxDatagram - kHeaderSize) / kCipherBlockSize * kCipherBlockSize - kDataBodyHead);
// More than this many ms without an accepted server packet is silence.
constexpr std::uint32_t kSilenceLimitMs = 600000;

class ServerSession : public UdpSession, public SessionListener {
public:
    explicit ServerSession(SessionOwner* owner);
    ~ServerSession() override;

    void sendLogin(const char* key, std::uint32_t loginUserId);
    // A login refused before its send still ends the session before it, as a login does: queue
    // emptied, a new id (so the old server's packets are refused), the user id and key (null:
    // none) replaced; and no server address, so nothing is sent until the next login.
    void endRefusedLogin(const char* key, std::uint32_t loginUserId);
    void sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                  std::uint16_t code2);
    void sendKeepAlive();
    // The logout packet: sent once and queued, as every numbered packet is; the caller empties
    // the queue right after.
    void sendLogout();
    // The silence test: true, with the debugger line, when more than 600000 ms of the tick
    // counter have passed since the last accepted server packet.
    bool serverSilent();

    // The ms since the last accepted packet (or the session's birth), as the silence test reads
    // them at tick now.
    std::uint32_t silentSpan(std::uint32_t now) const { return now - lastReceiveTick; }
    // Tells the link, once per silence, when the span at tick now is past the limit; true then.
    bool noticeSilence(std::uint32_t now);

    bool onPacketReceived(InPacket& packet) override;
    void onSessionEvent(std::uintptr_t value) override { (void)value; }

    std::uint32_t lastReceiveTick;
    std::uint32_t loginTail = 0;
    // The link has been told of the present silence and not yet that it ended.
    bool silenceNoticed = false;

private:
    // What every login does before its packet: new id and base, empty window, user id, queue
    // emptied, cipher key set.
    void startSession(const char* key, std::uint32_t loginUserId);
    bool onLoginReply(InPacket& packet, std::uint16_t seq);
    bool onServerData(InPacket& packet, std::uint16_t seq);
    void acknowledgeCopy(const PacketHeader& header);
    // Encrypts the body and sends it, or drops the packet when it cannot be encrypted.
    void sendEncrypted(OutPacket* packet);
};
