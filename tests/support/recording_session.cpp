#include "support/recording_session.h"

using namespace kestrune; // the library's internals under test

namespace {

// As the library draws them: from the system's generator.
std::uint64_t freshNumbers() {
    std::uint64_t draw = 0;
    (void)kestrune::platform::systemRandom(&draw, sizeof draw);
    return draw;
}

} // namespace

RecordingSession::RecordingSession(SessionOwner* owner, DatagramOutput* forwardTo)
    : UdpSession(owner, this, freshNumbers()) {
    forward = forwardTo;
}

void RecordingSession::onSendTimeout(OutPacket& packet) {
    timedOut.push_back(packet.seq);
    UdpSession::onSendTimeout(packet);
}

PacketHeader RecordingSession::headerOf(const std::vector<std::uint8_t>& datagram) {
    return PacketHeader::parse(datagram.data(), datagram.size());
}
