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

int faults[3] = {0, 0, 0};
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
