// The reliable-datagram layer: numbering, the send queue and its sweep, acknowledgements, and
// the receive filter. Everything runs on the host's thread; nothing here blocks or waits.
#include "transport/udp_session.h"

#include <cstdlib>

#include "socket/socket_registry.h"
#include "transport/transport_line.h"

namespace platform = kestrune::platform;

UdpSession::UdpSession(SessionOwner* owner) : QorSession(owner) {
    drawSessionNumbers();
    clearSendQueue();
}

UdpSession::~UdpSession() { clearSendQueue(); }

void UdpSession::drawSessionNumbers() {
    // Two statements, so that the id always takes the first draw and the base the second.
    sessionId = (static_cast<std::uint32_t>(std::rand()) & 0x7fffffffu) + 1;
    nextSeq = static_cast<std::uint16_t>(std::rand() & 0x3fff);
}

// ---- sending ----------------------------------------------------------------------------------

OutPacket* UdpSession::createPacket(std::uint16_t packetCommand) {
    nextSeq = static_cast<std::uint16_t>(nextSeq + 1);
    OutPacket* packet = new OutPacket(packetCommand, nextSeq);
    packet->writeHeader(sessionId, nextSeq, packetCommand, userId);
    return packet;
}

void UdpSession::sendPacket(OutPacket& packet) {
    // A failed send is not worth a report: a queued packet goes out again when the sweep finds
    // it due, and a lost acknowledgement makes the server resend what it acknowledged.
    const std::size_t length = packet.cursor < kMaxDatagram ? packet.cursor : kMaxDatagram;
    const int sent = platform::sendTo(socketHandle, packet.buffer, length, peerAddress);
    if (sent >= 0) tap(false, packet.buffer, length, peerAddress);
}

void UdpSession::tap(bool received, const std::uint8_t* bytes, std::size_t length,
                     const platform::SocketAddress& peer) const {
    // Only for a host that records the wire: finding the local port costs a system call.
    if (!platform::datagramTapSet()) return;
    platform::TappedDatagram datagram;
    datagram.received = received;
    datagram.bytes = bytes;
    datagram.length = length;
    datagram.peer = peer;
    datagram.localPort = platform::localPort(socketHandle);
    platform::tapDatagram(datagram);
}

void UdpSession::sendReliable(OutPacket* packet) {
    packet->retryCount = 0;
    packet->expiry = platform::calendarSeconds() + kRetransmitSeconds;
    sendPacket(*packet);
    sendQueue.pushBack(packet);
}

void UdpSession::sendAck(std::uint16_t ackedSeq) {
    // Built on the stack and never numbered: acknowledging costs no allocation and leaves
    // nextSeq alone.
    OutPacket ack(command::kAck, ackedSeq);
    ack.writeHeader(sessionId, ackedSeq, command::kAck, userId);
    sendPacket(ack);
}

void UdpSession::clearSendQueue() { sendQueue.clear(); }

void UdpSession::checkSendQueue() {
    const std::int64_t now = platform::calendarSeconds();
    // A resent packet goes to the back with an expiry after now, so the loop stops at the latest
    // when it comes round to it again.
    while (!sendQueue.empty()) {
        OutPacket* packet = sendQueue.front();
        if (packet->expiry > now) break;
        sendQueue.remove(packet);
        ++packet->retryCount;
        if (packet->retryCount > kMaxResends) {
            printTransportLine("packet ", packet->seq, " time out", platform::TextLevel::Warning);
            onSendTimeout(*packet);
            delete packet;
        } else {
            printTransportLine("retransmit packet ", packet->seq, "");
            packet->expiry = now + kRetransmitSeconds;
            sendPacket(*packet);
            sendQueue.pushBack(packet);
        }
    }
}

void UdpSession::onSendTimeout(OutPacket& packet) {
    if (link) link->onPacketGivenUp(packet.seq);
}

// ---- receiving --------------------------------------------------------------------------------

bool UdpSession::onSocketRead() {
    InPacket packet;
    platform::SocketAddress from;
    const int received = platform::receiveFrom(socketHandle, packet.buffer, kMaxDatagram, &from);
    packet.length = received;
    if (received > 0) packet.cursor = kHeaderSize;
    if (received < 0) {
        if (link) link->onReceiveFailed();
        return false;
    }
    tap(true, packet.buffer, static_cast<std::size_t>(received), from);
    if (static_cast<std::size_t>(received) < kHeaderSize) {
        printTransportLine("packet size is too small", platform::TextLevel::Warning);
        return false;
    }
    if (!from.sameEndpoint(peerAddress)) return false;
    UdpSession* server = link ? link->findServerSession() : nullptr;
    if (server == nullptr) return false;
    return server->onPacketReceived(packet);
}

bool UdpSession::onPacketReceived(InPacket& packet) {
    const PacketHeader header = packet.header();
    if (header.version != 1) {
        printTransportLine("malformed packet.", platform::TextLevel::Warning);
        return false;
    }
    if (header.sessionId != sessionId) {
        printTransportLine("packet does not belong to this session.", platform::TextLevel::Warning);
        return false;
    }
    // The acknowledgement counts even when the packet that carries it is refused below: the
    // server's knowledge of what arrived does not depend on whether we still want its packet.
    if (header.ack != 0) removeAcked(header.ack);
    if (header.seq == 0) return true;
    if (window.accept(header.seq)) return true;
    printTransportLine("packet ", header.seq, " is duplicated");
    return false;
}

void UdpSession::removeAcked(std::uint16_t ackedSeq) {
    // From the front, where the oldest packets stand and acknowledgements usually point.
    OutPacket* found = sendQueue.front();
    while (found != nullptr && found->seq != ackedSeq) found = found->queueNext;
    if (found == nullptr) {
        printTransportLine("ACK packet ", ackedSeq, " is ignored");
        return;
    }
    printTransportLine("packet ", ackedSeq, " is ACKed", platform::TextLevel::Debug);
    sendQueue.remove(found);
    delete found;
}
