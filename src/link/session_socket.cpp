// The receive and send steps of the client's socket: what used to be the session's own I/O,
// moved whole (the same checks in the same order, the same lines).
#include "link/session_socket.h"

#include "link/socket_registry.h"
#include "platform/platform.h"
#include "transport/transport_line.h"
#include "transport/udp_session.h"

namespace kestrune {


namespace {

// Hands a datagram that crossed the socket to the host's tap; called only when one is set (for a
// host that records the wire: finding the local port costs a system call).
void tap(bool received, const std::uint8_t* bytes, std::size_t length,
         const platform::SocketAddress& peer) {
    platform::TappedDatagram datagram;
    datagram.received = received;
    datagram.bytes = bytes;
    datagram.length = length;
    datagram.peer = peer;
    datagram.localPort = platform::localPort(socketHandle);
    platform::tapDatagram(datagram);
}

} // namespace

bool SessionSocket::transmit(const std::uint8_t* bytes, std::size_t length) {
    if (session_ == nullptr) return false;
    const int sent = platform::sendTo(socketHandle, bytes, length, session_->peerAddress);
    if (sent < 0) return false;
    if (platform::datagramTapSet()) tap(false, bytes, length, session_->peerAddress);
    return true;
}

bool SessionSocket::onSocketRead() {
    std::uint8_t buffer[kMaxDatagram];
    platform::SocketAddress from;
    const int received = platform::receiveFrom(socketHandle, buffer, kMaxDatagram, &from);
    UdpSession* const session = session_;
    if (session == nullptr) return false; // no session: nothing to count or hand over
    TransportStatistics& statistics = session->statistics;
    if (received < 0) {
        statistics.add(platform::isDatagramTooLong(platform::lastSocketError())
                           ? &TransportCounters::refusedTooLong
                           : &TransportCounters::receiveErrors);
        reports_->onReceiveFailed();
        return false;
    }
    statistics.add(&TransportCounters::datagramsReceived);
    statistics.add(&TransportCounters::bytesReceived, static_cast<std::uint64_t>(received));
    if (platform::datagramTapSet()) tap(true, buffer, static_cast<std::size_t>(received), from);
    // The sender first: a line for every short datagram from anyone would let a stranger fill
    // the host's standard output.
    if (!from.sameEndpoint(session->peerAddress)) {
        statistics.add(&TransportCounters::refusedForeignSender);
        return false;
    }
    if (static_cast<std::size_t>(received) < kHeaderSize) {
        statistics.add(&TransportCounters::refusedTooShort);
        printTransportLine("packet size is too small", platform::TextLevel::Warning);
        return false;
    }
    ReceiveReports* const reports = reports_;
    reports->onReceiveStart();
    const bool accepted =
        session->receive(buffer, static_cast<std::size_t>(received), platform::tickCount());
    // If the host destroyed its last module inside the callback, the link, the session and this
    // socket go now: nothing of them may be touched on the way out.
    reports->onReceiveEnd();
    return accepted;
}

} // namespace kestrune
