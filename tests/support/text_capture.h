// The one way tests, benchmarks and fuzz targets catch what the library writes: a tap on the
// platform's text channel. While a capture lives, nothing reaches standard output, standard error,
// the debugger or a message box (unless it is made to pass texts on); captures may nest, and each
// hands every text on to the one it replaced.
#pragma once

#include <string>
#include <vector>

#include "platform/text_channel.h"

class TextCapture {
public:
    using Channel = kestrune::platform::TextChannel;
    using Text = kestrune::platform::Text;
    // Called for every text instead of keeping it; for runs too long to keep their texts.
    using Observer = void (*)(void* context, const Text& text);

    // Keeps the texts of one channel.
    explicit TextCapture(Channel channel) : channel_(channel), keep_(true) { install(false); }

    // Keeps nothing: every text goes to observe (when given), and to the default destinations
    // too when defaultsToo is set.
    TextCapture(Observer observe, void* context, bool defaultsToo)
        : keep_(false), observe_(observe), context_(context) {
        install(defaultsToo);
    }

    // Keeps nothing and lets nothing out: the library's texts are written and go nowhere. (A
    // prvalue: no copy or move is made, so the tap's pointer stays right.)
    static TextCapture quiet() { return TextCapture(nullptr, nullptr, false); }

    ~TextCapture() {
        if (installed_) kestrune::platform::setTextTap(previous_);
    }
    TextCapture(const TextCapture&) = delete;
    TextCapture& operator=(const TextCapture&) = delete;

    // The kept texts, as written (no line ends), in order.
    std::vector<std::string> texts;
    const std::vector<std::string>& lines() const { return texts; }
    // What the channel's default destination would have received: each line with its end.
    std::string text() const {
        std::string all;
        const bool lineChannel = channel_ == Channel::TransportLine || channel_ == Channel::ErrorLine ||
                                 channel_ == Channel::MessageBox;
        for (const std::string& t : texts) all += lineChannel ? t + "\n" : t;
        return all;
    }
    void clear() { texts.clear(); }

private:
    void install(bool defaultsToo) {
        kestrune::platform::TextTap tap;
        tap.take = &TextCapture::take;
        tap.context = this;
        tap.defaultsToo = defaultsToo;
        previous_ = kestrune::platform::setTextTap(tap);
        // An outer capture that lets nothing out keeps it so for the inner ones too.
        if (previous_.take && !previous_.defaultsToo && defaultsToo) {
            tap.defaultsToo = false;
            kestrune::platform::setTextTap(tap);
        }
        installed_ = true;
    }

    static void take(void* self, const Text& text) {
        auto* capture = static_cast<TextCapture*>(self);
        if (capture->keep_ && text.channel == capture->channel_)
            capture->texts.emplace_back(text.bytes, text.length);
        if (capture->observe_) capture->observe_(capture->context_, text);
        if (capture->previous_.take) capture->previous_.take(capture->previous_.context, text);
    }

    Channel channel_ = Channel::TransportLine;
    bool keep_;
    Observer observe_ = nullptr;
    void* context_ = nullptr;
    kestrune::platform::TextTap previous_;
    bool installed_ = false;
};
