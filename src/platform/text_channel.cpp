// The text channel's switch: the tap first, then each channel's default destination. The line
// channels write to the C++ standard streams, as hosts that redirect std::cout or std::cerr
// expect; the rest goes to the back end.
#include "platform/text_channel.h"

#include <cstring>
#include <iostream>

#include "platform/backend.h"

namespace kestrune::platform {

namespace {

TextTap tap;

struct DebugReceiver {
    TextSink sink = nullptr;
    void* context = nullptr;
};
DebugReceiver debugReceiver;

void writeLine(std::ostream& stream, const Text& text) {
    stream.write(text.bytes, static_cast<std::streamsize>(text.length));
    stream.put('\n');
    stream.flush();
}

void writeToDefault(const Text& text) {
    switch (text.channel) {
    case TextChannel::TransportLine: writeLine(std::cout, text); break;
    case TextChannel::ErrorLine: writeLine(std::cerr, text); break;
    case TextChannel::DebuggerText:
        backend::systemDebugOutput(text.bytes);
        if (debugReceiver.sink) debugReceiver.sink(debugReceiver.context, text.bytes);
        break;
    case TextChannel::MessageBox: backend::systemMessageBox(text.bytes); break;
    }
}

} // namespace

void writeText(TextChannel channel, TextLevel level, const char* text) {
    if (text == nullptr) text = "";
    const Text written{channel, level, text, std::strlen(text)};
    if (tap.take) {
        tap.take(tap.context, written);
        if (!tap.defaultsToo) return;
    }
    writeToDefault(written);
}

TextTap setTextTap(const TextTap& replacement) {
    const TextTap previous = tap;
    tap = replacement;
    return previous;
}

void setDebugOutputSink(TextSink sink, void* context) { debugReceiver = {sink, context}; }

} // namespace kestrune::platform
