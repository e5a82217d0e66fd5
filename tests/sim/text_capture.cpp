#include "sim/text_capture.h"

#include <iostream>

#include "platform/platform.h"
#include "support/heap/heap_counter.h"

namespace sim {

namespace platform = kestrune::platform;

void TextCapture::LineBuffer::put(char c) {
    if (c == '\n') {
        observed_.add(Event{kind_, pending, {}, 0, 0, false});
        pending.clear();
    } else {
        pending += c;
    }
}

int TextCapture::LineBuffer::overflow(int c) {
    heap::Scope harness(heap::Owner::Rest);
    if (c != traits_type::eof()) put(static_cast<char>(c));
    return traits_type::not_eof(c);
}

std::streamsize TextCapture::LineBuffer::xsputn(const char* text, std::streamsize n) {
    heap::Scope harness(heap::Owner::Rest);
    for (std::streamsize i = 0; i < n; ++i) put(text[i]);
    return n;
}

TextCapture::TextCapture(Observed& observed)
    : observed_(observed), out_(observed, Seen::TransportLine), err_(observed, Seen::ErrorLine),
      savedOut_(std::cout.rdbuf(&out_)), savedErr_(std::cerr.rdbuf(&err_)) {
    platform::setDebugOutputSink(&TextCapture::takeDebug, this);
    platform::setMessageBoxSink(&TextCapture::takeBox, this);
}

TextCapture::~TextCapture() {
    platform::setMessageBoxSink(nullptr, nullptr);
    platform::setDebugOutputSink(nullptr, nullptr);
    std::cerr.rdbuf(savedErr_);
    std::cout.rdbuf(savedOut_);
}

bool TextCapture::takeUnfinished(std::string* text) {
    for (LineBuffer* b : {&out_, &err_}) {
        if (b->pending.empty()) continue;
        *text = b->pending;
        b->pending.clear();
        return true;
    }
    return false;
}

void TextCapture::takeDebug(void* self, const char* text) {
    heap::Scope harness(heap::Owner::Rest);
    static_cast<TextCapture*>(self)->observed_.add(Event{Seen::DebuggerText, text, {}, 0, 0, false});
}

void TextCapture::takeBox(void* self, const char* text) {
    heap::Scope harness(heap::Owner::Rest);
    static_cast<TextCapture*>(self)->observed_.add(Event{Seen::MessageBox, text, {}, 0, 0, false});
}

} // namespace sim
