// Datagrams that the message loop takes from a socket before its handler asks for them.
//
// Polling a socket, receiving from it and polling again to learn whether more is waiting costs
// three system calls per datagram. Reading up to two datagrams in one call does the work of all
// three: the call tells whether anything is waiting, fetches it, and, when it returns fewer than
// it could take, tells that nothing waits behind. The handler's receiveFrom then hands over the
// held datagram as the system would have: the same bytes, sender and length, and a datagram too
// long for the buffer is a failure that consumes it.
//
// One read-ahead per thread, holding the datagrams of one socket at a time; a socket destroyed
// while its datagrams are held takes them with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kestrune::platform::posix {

class ReadAhead {
public:
    static constexpr int kMostHeld = 2;

    // The calling thread's, made on its first use; nullptr while the thread is being torn down.
    static ReadAhead* forThisThread();
    // The same without making one.
    static ReadAhead* ifAny();

    bool holdsFor(int descriptor) const { return count_ > 0 && descriptor_ == descriptor; }
    // Holding another socket's datagrams, so it cannot read ahead for this one.
    bool busyWithOther(int descriptor) const { return count_ > 0 && descriptor_ != descriptor; }
    // Nothing is held and the last read for this socket took fewer datagrams than it could:
    // nothing was waiting behind them when it looked.
    bool sawQueueEmpty(int descriptor) const {
        return count_ == 0 && descriptor_ == descriptor && queueEmpty_;
    }

    // Reads up to `most` (1 or 2) datagrams of a socket whose datagrams are not held already.
    // True when something was taken: a datagram, or the socket's pending error.
    bool fetch(int descriptor, int most);
    // Hands over the oldest held datagram as receiveFrom does: its length, or -1 with *error set.
    int take(std::uint8_t* buffer, std::size_t capacity, SocketAddress* from, int* error);
    // Drops whatever is held for the descriptor (its socket is being closed).
    void forget(int descriptor);

private:
    struct Held {
        int result = 0; // length, or -1
        int error = 0;  // with -1
        SocketAddress from;
        std::uint8_t bytes[65536]; // any datagram fits
    };

    int descriptor_ = -1;
    int count_ = 0;
    int first_ = 0;
    bool queueEmpty_ = false;
    Held held_[kMostHeld];
};

} // namespace kestrune::platform::posix
