// The reliable-datagram layer: numbering, the send queue and its sweep, acknowledgements, and
// the receive filter. Everything runs on the host's thread; nothing here blocks or waits.
#include "transport/udp_session.h"

#include <cstdlib>
#include <new>

#include "socket/socket_registry.h"
#include "transport/transport_line.h"

namespace platform = kestrune::platform;

UdpSession::UdpSession(SessionOwner* owner) : QorSession(owner) {
    drawSessionNumbers();
    clearSendQueue();
}

UdpSession::~UdpSession() {
    clearSendQueue();
    delete sparePacket;
}

namespace {

std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// Only when the system's generator fails: the clock alone would let anyone who knows roughly
// when the client started compute the numbers, so the session's address (which varies with the
// heap's layout) and a counter of draws go into the mix as well.
std::uint64_t fallbackDraw(const void* session) {
    static std::uint64_t draws = 0;
    std::uint64_t x = mix64(static_cast<std::uint64_t>(platform::calendarSeconds()));
    x = mix64(x ^ platform::tickCount());
    x = mix64(x ^ reinterpret_cast<std::uintptr_t>(session));
    x = mix64(x ^ reinterpret_cast<std::uintptr_t>(&draws));
    return mix64(x ^ ++draws);
}

} // namespace

void UdpSession::drawSessionNumbers() {
    // From the system's cryptographic generator, not rand(): the generator is seeded with the
    // second the link was made, so its draws could be computed by anyone who can guess that
    // second, and with them a forged reply accepted.
    std::uint64_t draw = 0;
    if (!platform::systemRandom(&draw, sizeof draw)) draw = fallbackDraw(this);
    sessionId = (static_cast<std::uint32_t>(draw) & 0x7fffffffu) + 1;
    nextSeq = static_cast<std::uint16_t>((draw >> 32) & 0x3fff);
}

// ---- sending ----------------------------------------------------------------------------------

OutPacket* UdpSession::createPacket(std::uint16_t packetCommand) {
    // No exception may leave the exported calls that get here, and a packet that cannot be made
    // takes no number, so that the server sees no gap.
    const auto seq = static_cast<std::uint16_t>(nextSeq + 1);
    OutPacket* packet = nullptr;
    if (sparePacket) {
        sparePacket->~OutPacket();
        packet = new (sparePacket) OutPacket(packetCommand, seq); // every byte sent is written anew
        sparePacket = nullptr;
    } else {
        packet = new (std::nothrow) OutPacket(packetCommand, seq);
    }
    if (!packet) {
        platform::writeErrorLine("packet not sent: out of memory");
        return nullptr;
    }
    nextSeq = seq;
    packet->writeHeader(sessionId, nextSeq, packetCommand, userId);
    return packet;
}

void UdpSession::sendPacket(OutPacket& packet) {
    // A failed send is not worth a report: a queued packet goes out again when the sweep finds
    // it due, and a lost acknowledgement makes the server resend what it acknowledged.
    const std::size_t length = packet.cursor < kMaxDatagram ? packet.cursor : kMaxDatagram;
    const int sent = platform::sendTo(socketHandle, packet.buffer, length, peerAddress);
    if (sent < 0) return;
    statistics.add(&TransportCounters::datagramsSent);
    statistics.add(&TransportCounters::bytesSent, length);
    if (platform::datagramTapSet()) tap(false, packet.buffer, length, peerAddress);
}

void UdpSession::tap(bool received, const std::uint8_t* bytes, std::size_t length,
                     const platform::SocketAddress& peer) const {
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
    packet->firstSentTick = platform::tickCount();
    statistics.add(&TransportCounters::packetsSent);
    sendPacket(*packet);
    sendQueue.pushBack(packet);
}

void UdpSession::sendAck(std::uint16_t ackedSeq) {
    // Built on the stack and never numbered: acknowledging costs no allocation and leaves
    // nextSeq alone.
    OutPacket ack(command::kAck, ackedSeq);
    ack.writeHeader(sessionId, ackedSeq, command::kAck, userId);
    statistics.add(&TransportCounters::acksSent);
    sendPacket(ack);
}

void UdpSession::clearSendQueue() { sendQueue.clear(); }

