// The portable half of the platform layer: the installable clock, injected faults, the
// argument checks and error bookkeeping of the socket calls, and the routing of a notification to
// the socket's handler. The back ends (backend.h) only make the system calls.
#include "platform/platform.h"

#include <climits>
#include <cstring>

#include "platform/backend.h"
#include "platform/testing.h"

namespace kestrune::platform {

namespace {
Clock* installedClock = nullptr;

struct Tap {
    DatagramTap tap = nullptr;
    void* context = nullptr;
};
Tap datagramTap;

int faults[3] = {0, 0, 0};
int cleanups = 0;

using backend::SocketResult;

int failWithCode(int code) {
    backend::recordSocketError(code);
    return -1;
}

int fail(SocketResult result) { return failWithCode(backend::nativeCode(result)); }

int lengthOrFail(const backend::Outcome& outcome) {
    return outcome.result == SocketResult::Done ? outcome.value : failWithCode(outcome.nativeCode);
}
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

void injectFault(Fault fault, int value) { faults[static_cast<int>(fault)] = value; }
void clearFaults() { std::memset(faults, 0, sizeof faults); }
int injectedFault(Fault fault) { return faults[static_cast<int>(fault)]; }

// ---- socket support start-up -----------------------------------------------------------------

// The framework's asynchronous sockets need nothing beyond the sockets interface here.
bool startAsyncSocketSupport() { return injectedFault(Fault::AsyncSocketSupport) == 0; }

int startSockets() {
    if (const int fault = injectedFault(Fault::SocketStartup)) return fault;
    return backend::systemStartSockets();
}

void cleanupSockets() {
    ++cleanups;
    backend::systemCleanupSockets();
}

int socketCleanupCount() { return cleanups; }

// ---- datagram sockets ------------------------------------------------------------------------

AsyncSocket::AsyncSocket() = default;

AsyncSocket::~AsyncSocket() {
    if (handle_ != kNoSocket) backend::closeSocket(this, handle_);
}

bool AsyncSocket::create(std::uint16_t port, int type, unsigned eventMask,
                         const char* localAddress) {
    const auto refuse = [this](int code) {
        lastError_ = code;
        backend::recordSocketError(code);
        return false;
    };
    if (const int injected = injectedFault(Fault::SocketCreate)) return refuse(injected);
    if (handle_ != kNoSocket) return refuse(backend::nativeCode(SocketResult::AlreadyOpen));
    if (type != kSocketTypeDatagram) return refuse(backend::nativeCode(SocketResult::WrongType));
    SocketAddress local;
    local.family = kFamilyIpv4;
    local.setPort(port);
    if (localAddress != nullptr && !parseIpv4(localAddress, local.address))
        return refuse(backend::nativeCode(SocketResult::BadAddress));

    const backend::Outcome opened = backend::openSocket(this, local, eventMask);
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
    return lengthOrFail(backend::sendDatagram(handle, data, length, to));
}

int receiveFrom(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                SocketAddress* from) {
    if (handle < 0) return fail(SocketResult::BadHandle);
    if (buffer == nullptr && capacity != 0) return fail(SocketResult::BadBuffer);
    // A datagram never exceeds 64 KiB, so a larger capacity changes nothing but the length type.
    if (capacity > 65536) capacity = 65536;
    SocketAddress sender;
    const backend::Outcome received = backend::receiveDatagram(handle, buffer, capacity, &sender);
    if (received.result == SocketResult::Done && from != nullptr) *from = sender;
    return lengthOrFail(received);
}

std::uint16_t localPort(SocketHandle handle) { return handle < 0 ? 0 : backend::boundPort(handle); }

bool SocketAddress::sameEndpoint(const SocketAddress& other) const {
    return family == other.family && std::memcmp(port, other.port, sizeof port) == 0 &&
           std::memcmp(address, other.address, sizeof address) == 0;
}

bool parseIpv4(const char* text, std::uint8_t address[4]) {
    // Strict dotted-decimal: four numbers 0..255, no signs, blanks or other forms.
    std::uint8_t parsed[4] = {0, 0, 0, 0};
    const char* p = text;
    bool ok = p != nullptr;
    for (int part = 0; ok && part < 4; ++part) {
        if (part > 0) {
            if (*p != '.') { ok = false; break; }
            ++p;
        }
        unsigned value = 0;
        int digits = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
            ++digits;
        }
        // A leading zero means octal to some parsers: an address that two readers would read
        // differently is no address.
        const bool leadingZero = digits > 1 && p[-digits] == '0';
        if (digits == 0 || digits > 3 || value > 255 || leadingZero) ok = false;
        else parsed[part] = static_cast<std::uint8_t>(value);
    }
    if (ok && *p != '\0') ok = false;
    if (!ok) std::memset(parsed, 0xff, sizeof parsed);
    std::memcpy(address, parsed, sizeof parsed);
    return ok;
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
