// The session with the game server: login, keep-alive and data on top of the reliable session,
// dispatch of the server's commands, and the time the server was last heard from.
#pragma once

#include <cstdint>

#include "cipher/payload_cipher.h"
#include "transport/udp_session.h"

namespace kestrune {

// The protocol's figure of the longest block (transport/protocol.h) is the cipher's.
static_assert(kBodyCipherBlock == kCipherBlockSize, "bodies are encrypted in 8-byte blocks");

class ServerSession : public UdpSession, public SessionListener {
public:
    // Silence is measured from now, the session's birth.
    ServerSession(SessionOwner* owner, DatagramOutput* output, std::uint64_t numbers,
                  std::uint32_t now);
    ~ServerSession() override;

    // numbers: a fresh draw for the new session's id and sequence base.
    void sendLogin(const char* key, std::uint32_t loginUserId, std::uint64_t numbers, SessionTime now);
    // A login refused before its send still ends the session before it, as a login does: queue
    // emptied, a new id (so the old server's packets are refused), the user id and key (null:
    // none) replaced; and no server address, so nothing is sent until the next login.
    void endRefusedLogin(const char* key, std::uint32_t loginUserId, std::uint64_t numbers);
    void sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                  std::uint16_t code2, SessionTime now);
    void sendKeepAlive(SessionTime now);
    // The logout packet: sent once and queued, as every numbered packet is; the caller empties
    // the queue right after.
    void sendLogout(SessionTime now);
    // The silence test at tick now: true, with the debugger line, when more than 600000 ms of
    // the tick counter have passed since the last accepted server packet.
    bool serverSilent(std::uint32_t now);

    // The ms since the last accepted packet (or the session's birth), as the silence test reads
    // them at tick now.
    std::uint32_t silentSpan(std::uint32_t now) const { return now - lastReceiveTick; }
    // Tells the link, once per silence, when the span at tick now is past the limit; true then.
    bool noticeSilence(std::uint32_t now);

    bool onPacketReceived(InPacket& packet, std::uint32_t now) override;
    void onSessionEvent(std::uintptr_t value) override { (void)value; }

    std::uint32_t lastReceiveTick;
    std::uint32_t loginTail = 0;
    // The link has been told of the present silence and not yet that it ended.
    bool silenceNoticed = false;

private:
    // What every login does before its packet: new id and base, empty window, user id, queue
    // emptied, cipher key set.
    void startSession(const char* key, std::uint32_t loginUserId, std::uint64_t numbers);
    bool onLoginReply(InPacket& packet, std::uint16_t seq);
    bool onServerData(InPacket& packet, std::uint16_t seq);
    void acknowledgeCopy(const PacketHeader& header);
    // Encrypts the body and sends it, or drops the packet when it cannot be encrypted.
    void sendEncrypted(OutPacket* packet, SessionTime now);
};

} // namespace kestrune
