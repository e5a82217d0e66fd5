// The sockets that the calling thread has created and not yet destroyed: what its message loop
// polls. Each thread has its own table, so a notification can only ever be delivered on the
// thread that created the socket.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace kestrune::platform::posix {

struct LiveSocket {
    AsyncSocket* socket;
    int descriptor;
    unsigned eventMask;
    // Never reused within a thread: the dispatcher names a socket by its serial, so a socket
    // destroyed (and its address or descriptor reused) during dispatch is never mistaken for
    // the one it polled.
    std::uint64_t serial;
    // A datagram socket can be written at once; the write event is announced once, as the
    // Windows sockets interface does after selecting it.
    bool writeAnnouncePending;
};

// The calling thread's table, or nullptr once the thread's teardown has destroyed it (a socket
// may outlive it: a host's global object is destroyed at exit, after the main thread's per-thread
// state). Entries are added by AsyncSocket::create and removed by the destructor; pointers into
// the table are invalidated by both, so hold a serial, not a pointer.
std::vector<LiveSocket>* liveSockets();

// The entry with this serial on the calling thread, or nullptr once the socket is gone.
LiveSocket* findLiveSocket(std::uint64_t serial);

} // namespace kestrune::platform::posix
