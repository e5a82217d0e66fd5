// The reliable-datagram layer of a session: numbering, the send queue with its retransmission
// sweep, acknowledgements, and the receive filter (version, session id, 32-packet window).
#pragma once

#include <cstdint>

#include "link/session.h"
#include "platform/platform.h"
#include "transport/packet.h"
#include "transport/packet_queue.h"

class ServerSession;

constexpr std::int64_t kRetransmitSeconds = 10;
constexpr std::int32_t kMaxResends = 2;
constexpr unsigned kWindowSize = 32;

// Every session has a link in the library. A session made with a null link (as a test may do)
// still works: errors and time-outs then go nowhere, and received datagrams are dropped after
// the size check, since there is no link to name the session that handles them.
class UdpSession : public QorSession {
public:
    explicit UdpSession(QorLink* owner);
    ~UdpSession() override;

    bool onSocketRead() override;

    virtual bool onPacketReceived(InPacket& packet);
    virtual void sendPacket(OutPacket& packet);
    virtual void onSendTimeout(OutPacket& packet);
    // The server session this is, or null: what the module and the link ask on every call, so a
    // virtual call rather than a cast that searches the class hierarchy.
    virtual ServerSession* asServerSession() { return nullptr; }

    OutPacket* createPacket(std::uint16_t packetCommand);
    void sendReliable(OutPacket* packet);
    void sendAck(std::uint16_t ackedSeq);
    void clearSendQueue();
    void checkSendQueue();
    void removeAcked(std::uint16_t ackedSeq);
    bool checkWindow(std::uint16_t incomingSeq);
    // True when a packet with this number was accepted before and the window still knows it: a
    // number from the one that seeded the window up to the base, or a set bit above the base.
    // Numbers the window refuses for any other reason (too far ahead, or before the seed) were
    // never received.
    bool receivedBefore(std::uint16_t incomingSeq) const;
    // A number in the upper half while the base, after a wrap, is in the first quarter: it
    // belongs to the numbers before the wrap (no server sends that far ahead of the window), so
    // it may not seed the window again, or the run would climb through numbers it has taken in
    // already. Those from wrapFloor on were received.
    bool fromBeforeTheWrap(std::uint16_t incomingSeq) const;

    // Fresh session id (1..2^31) and sequence base (0..16383) from the system's cryptographic
    // generator.
    void drawSessionNumbers();
    // Hands a datagram that crossed the socket to the host's tap, if one is set.
    void tap(bool received, const std::uint8_t* bytes, std::size_t length,
             const kestrune::platform::SocketAddress& peer) const;

    std::uint32_t sessionId = 0;
    std::uint16_t nextSeq = 0;
    std::uint16_t expectedSeq = 0;
    std::uint32_t windowBits = 0;
    std::uint16_t windowFloor = 0; // the number that seeded the window
    // Since the last login the in-order run has passed 65535 (the window then waits to be seeded
    // again); wrapFloor is the number that run started from.
    bool windowWrapped = false;
    std::uint16_t wrapFloor = 0;
    PacketQueue sendQueue;
    kestrune::platform::SocketAddress peerAddress;
};
