// Arbitrary datagrams through a real loopback socket: a UdpPeer standing for the server (or a
// stranger) sends the bytes to the library's socket, and the message loop delivers them, so the
// whole receive step runs, recvfrom included. The host's callbacks compare what they get with the
// bytes that were sent.
#include <cstddef>
#include <cstdint>

#include "harness/checking_host.h"
#include "harness/datagram_script.h"
#include "harness/quiet_text.h"
#include "kestrune/message_loop.h"
#include "link/qor_link.h"
#include "link/socket_registry.h"
#include "support/manual_clock.h"
#include "support/udp_peer.h"
#include "transport/server_session.h"

using namespace kestrune; // the library's internals, driven here

namespace {

constexpr std::int64_t kStartSeconds = 1'900'000'000;
// A bounded guard for a datagram still on its way through loopback, not a wait on time.
constexpr int kArrivalRounds = 100;

struct Harness {
    ManualClock clock{0x00400000u, kStartSeconds};
    TextCapture quiet = fuzz::quietText();
    UdpPeer server;
    UdpPeer stranger;
    fuzz::CheckingHost host{server.port(), 0};
    kestrune::platform::SocketAddress library;

    Harness() : library(loopbackAddress(kestrune::platform::localPort(socketHandle))) {
        if (!server.ok() || !stranger.ok() || library.portNumber() == 0)
            fuzz::fail("the harness could not start");
    }
};

void drain() {
    while (kestrune_dispatch(0) > 0) {
    }
}

// Dispatches until the library has taken the datagram just sent, then until nothing is left
// (the server peer takes the library's answers). Everything else was drained before the send, so
// the first notification is the library's.
void deliver() {
    int delivered = kestrune_dispatch(0);
    for (int round = 0; delivered == 0 && round < kArrivalRounds; ++round)
        delivered = kestrune_dispatch(10);
    if (delivered == 0) fuzz::fail("a datagram sent on loopback never arrived");
    drain();
}

void handle(Harness& h, const fuzz::DatagramRecord& record) {
    if (record.sweepFirst) {
        h.clock.advanceSeconds(10);
        h.host.UDP_CheckSendQueue();
    }
    drain();
    const bool deliverable =
        !record.fromStranger && record.size >= kHeaderSize && record.size <= kMaxDatagram;
    h.host.expect(record.bytes, record.size, nullptr, deliverable);
    UdpPeer& sender = record.fromStranger ? h.stranger : h.server;
    if (sender.send(h.library, record.bytes, record.size) != static_cast<int>(record.size))
        fuzz::fail("the peer could not send a datagram");
    deliver();
    h.host.afterDatagram();
    h.host.expectNothing();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Harness harness;
    const fuzz::DatagramScript script = fuzz::DatagramScript::parse(data, size);
    harness.clock.setSeconds(kStartSeconds);
    harness.host.actions = 0;
    harness.host.startSession(script.runFrom);
    harness.host.actions = script.hostActions;
    for (const fuzz::DatagramRecord& record : script.records) handle(harness, record);
    drain();
    harness.server.clear();
    harness.stranger.clear();
    return 0;
}
