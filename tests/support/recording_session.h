// A UDP session that keeps a copy of every datagram it hands to the network and of every packet
// it gives up, so that tests can check the bytes on the wire without a socket. With sendForReal
// set it also sends them, for tests that run a real loopback peer.
#pragma once

#include <cstdint>
#include <vector>

#include "transport/udp_session.h"

class RecordingSession : public UdpSession {
public:
    explicit RecordingSession(SessionOwner* owner, bool sendForReal = false)
        : UdpSession(owner), sendsForReal(sendForReal) {}

    void sendPacket(OutPacket& packet) override;
    void onSendTimeout(OutPacket& packet) override;

    // The header fields of a recorded datagram, read back the way a receiver would.
    static PacketHeader headerOf(const std::vector<std::uint8_t>& datagram);

    bool sendsForReal;
    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<std::uint16_t> timedOut; // sequence numbers, in the order they were given up
};
