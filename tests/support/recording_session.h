// A UDP session that keeps a copy of every datagram it hands to its output and of every packet it
// gives up, so that tests can check the bytes on the wire without a socket. Given an output to
// forward to (the link's socket, for tests that run a real loopback peer), it also sends them.
#pragma once

#include <cstdint>
#include <vector>

#include "support/session_time_now.h"
#include "transport/udp_session.h"

// The session's output: a copy of each datagram, then the forward, if any.
struct DatagramRecorder : kestrune::DatagramOutput {
    bool transmit(const std::uint8_t* bytes, std::size_t length) override {
        sent.emplace_back(bytes, bytes + length);
        return forward != nullptr && forward->transmit(bytes, length);
    }

    kestrune::DatagramOutput* forward = nullptr;
    std::vector<std::vector<std::uint8_t>> sent;
};

class RecordingSession : public DatagramRecorder, public kestrune::UdpSession {
public:
    explicit RecordingSession(kestrune::SessionOwner* owner, kestrune::DatagramOutput* forwardTo = nullptr);

    void onSendTimeout(kestrune::OutPacket& packet) override;

    // The header fields of a recorded datagram, read back the way a receiver would.
    static kestrune::PacketHeader headerOf(const std::vector<std::uint8_t>& datagram);

    std::vector<std::uint16_t> timedOut; // sequence numbers, in the order they were given up
};
