// The reliable-datagram layer of a session: numbering, the send queue with its retransmission
// sweep, acknowledgements, and the receive filter (version, session id, 32-packet window).
// Bytes and time in, bytes out: whoever drives it hands it each received datagram with the tick
// it arrived at, and the time with every call that queues or sweeps; what it sends goes to its
// DatagramOutput. It holds no socket and reads no clock.
#pragma once

#include <cstdint>

#include "platform/socket_address.h"
#include "transport/datagram_output.h"
#include "transport/packet.h"
#include "transport/packet_queue.h"
#include "transport/protocol.h"
#include "transport/receive_window.h"
#include "transport/session.h"
#include "transport/session_time.h"
#include "transport/transport_statistics.h"

namespace kestrune {

// Every session has a link and an output in the library. A session made with a null link (as a
// test may do) still works: errors and time-outs then go nowhere; with a null output, nothing it
// sends goes anywhere.
class UdpSession : public QorSession {
public:
    // numbers: a draw from a cryptographic generator, from which the session id and the
    // sequence base are taken (setSessionNumbers).
    UdpSession(SessionOwner* owner, DatagramOutput* output, std::uint64_t numbers);
    ~UdpSession() override;

    // One received datagram of length bytes (the sender and size already checked by whoever
    // received it: at least kHeaderSize, at most kMaxDatagram), arrived at tick now. The bytes
    // are read where they lie; data handed up points into them.
    bool receive(std::uint8_t* bytes, std::size_t length, std::uint32_t now) {
        InPacket packet(bytes, length);
        return onPacketReceived(packet, now);
    }

    virtual bool onPacketReceived(InPacket& packet, std::uint32_t now);
    // The checks of onPacketReceived on a header already read: version, session, the
    // acknowledgement it carries, the receive window. `now` is the tick count the datagram
    // arrived at.
    bool acceptHeader(const PacketHeader& header, std::uint32_t now);
    void sendPacket(OutPacket& packet);
    virtual void onSendTimeout(OutPacket& packet);

    OutPacket* createPacket(std::uint16_t packetCommand);
    void sendReliable(OutPacket* packet, SessionTime now);
    void sendAck(std::uint16_t ackedSeq);
    void clearSendQueue();
    // An acknowledged packet is kept as the spare that the next createPacket takes, so that a
    // session in step with its server allocates nothing per packet; any more are freed.
    void retirePacket(OutPacket* packet);
    // The sweep: resends or gives up what is due at now.seconds.
    void checkSendQueue(SessionTime now);
    // Removes the packet acknowledged at tick `now` (its round trip is sampled against it).
    void removeAcked(std::uint16_t ackedSeq, std::uint32_t now);

    // The session id (1..2^31) and sequence base (0..16383) from a draw of the system's
    // cryptographic generator.
    void setSessionNumbers(std::uint64_t draw);

    DatagramOutput* const output;
    std::uint32_t sessionId = 0;
    std::uint16_t nextSeq = 0;
    // Which incoming numbers are new (expectedSeq, windowBits and their wrap rules).
    ReceiveWindow window;
    PacketQueue sendQueue;
    OutPacket* sparePacket = nullptr; // see retirePacket
    // Where the owner sends what the session transmits, and whose datagrams it takes; no family
    // (after a refused login): every send fails.
    kestrune::platform::SocketAddress peerAddress;
    TransportStatistics statistics;
};

} // namespace kestrune
