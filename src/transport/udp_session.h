// The reliable-datagram layer of a session: numbering, the send queue with its retransmission
// sweep, acknowledgements, and the receive filter (version, session id, 32-packet window).
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "transport/packet.h"
#include "transport/packet_queue.h"
#include "transport/receive_window.h"
#include "transport/session.h"
#include "transport/transport_statistics.h"

constexpr std::int64_t kRetransmitSeconds = 10;
constexpr std::int32_t kMaxResends = 2;

// Every session has a link in the library. A session made with a null link (as a test may do)
// still works: errors and time-outs then go nowhere, and received datagrams are dropped after
// the size check, since there is no link to name the session that handles them.
class UdpSession : public QorSession {
public:
    explicit UdpSession(SessionOwner* owner);
    ~UdpSession() override;

    bool onSocketRead() override;

    virtual bool onPacketReceived(InPacket& packet);
    // The checks of onPacketReceived on a header already read: version, session, the
    // acknowledgement it carries, the receive window. `now` is the tick count the datagram
    // arrived at, read once per datagram by the caller.
    bool acceptHeader(const PacketHeader& header, std::uint32_t now);
    virtual void sendPacket(OutPacket& packet);
    virtual void onSendTimeout(OutPacket& packet);

    OutPacket* createPacket(std::uint16_t packetCommand);
    void sendReliable(OutPacket* packet);
    void sendAck(std::uint16_t ackedSeq);
    void clearSendQueue();
    // An acknowledged packet is kept as the spare that the next createPacket takes, so that a
    // session in step with its server allocates nothing per packet; any more are freed.
    void retirePacket(OutPacket* packet);
    void checkSendQueue();
    // Removes the packet acknowledged at tick `now` (its round trip is sampled against it).
    void removeAcked(std::uint16_t ackedSeq, std::uint32_t now);
    void removeAcked(std::uint16_t ackedSeq) { removeAcked(ackedSeq, kestrune::platform::tickCount()); }

    // Fresh session id (1..2^31) and sequence base (0..16383) from the system's cryptographic
    // generator.
    void drawSessionNumbers();
    // Hands a datagram that crossed the socket to the host's tap; called only when one is set
    // (for a host that records the wire: finding the local port costs a system call).
    void tap(bool received, const std::uint8_t* bytes, std::size_t length,
             const kestrune::platform::SocketAddress& peer) const;

    std::uint32_t sessionId = 0;
    std::uint16_t nextSeq = 0;
    // Which incoming numbers are new (expectedSeq, windowBits and their wrap rules).
    ReceiveWindow window;
    PacketQueue sendQueue;
    OutPacket* sparePacket = nullptr; // see retirePacket
    kestrune::platform::SocketAddress peerAddress;
    TransportStatistics statistics;
};
