// kestrune_set_log_sink: the host's one sink for every text, plugged into the platform's text
// channel as a tap. Debugger texts may hold GBK; the sink gets them in UTF-8 as well.
#include <cstring>

#include "kestrune/observe.h"
#include "platform/text_channel.h"
#include "transport/received_text.h"

namespace {

namespace platform = kestrune::platform;

struct HostSink {
    kestrune_log_sink sink = nullptr;
    void* user = nullptr;
    bool installed = false;
    platform::TextTap previous; // the tap ours replaced; it still sees every text
};
HostSink hostSink;

int32_t publicChannel(platform::TextChannel channel) {
    switch (channel) {
    case platform::TextChannel::TransportLine: return KESTRUNE_LOG_TRANSPORT;
    case platform::TextChannel::ErrorLine: return KESTRUNE_LOG_ERROR;
    case platform::TextChannel::DebuggerText: return KESTRUNE_LOG_DEBUGGER;
    case platform::TextChannel::MessageBox: return KESTRUNE_LOG_MESSAGE_BOX;
    }
    return 0;
}

int32_t publicLevel(platform::TextLevel level) {
    switch (level) {
    case platform::TextLevel::Debug: return KESTRUNE_LOG_LEVEL_DEBUG;
    case platform::TextLevel::Info: return KESTRUNE_LOG_LEVEL_INFO;
    case platform::TextLevel::Warning: return KESTRUNE_LOG_LEVEL_WARNING;
    case platform::TextLevel::Error: return KESTRUNE_LOG_LEVEL_ERROR;
    }
    return KESTRUNE_LOG_LEVEL_INFO;
}

bool ascii(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    return true;
}

// The library's debugger texts hold one phrase that is not ASCII; it becomes its UTF-8, and any
// other byte above 0x7f U+FFFD. Bounded by the buffer: a text that does not fit is cut.
std::size_t toUtf8(const char* text, std::size_t length, char* out, std::size_t capacity) {
    constexpr char kReplacement[] = "\xef\xbf\xbd";
    const std::size_t gbkLength = sizeof kestrune::kReceivedWordsGbk - 1;
    std::size_t n = 0;
    auto put = [&](const char* bytes, std::size_t count) {
        if (n + count >= capacity) return false;
        std::memcpy(out + n, bytes, count);
        n += count;
        return true;
    };
    for (std::size_t i = 0; i < length;) {
        bool ok;
        if (length - i >= gbkLength && std::memcmp(text + i, kestrune::kReceivedWordsGbk, gbkLength) == 0) {
            ok = put(kestrune::kReceivedWordsUtf8, sizeof kestrune::kReceivedWordsUtf8 - 1);
            i += gbkLength;
        } else if (static_cast<unsigned char>(text[i]) >= 0x80) {
            ok = put(kReplacement, sizeof kReplacement - 1);
            ++i;
        } else {
            ok = put(text + i, 1);
            ++i;
        }
        if (!ok) break;
    }
    out[n] = '\0';
    return n;
}

void forward(void* context, const platform::Text& text) {
    (void)context;
    if (hostSink.sink) {
        kestrune_log_text out{};
        out.size = sizeof out;
        out.channel = publicChannel(text.channel);
        out.level = publicLevel(text.level);
        out.length = static_cast<uint32_t>(text.length);
        out.text = text.bytes;
        char utf8[1024];
        // Only the debugger texts are GBK; the others are ASCII or, the message boxes, UTF-8.
        if (text.channel != platform::TextChannel::DebuggerText || ascii(text.bytes, text.length))
            out.utf8 = text.bytes;
        else {
            toUtf8(text.bytes, text.length, utf8, sizeof utf8);
            out.utf8 = utf8;
        }
        hostSink.sink(hostSink.user, &out);
    }
    if (hostSink.previous.take) hostSink.previous.take(hostSink.previous.context, text);
}

} // namespace

extern "C" void kestrune_set_log_sink(kestrune_log_sink sink, void* user, int32_t keep_defaults) {
    if (!sink) {
        if (hostSink.installed) platform::setTextTap(hostSink.previous);
        hostSink = HostSink{};
        return;
    }
    hostSink.sink = sink;
    hostSink.user = user;
    platform::TextTap tap;
    tap.take = forward;
    tap.context = nullptr;
    tap.defaultsToo = keep_defaults != 0;
    const platform::TextTap replaced = platform::setTextTap(tap);
    if (!hostSink.installed) hostSink.previous = replaced;
    hostSink.installed = true;
}
