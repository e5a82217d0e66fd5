// The reliable-datagram layer: numbering, the send queue and its sweep, acknowledgements, and
// the receive filter. Everything runs on the host's thread; nothing here blocks or waits, reads a
// clock or touches a socket.
#include "transport/udp_session.h"

#include <cstdlib>
#include <new>

#include "transport/transport_line.h"

namespace kestrune {


UdpSession::UdpSession(SessionOwner* owner, DatagramOutput* sessionOutput, std::uint64_t numbers)
    : QorSession(owner), output(sessionOutput) {
    setSessionNumbers(numbers);
    clearSendQueue();
}

UdpSession::~UdpSession() {
    clearSendQueue();
    delete sparePacket;
}

void UdpSession::setSessionNumbers(std::uint64_t draw) {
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
    if (output == nullptr || !output->transmit(packet.buffer, length)) return;
    statistics.add(&TransportCounters::datagramsSent);
    statistics.add(&TransportCounters::bytesSent, length);
}

void UdpSession::sendReliable(OutPacket* packet, SessionTime now) {
    packet->retryCount = 0;
    packet->expiry = now.seconds + kRetransmitSeconds;
    packet->firstSentTick = now.tickMs;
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

void UdpSession::checkSendQueue(SessionTime time) {
    const std::int64_t now = time.seconds;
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

bool UdpSession::onPacketReceived(InPacket& packet, std::uint32_t now) {
    return acceptHeader(packet.header(), now);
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

} // namespace kestrune
