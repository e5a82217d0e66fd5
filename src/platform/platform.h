// The whole operating-system contract of the library. Everything above this folder talks to the
// system only through these calls; each back end (posix/, win32/) implements them once with the
// same return meanings, so a truncated datagram or a failed start-up looks the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/socket_address.h"

namespace kestrune::platform {

// ---- clock -----------------------------------------------------------------------------------

// The two time bases: a millisecond tick counter that wraps at 2^32, and calendar seconds.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint32_t tickCount() = 0;
    virtual std::int64_t calendarSeconds() = 0;
};

std::uint32_t tickCount();
std::int64_t calendarSeconds();

// Tests install a clock they move by hand; nullptr goes back to the system clock. Not owned.
void installClock(Clock* clock);

// ---- text ----------------------------------------------------------------------------------

// Every text the library writes goes through platform/text_channel.h.

// ---- socket support start-up -----------------------------------------------------------------

// Stand-in for the framework's asynchronous-socket start-up: true when ready.
bool startAsyncSocketSupport();
// Sockets interface start-up for version 2.2: 0 on success, otherwise the system's error code.
int startSockets();
void cleanupSockets();

// ---- randomness -----------------------------------------------------------------------------

// Fills the buffer from the operating system's cryptographic generator (getrandom on Linux,
// RtlGenRandom on Windows). False when the generator cannot deliver; the buffer's content is
// then unspecified.
bool systemRandom(void* buffer, std::size_t size);

// Test hooks (injected faults, counters, stand-ins) are in platform/testing.h, apart from this
// contract and outside the released library.

// ---- datagram sockets ------------------------------------------------------------------------

using SocketHandle = std::int32_t;
constexpr SocketHandle kNoSocket = -1;

constexpr int kSocketTypeDatagram = 2;

// Notification bits, with the values the Windows sockets interface gives them.
enum SocketEvent : unsigned {
    kEventRead = 1,
    kEventWrite = 2,
    kEventConnect = 16,
    kEventClose = 32,
};

// An asynchronous datagram socket. Its notifications are delivered only on the thread that
// created it, and only while that thread dispatches (POSIX: the message loop of
// include/kestrune/message_loop.h; Win32: the thread's ordinary message loop).
class AsyncSocket {
public:
    AsyncSocket();
    virtual ~AsyncSocket(); // closes the socket; no notification arrives afterwards
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    // Makes, binds and selects the events of a socket. localAddress null: every local address.
    // On failure the handle stays kNoSocket and lastError() tells why.
    bool create(std::uint16_t port, int type, unsigned eventMask, const char* localAddress);
    SocketHandle handle() const { return handle_; }
    int lastError() const { return lastError_; }

    // Called by the back end's dispatcher; errorCode is 0 when the event carries no error.
    void notify(unsigned event, int errorCode);

protected:
    virtual void onReceive(int errorCode) { (void)errorCode; }
    virtual void onSend(int errorCode) { (void)errorCode; }
    virtual void onConnect(int errorCode) { (void)errorCode; }
    virtual void onClose(int errorCode) { (void)errorCode; }

private:
    SocketHandle handle_ = kNoSocket;
    int lastError_ = 0;
};

// One datagram to an address: the number of bytes sent, or -1 on failure.
int sendTo(SocketHandle handle, const std::uint8_t* data, std::size_t length,
           const SocketAddress& to);

// One datagram into buffer: its length, or -1 on failure. A datagram longer than capacity is a
// failure on every platform; it is consumed and none of it is handed over as data.
int receiveFrom(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                SocketAddress* from);

// The error code of the most recent failed socket call on this thread (WSAGetLastError, errno).
int lastSocketError();
// Whether an error code of receiveFrom says the datagram was longer than the buffer.
bool isDatagramTooLong(int errorCode);

// The local port a socket is bound to, or 0: what tests need to address a socket made on port 0.
std::uint16_t localPort(SocketHandle handle);

// ---- datagram tap ----------------------------------------------------------------------------

// One datagram as it crossed the library's socket, for a host that records the wire (captures,
// debugging tools). bytes is valid only during the call.
struct TappedDatagram {
    bool received = false; // false: sent
    const std::uint8_t* bytes = nullptr;
    std::size_t length = 0;
    SocketAddress peer;          // where it went, or where it came from
    std::uint16_t localPort = 0; // the library's socket
};
using DatagramTap = void (*)(void* context, const TappedDatagram& datagram);

// nullptr stops it. Process-wide, like the text sinks.
void setDatagramTap(DatagramTap tap, void* context);
bool datagramTapSet();
void tapDatagram(const TappedDatagram& datagram);

} // namespace kestrune::platform
