// The one way out for every text the library writes: transport lines, error lines, debugger
// texts and message boxes. Each text goes to its channel's default destination, byte for byte as
// it was given; a tap installed here sees every text first and decides whether the defaults still
// get their copy (the tests' capture uses it, and a host's log sink is meant to plug in here).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune::platform {

enum class TextChannel : std::uint8_t {
    TransportLine, // a transport event: one line on standard output, flushed
    ErrorLine,     // a request the library refused, a command it cannot handle: one line on
                   // standard error, flushed
    DebuggerText,  // the debugger (Win32: OutputDebugStringA; POSIX: nowhere) and the host's
                   // debug-output receiver; no line end is added
    MessageBox,    // a modal box with an OK button (Win32: MessageBoxW); POSIX: a line on
                   // standard error
};

// How much a text matters to whoever reads it; the default destinations do not look at it.
enum class TextLevel : std::uint8_t { Debug, Info, Warning, Error };

// One text as written: bytes is zero-terminated and length counts the bytes before the zero, with
// no line end (the line channels add it at their destination). Debugger texts may be GBK,
// message-box texts are UTF-8; nothing is converted.
struct Text {
    TextChannel channel;
    TextLevel level;
    const char* bytes;
    std::size_t length;
};

void writeText(TextChannel channel, TextLevel level, const char* text);
// The same for a text whose length is known: text[length] must be its terminating zero.
void writeText(TextChannel channel, TextLevel level, const char* text, std::size_t length);

// A request the library refused: the error channel at the error level.
inline void writeErrorLine(const char* text) {
    writeText(TextChannel::ErrorLine, TextLevel::Error, text);
}

// Sees every text before the default destinations do. take runs on the thread that writes the
// text, which is the host's thread; it must not write texts itself.
struct TextTap {
    void (*take)(void* context, const Text& text) = nullptr;
    void* context = nullptr;
    bool defaultsToo = true; // false: the default destinations get nothing while the tap is set
};

// Installs a tap (a TextTap without take removes it) and returns the one it replaces, so that a
// tap can hand texts on to the one before it and put it back when it goes.
TextTap setTextTap(const TextTap& tap);

// The host's receiver of debugger texts (kestrune_set_debug_output): on POSIX the only place they
// reach, on Win32 a second one beside the debugger. null stops it.
using TextSink = void (*)(void* context, const char* text);
void setDebugOutputSink(TextSink sink, void* context);

} // namespace kestrune::platform
