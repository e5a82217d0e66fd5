// The portable half of the platform layer: the installable clock, the argument checks and error
// bookkeeping of the socket calls, and the routing of a notification to the socket's handler. The
// back ends (backend.h) only make the system calls; they are reached through routes.h, where a
// test build puts its stand-ins and injected faults.
#include "platform/platform.h"

#include <climits>
#include <cstring>

#include "platform/backend.h"
#include "platform/routes.h"

namespace kestrune::platform {

namespace {
Clock* installedClock = nullptr;

struct Tap {
    DatagramTap tap = nullptr;
    void* context = nullptr;
};
Tap datagramTap;

using backend::SocketResult;

int failWithCode(int code) {
    backend::recordSocketError(code);
    return -1;
}

int fail(SocketResult result) { return failWithCode(backend::nativeCode(result)); }

int lengthOrFail(const backend::Outcome& outcome) {
    return outcome.result == SocketResult::Done ? outcome.value : failWithCode(outcome.nativeCode);
}

using route::boundPort;
using route::closeSocket;
using route::openSocket;
using route::receiveDatagram;
using route::sendDatagram;

} // namespace

std::uint32_t tickCount() {
    return installedClock ? installedClock->tickCount() : backend::systemTickCount();
}

std::int64_t calendarSeconds() {
    return installedClock ? installedClock->calendarSeconds() : backend::systemCalendarSeconds();
}

void installClock(Clock* clock) { installedClock = clock; }

void setDatagramTap(DatagramTap tap, void* context) { datagramTap = {tap, context}; }

bool datagramTapSet() { return datagramTap.tap != nullptr; }

void tapDatagram(const TappedDatagram& datagram) {
    if (datagramTap.tap) datagramTap.tap(datagramTap.context, datagram);
}

bool systemRandom(void* buffer, std::size_t size) {
    if (route::forced(Fault::SystemRandom) != 0) return false;
    return route::randomBytes(buffer, size);
}

// ---- socket support start-up -----------------------------------------------------------------

// The framework's asynchronous sockets need nothing beyond the sockets interface here.
bool startAsyncSocketSupport() { return route::forced(Fault::AsyncSocketSupport) == 0; }

int startSockets() {
    if (const int fault = route::forced(Fault::SocketStartup)) return fault;
    return backend::systemStartSockets();
}

void cleanupSockets() {
    route::countCleanup();
    backend::systemCleanupSockets();
}

// ---- datagram sockets ------------------------------------------------------------------------

AsyncSocket::AsyncSocket() = default;

AsyncSocket::~AsyncSocket() {
    if (handle_ != kNoSocket) closeSocket(this, handle_);
}

bool AsyncSocket::create(std::uint16_t port, int type, unsigned eventMask,
                         const char* localAddress) {
    const auto refuse = [this](int code) {
        lastError_ = code;
        backend::recordSocketError(code);
        return false;
    };
    if (const int injected = route::forced(Fault::SocketCreate)) return refuse(injected);
    if (handle_ != kNoSocket) return refuse(backend::nativeCode(SocketResult::AlreadyOpen));
    if (type != kSocketTypeDatagram) return refuse(backend::nativeCode(SocketResult::WrongType));
    SocketAddress local;
    local.family = kFamilyIpv4;
    local.setPort(port);
    if (localAddress != nullptr && !parseIpv4(localAddress, local.address))
        return refuse(backend::nativeCode(SocketResult::BadAddress));

    const backend::Outcome opened = openSocket(this, local, eventMask);
    if (opened.result != SocketResult::Done) return refuse(opened.nativeCode);
    handle_ = opened.value;
    lastError_ = 0;
    return true;
}

int sendTo(SocketHandle handle, const std::uint8_t* data, std::size_t length,
           const SocketAddress& to) {
    if (handle < 0) return fail(SocketResult::BadHandle);
    if (data == nullptr && length != 0) return fail(SocketResult::BadBuffer);
    if (length > static_cast<std::size_t>(INT_MAX)) return fail(SocketResult::TooLong);
    if (to.family != kFamilyIpv4) return fail(SocketResult::WrongFamily);
    return lengthOrFail(sendDatagram(handle, data, length, to));
}

int receiveFrom(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                SocketAddress* from) {
    if (handle < 0) return fail(SocketResult::BadHandle);
    if (buffer == nullptr && capacity != 0) return fail(SocketResult::BadBuffer);
    // A datagram never exceeds 64 KiB, so a larger capacity changes nothing but the length type.
    if (capacity > 65536) capacity = 65536;
    SocketAddress sender;
    const backend::Outcome received = receiveDatagram(handle, buffer, capacity, &sender);
    if (received.result == SocketResult::Done && from != nullptr) *from = sender;
    return lengthOrFail(received);
}

bool isDatagramTooLong(int errorCode) {
    return errorCode == backend::nativeCode(backend::SocketResult::TooLong);
}

std::uint16_t localPort(SocketHandle handle) { return handle < 0 ? 0 : boundPort(handle); }

bool SocketAddress::sameEndpoint(const SocketAddress& other) const {
    return family == other.family && std::memcmp(port, other.port, sizeof port) == 0 &&
           std::memcmp(address, other.address, sizeof address) == 0;
}

namespace {

bool isDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One part as C reads an unsigned number: 0x or 0X then hex digits, 0 then octal digits, other
// decimal. Stops at the first character that is not a digit of the base; a 0x with no hex digit
// after it is the number 0, and the x is where it stopped. False past 2^32 - 1.
bool readPart(const char*& p, std::uint32_t* value) {
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hexDigit(p[2]) >= 0) {
        base = 16;
        p += 2;
    } else if (p[0] == '0') {
        base = 8;
    }
    std::uint64_t v = 0;
    bool fits = true;
    for (;; ++p) {
        const int d = hexDigit(*p);
        if (d < 0 || static_cast<unsigned>(d) >= base) break;
        v = v * base + static_cast<unsigned>(d);
        if (v > 0xffffffffu) {
            fits = false;
            v = 0xffffffffu; // every digit is still read, as the system's reader does
        }
    }
    *value = static_cast<std::uint32_t>(v);
    return fits;
}

} // namespace

