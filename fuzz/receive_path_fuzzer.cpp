// Arbitrary server datagrams handed to a logged-in server session exactly as the link's receive
// step hands them over: the receive step's own checks first (size, sender), then the datagram's
// bytes, its length and the tick to the session's input. The host's callbacks check every pointer, length
// and code they get against the datagram; the bytes of the receive buffer past the datagram are
// unreadable to AddressSanitizer while the session handles it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "harness/asan_poison.h"
#include "harness/checking_host.h"
#include "harness/datagram_script.h"
#include "harness/quiet_text.h"
#include "link/qor_link.h"
#include "support/manual_clock.h"
#include "support/udp_peer.h"
#include "transport/server_session.h"

using namespace kestrune; // the library's internals, driven here

namespace {

constexpr std::int64_t kStartSeconds = 1'900'000'000;

struct Harness {
    // Near the tick counter's wrap, so that the silence test inside callbacks crosses it.
    ManualClock clock{0xfffff000u, kStartSeconds};
    TextCapture quiet = fuzz::quietText();
    UdpPeer server; // where the session's packets go; nothing reads them
    fuzz::CheckingHost host{server.port(), 0};
    ServerSession* session = nullptr;

    Harness() {
        session = currentLink ? dynamic_cast<ServerSession*>(currentLink->firstSession()) : nullptr;
        if (!server.ok() || !session) fuzz::fail("the harness could not start");
    }
};

void handle(Harness& h, const fuzz::DatagramRecord& record) {
    if (record.sweepFirst) {
        h.clock.advanceSeconds(10);
        h.host.UDP_CheckSendQueue();
    }
    // The receive step refuses these before any session sees them.
    if (record.fromStranger || record.size < kHeaderSize || record.size > kMaxDatagram) return;

    std::uint8_t buffer[kMaxDatagram];
    std::memcpy(buffer, record.bytes, record.size);
    h.host.expect(record.bytes, record.size, buffer, true);
    {
        const fuzz::PoisonScope unreceived(buffer, record.size, kMaxDatagram);
        h.session->receive(buffer, record.size, kestrune::platform::tickCount());
    }
    h.host.afterDatagram();
    h.host.expectNothing();
}

void checkQueue(const ServerSession& session) {
    session.sendQueue.forEach([](const OutPacket& p) {
        if (p.cursor > kMaxDatagram || p.bodyStart != kHeaderSize || p.cursor < p.bodyStart)
            fuzz::fail("a queued packet with its cursor outside its buffer");
    });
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
    checkQueue(*harness.session);
    return 0;
}
