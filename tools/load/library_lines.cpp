/*
 * Acts as a stream's buffer and counts finished lines by how they begin or end. overflow() and
 * xsputn() gather characters until a newline, when endLine() counts and clears the line. The
 * destructor restores the old buffer, so the stream must outlive this object.
 */
#include "load/library_lines.h"

#include <cstring>
#include <string_view>

namespace kestrune::load {

LibraryLines::LibraryLines(std::ostream& stream) : stream_(stream), saved_(stream.rdbuf(this)) {}

LibraryLines::~LibraryLines() { stream_.rdbuf(saved_); }

int LibraryLines::overflow(int c) {
    if (c == traits_type::eof()) return 0;
    // Only the first 95 characters are kept, and a longer line is judged by them.
    if (c == '\n') endLine();
    else if (length_ + 1 < sizeof line_) line_[length_++] = static_cast<char>(c);
    return c;
}

std::streamsize LibraryLines::xsputn(const char* text, std::streamsize n) {
    // The cast keeps a 0xff byte from being taken for eof.
    for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(text[i]));
    return n;
}

void LibraryLines::endLine() {
    const std::string_view line(line_, length_);
    const auto endsWith = [&line](std::string_view tail) {
        return line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail;
    };
    if (line.rfind("retransmit packet ", 0) == 0) ++retransmits;
    else if (endsWith(" time out")) ++timeOuts;
    else if (endsWith(" is duplicated")) ++duplicates;
    else if (!endsWith(" is ACKed") && !endsWith(" is ignored")) ++other;
    length_ = 0;
}

} // namespace kestrune::load
