// The portable half of the platform layer: installable clock and text sinks, injected faults,
// and the routing of a notification to the socket's handler.
#include "platform/platform.h"

#include <cstring>

namespace kestrune::platform {

// Provided by each back end.
std::uint32_t systemTickCount();
std::int64_t systemCalendarSeconds();
void systemDebugOutput(const char* text);
void systemMessageBox(const char* utf8Text);

namespace {
Clock* installedClock = nullptr;

struct Sink {
    TextSink sink = nullptr;
    void* context = nullptr;
};
Sink debugSink;
Sink messageBoxSink;

struct Tap {
    DatagramTap tap = nullptr;
    void* context = nullptr;
};
Tap datagramTap;

int faults[4] = {0, 0, 0, 0};
} // namespace

std::uint32_t tickCount() { return installedClock ? installedClock->tickCount() : systemTickCount(); }

std::int64_t calendarSeconds() {
    return installedClock ? installedClock->calendarSeconds() : systemCalendarSeconds();
}

void installClock(Clock* clock) { installedClock = clock; }

void setDebugOutputSink(TextSink sink, void* context) { debugSink = {sink, context}; }

void debugOutput(const char* text) {
    systemDebugOutput(text);
    if (debugSink.sink) debugSink.sink(debugSink.context, text);
}

void setMessageBoxSink(TextSink sink, void* context) { messageBoxSink = {sink, context}; }

void messageBox(const char* utf8Text) {
    if (messageBoxSink.sink) messageBoxSink.sink(messageBoxSink.context, utf8Text);
    else systemMessageBox(utf8Text);
}

void setDatagramTap(DatagramTap tap, void* context) { datagramTap = {tap, context}; }

bool datagramTapSet() { return datagramTap.tap != nullptr; }

void tapDatagram(const TappedDatagram& datagram) {
    if (datagramTap.tap) datagramTap.tap(datagramTap.context, datagram);
}

void injectFault(Fault fault, int value) { faults[static_cast<int>(fault)] = value; }
void clearFaults() { std::memset(faults, 0, sizeof faults); }
int injectedFault(Fault fault) { return faults[static_cast<int>(fault)]; }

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
