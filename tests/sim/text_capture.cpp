/*
 * Collects text from two routes. The constructor points std::cout and std::cerr at one shared
 * buffer, whose text takeStray hands over and clears, while take turns each text of the platform's
 * channel into an event in the Observed record. The destructor puts both stream buffers back.
 */
#include "sim/text_capture.h"

#include <iostream>

#include "support/heap/heap_counter.h"

namespace sim {

namespace platform = kestrune::platform;

int LibraryTexts::Stray::overflow(int c) {
    heap::Scope rest(heap::Owner::Rest);
    if (c != traits_type::eof()) text += static_cast<char>(c);
    // not_eof keeps the result from reading as eof, which the stream would take as a failed write.
    return traits_type::not_eof(c);
}

std::streamsize LibraryTexts::Stray::xsputn(const char* s, std::streamsize n) {
    heap::Scope rest(heap::Owner::Rest);
    text.append(s, static_cast<std::size_t>(n));
    return n;
}

LibraryTexts::LibraryTexts(Observed& observed)
    : observed_(observed), savedOut_(std::cout.rdbuf(&stray_)), savedErr_(std::cerr.rdbuf(&stray_)),
      capture_(&LibraryTexts::take, this, false) {}

LibraryTexts::~LibraryTexts() {
    // Restored in the body, before stray_ is destroyed, so neither stream is left pointing at a
    // dead buffer.
    std::cerr.rdbuf(savedErr_);
    std::cout.rdbuf(savedOut_);
}

bool LibraryTexts::takeStray(std::string* text) {
    if (stray_.text.empty()) return false;
    *text = stray_.text;
    stray_.text.clear();
    return true;
}

void LibraryTexts::take(void* self, const platform::Text& text) {
    heap::Scope rest(heap::Owner::Rest);
    Seen kind = Seen::TransportLine;
    switch (text.channel) {
    case platform::TextChannel::TransportLine: kind = Seen::TransportLine; break;
    case platform::TextChannel::ErrorLine: kind = Seen::ErrorLine; break;
    case platform::TextChannel::DebuggerText: kind = Seen::DebuggerText; break;
    case platform::TextChannel::MessageBox: kind = Seen::MessageBox; break;
    }
    static_cast<LibraryTexts*>(self)->observed_.add(Event{kind, std::string(text.bytes, text.length), {}, 0, 0, false});
}

} // namespace sim
