// The C face of the platform's datagram tap.
#include "kestrune/datagram_tap.h"

#include "platform/platform.h"

namespace {

// The host's callback and its user pointer, one pair for the process; forwardDatagram reads it
// afresh for each datagram.
struct HostTap {
    kestrune_datagram_tap tap = nullptr;
    void* user = nullptr;
};
HostTap hostTap;

void forwardDatagram(void* context, const kestrune::platform::TappedDatagram& datagram) {
    (void)context;
    if (!hostTap.tap) return;
    kestrune_datagram out;
    out.received = datagram.received ? 1 : 0;
    out.bytes = datagram.bytes;
    out.length = static_cast<uint32_t>(datagram.length);
    for (int i = 0; i < 4; ++i) out.peer_address[i] = datagram.peer.address[i];
    out.peer_port = datagram.peer.portNumber();
    out.local_port = datagram.localPort;
    // The record is a local and its bytes are not copied, so the host must not keep the pointer to
    // the record after returning.
    hostTap.tap(hostTap.user, &out);
}

} // namespace

extern "C" void kestrune_set_datagram_tap(kestrune_datagram_tap tap, void* user) {
    // Stored before the hook is installed, so the first datagram forwarded already finds its
    // callback.
    hostTap.tap = tap;
    hostTap.user = user;
    kestrune::platform::setDatagramTap(tap ? forwardDatagram : nullptr, nullptr);
}
