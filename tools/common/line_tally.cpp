#include "common/line_tally.h"

#include <algorithm>

#include <cstdio>
#include <cstring>

namespace {

// True when the line is prefix, an unsigned decimal number, suffix, and nothing else.
bool numbered(const char* line, const char* prefix, const char* suffix, unsigned* number) {
    const std::size_t p = std::strlen(prefix);
    if (std::strncmp(line, prefix, p) != 0) return false;
    const char* digits = line + p;
    const char* end = digits;
    unsigned long value = 0;
    while (*end >= '0' && *end <= '9' && end - digits < 6) value = value * 10 + static_cast<unsigned long>(*end++ - '0');
    if (end == digits || value > 65535 || std::strcmp(end, suffix) != 0) return false;
    *number = static_cast<unsigned>(value);
    return true;
}

void bump(std::vector<std::uint8_t>& counts, unsigned seq) {
    if (counts[seq] < 255) ++counts[seq];
}

} // namespace

LineTally::LineTally(std::ostream& stream)
    : acked(65536, 0), timedOut(65536, 0), stream_(stream), saved_(stream.rdbuf(this)) {}

LineTally::~LineTally() { stream_.rdbuf(saved_); }

void LineTally::startSession() {
    std::fill(acked.begin(), acked.end(), std::uint8_t{0});
    std::fill(timedOut.begin(), timedOut.end(), std::uint8_t{0});
}

int LineTally::overflow(int c) {
    if (c == traits_type::eof()) return 0;
    if (c == '\n') {
        endLine();
    } else if (length_ + 1 < sizeof line_) {
        line_[length_++] = static_cast<char>(c);
    }
    return c;
}

std::streamsize LineTally::xsputn(const char* text, std::streamsize n) {
    for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(text[i]));
    return n;
}

void LineTally::endLine() {
    line_[length_] = '\0';
    length_ = 0;
    unsigned seq = 0;
    if (numbered(line_, "packet ", " is ACKed", &seq)) {
        ++ackedLines;
        bump(acked, seq);
    } else if (numbered(line_, "packet ", " time out", &seq)) {
        ++timeOutLines;
        bump(timedOut, seq);
    } else if (numbered(line_, "retransmit packet ", "", &seq)) {
        ++retransmitLines;
    } else if (numbered(line_, "packet ", " is duplicated", &seq)) {
        ++duplicateLines;
    } else if (numbered(line_, "ACK packet ", " is ignored", &seq)) {
        ++ignoredAckLines;
    } else if (std::strcmp(line_, "packet does not belong to this session.") == 0) {
        ++foreignSessionLines;
    } else {
        if (otherLines++ == 0) std::snprintf(firstOtherLine, sizeof firstOtherLine, "%s", line_);
    }
}
