// What the portable half of the platform layer (common.cpp) asks of a back end (posix/, win32/).
// The portable half checks arguments, looks up injected faults and keeps the error of the last
// failed call; a back end only makes the system call and says what it came to, as a result that
// means the same everywhere with the system's own code beside it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace kestrune::platform::backend {

enum class SocketResult : std::uint8_t {
    Done,
    BadHandle,   // not a socket
    BadBuffer,   // no buffer where bytes are needed
    TooLong,     // the datagram does not fit the buffer, or is longer than a send can take
    WrongFamily, // not an IPv4 address
    AlreadyOpen, // the object holds a socket already
    WrongType,   // a socket type other than datagram
    BadAddress,  // a local address that is not a dotted-decimal IPv4 address
    Unavailable, // nothing could deliver the socket's notifications (its thread is ending)
    Failed,      // anything else: the native code says what
};

// What a system call came to: value (a length, a handle) when Done, and the native error code
// beside the result otherwise.
struct Outcome {
    SocketResult result;
    int nativeCode;
    int value;
};

inline Outcome done(int value) { return {SocketResult::Done, 0, value}; }

// The system's code for a result that the portable checks found before any system call.
int nativeCode(SocketResult result);
// Makes code what lastSocketError() reports on the calling thread.
void recordSocketError(int code);

std::uint32_t systemTickCount();
std::int64_t systemCalendarSeconds();
void systemDebugOutput(const char* text);
void systemMessageBox(const char* utf8Text);
// The cryptographic generator; false when it cannot deliver.
bool systemRandomBytes(void* buffer, std::size_t size);
// 0 or the system's error code.
int systemStartSockets();
void systemCleanupSockets();

// Makes, binds and registers for notification a non-blocking IPv4 datagram socket for owner;
// value is its handle.
Outcome openSocket(AsyncSocket* owner, const SocketAddress& local, unsigned eventMask);
// Unregisters and closes it; no notification reaches owner afterwards.
void closeSocket(AsyncSocket* owner, SocketHandle handle);
// handle >= 0, data present, length within int, to an IPv4 address.
Outcome sendDatagram(SocketHandle handle, const std::uint8_t* data, std::size_t length,
                     const SocketAddress& to);
// handle >= 0, buffer present, capacity at most 65536. A datagram longer than capacity is
// TooLong and consumed. *from is set on Done.
Outcome receiveDatagram(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                        SocketAddress* from);
// The port the socket is bound to, or 0.
std::uint16_t boundPort(SocketHandle handle);

} // namespace kestrune::platform::backend