void UdpSession::retirePacket(OutPacket* packet) {
    // A login packet is always freed: its destructor wipes the key it carries.
    if (sparePacket == nullptr && packet->command != command::kLogin) {
        sparePacket = packet;
        return;
    }
    delete packet;
}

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
            statistics.add(&TransportCounters::packetsGivenUp);
            onSendTimeout(*packet);
            delete packet;
        } else {
            printTransportLine("retransmit packet ", packet->seq, "");
            statistics.add(&TransportCounters::packetsResent);
            packet->expiry = now + kRetransmitSeconds;
            sendPacket(*packet);
            sendQueue.pushBack(packet);
        }
    }
}

void UdpSession::onSendTimeout(OutPacket& packet) {
    if (link) link->onPacketGivenUp(packet.seq, packet.command);
}

// ---- receiving --------------------------------------------------------------------------------

bool UdpSession::onSocketRead() {
    InPacket packet;
    platform::SocketAddress from;
    const int received = platform::receiveFrom(socketHandle, packet.buffer, kMaxDatagram, &from);
    packet.length = received;
    if (received > 0) packet.cursor = kHeaderSize;
    if (received < 0) {
        statistics.add(platform::isDatagramTooLong(platform::lastSocketError())
                           ? &TransportCounters::refusedTooLong
                           : &TransportCounters::receiveErrors);
        if (link) link->onReceiveFailed();
        return false;
    }
    statistics.add(&TransportCounters::datagramsReceived);
    statistics.add(&TransportCounters::bytesReceived, static_cast<std::uint64_t>(received));
    if (platform::datagramTapSet()) tap(true, packet.buffer, static_cast<std::size_t>(received), from);
    // The sender first: a line for every short datagram from anyone would let a stranger fill
    // the host's standard output.
    if (!from.sameEndpoint(peerAddress)) {
        statistics.add(&TransportCounters::refusedForeignSender);
        return false;
    }
    if (static_cast<std::size_t>(received) < kHeaderSize) {
        statistics.add(&TransportCounters::refusedTooShort);
        printTransportLine("packet size is too small", platform::TextLevel::Warning);
        return false;
    }
    UdpSession* server = link ? link->findServerSession() : nullptr;
    if (server == nullptr) return false;
    SessionOwner* const owner = link;
    owner->onReceiveStart();
    const bool accepted = server->onPacketReceived(packet);
    // If the host destroyed its last module inside the callback, the link, this session and its
    // socket go now: nothing of them may be touched on the way out.
    owner->onReceiveEnd();
    return accepted;
}

bool UdpSession::onPacketReceived(InPacket& packet) {
    return acceptHeader(packet.header(), platform::tickCount());
}

bool UdpSession::acceptHeader(const PacketHeader& header, std::uint32_t now) {
    if (header.version != 1) {
        statistics.add(&TransportCounters::refusedVersion);
        printTransportLine("malformed packet.", platform::TextLevel::Warning);
        return false;
    }
    if (header.sessionId != sessionId) {
        statistics.add(&TransportCounters::refusedSession);
        printTransportLine("packet does not belong to this session.", platform::TextLevel::Warning);
        return false;
    }
    // The acknowledgement counts even when the packet that carries it is refused below: the
    // server's knowledge of what arrived does not depend on whether we still want its packet.
    if (header.ack != 0) removeAcked(header.ack, now);
    if (header.seq == 0) return true;
    if (window.accept(header.seq)) return true;
    // A copy of what came before, or a number the window cannot take.
    statistics.add(window.receivedBefore(header.seq) ? &TransportCounters::duplicatesRefused
                                                     : &TransportCounters::refusedWindow);
    printTransportLine("packet ", header.seq, " is duplicated");
    return false;
}

void UdpSession::removeAcked(std::uint16_t ackedSeq, std::uint32_t now) {
    // From the front, where the oldest packets stand and acknowledgements usually point.
    OutPacket* found = sendQueue.front();
    while (found != nullptr && found->seq != ackedSeq) found = found->queueNext;
    if (found == nullptr) {
        printTransportLine("ACK packet ", ackedSeq, " is ignored", platform::TextLevel::Debug);
        return;
    }
    printTransportLine("packet ", ackedSeq, " is ACKed", platform::TextLevel::Debug);
    statistics.add(&TransportCounters::packetsAcked);
    // Only a packet sent once: after a resend nobody knows which send the acknowledgement answers.
    if (found->retryCount == 0)
        statistics.roundTrip.sample(now - found->firstSentTick);
    sendQueue.remove(found);
    retirePacket(found);
}
