// The session with the game server: login, keep-alive and data on top of the reliable session,
// dispatch of the server's commands, and the time the server was last heard from.
#pragma once

#include <cstdint>

#include "transport/udp_session.h"

// The longest data block that still fits, zero-filled to whole cipher blocks, in one datagram.
constexpr std::uint16_t kMaxDataBlock = 994;

class ServerSession : public UdpSession, public SessionListener {
public:
    explicit ServerSession(QorLink* owner);
    ~ServerSession() override;

    void sendLogin(const char* key, std::uint32_t loginUserId);
    // A login refused before its send still ends the session before it, as a login does: queue
    // emptied, a new id (so the old server's packets are refused), the user id and key (null:
    // none) replaced; and no server address, so nothing is sent until the next login.
    void endRefusedLogin(const char* key, std::uint32_t loginUserId);
    void sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                  std::uint16_t code2);
    void sendKeepAlive();

    bool onPacketReceived(InPacket& packet) override;
    ServerSession* asServerSession() override { return this; }
    void onSessionEvent(std::uintptr_t value) override { (void)value; }

    std::uint32_t lastReceiveTick;
    std::uint32_t loginTail = 0;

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