bool parseIpv4(const char* text, std::uint8_t address[4]) {
    // The text forms inet_addr and inet_aton take, with the value they give: a.b.c.d, a.b.c (c
    // fills 16 bits), a.b (b fills 24 bits) or a (all 32 bits); each part decimal, octal after
    // a 0, or hex after 0x; ended by the end of the text or by a blank, after which anything
    // may follow. A host that passed one of these to the original call keeps its meaning.
    static const std::uint32_t kLastPartMax[4] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    std::uint8_t parts[4] = {0, 0, 0, 0};
    std::uint32_t last = 0;
    int count = 0;
    bool ok = text != nullptr;
    const char* p = text;
    while (ok) {
        if (!isDecimalDigit(*p) || !readPart(p, &last)) {
            ok = false;
            break;
        }
        if (*p != '.') break;
        if (count == 3 || last > 0xffu) {
            ok = false;
            break;
        }
        parts[count++] = static_cast<std::uint8_t>(last);
        ++p;
    }
    if (ok && *p != '\0' && !isAsciiSpace(*p)) ok = false;
    if (ok && last > kLastPartMax[count]) ok = false;
    if (!ok) {
        std::memset(address, 0xff, 4);
        return false;
    }
    // The last part fills the bytes the others left, low byte last.
    for (int i = 3; i >= count; --i) {
        parts[i] = static_cast<std::uint8_t>(last);
        last >>= 8;
    }
    std::memcpy(address, parts, sizeof parts);
    return true;
}

bool isUnicastIpv4(const std::uint8_t address[4]) {
    // 0.0.0.0/8 is "this network", 224.0.0.0/4 multicast, 240.0.0.0/4 reserved with the
    // broadcast address at its top: none of them names one server.
    return address[0] != 0 && address[0] < 224;
}

void AsyncSocket::notify(unsigned event, int errorCode) {
    switch (event) {
    case kEventRead: onReceive(errorCode); break;
    case kEventWrite: onSend(errorCode); break;
    case kEventConnect: onConnect(errorCode); break;
    case kEventClose: onClose(errorCode); break;
    default: break;
    }
}

} // namespace kestrune::platform
