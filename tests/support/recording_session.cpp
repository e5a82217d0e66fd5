/*
 * Records each outgoing packet and each timed-out sequence number before the base class acts on
 * it; without sendsForReal nothing recorded is passed on for sending.
 */
#include "support/recording_session.h"

void RecordingSession::sendPacket(OutPacket& packet) {
    sent.emplace_back(packet.data(), packet.data() + packet.size());
    if (sendsForReal) UdpSession::sendPacket(packet);
}

void RecordingSession::onSendTimeout(OutPacket& packet) {
    timedOut.push_back(packet.seq);
    UdpSession::onSendTimeout(packet);
}

PacketHeader RecordingSession::headerOf(const std::vector<std::uint8_t>& datagram) {
    return PacketHeader::parse(datagram.data(), datagram.size());
}
