/*
 * Taps the platform's text channel and sorts transport lines into counters by their exact wording.
 * The constructor installs the tap with this object as its context, see() passes on the lines of
 * one channel, and count() matches them. The destructor puts the earlier tap back, so tallies that
 * overlap must end in reverse order.
 */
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
    // At most six digits are read, so value cannot overflow: "65536" fails the range check, and a
    // seventh digit is left in front of the suffix and fails the comparison.
    if (end == digits || value > 65535 || std::strcmp(end, suffix) != 0) return false;
    *number = static_cast<unsigned>(value);
    return true;
}

void bump(std::vector<std::uint8_t>& counts, unsigned seq) {
    // Stays at 255, since wrapping to 0 would look like a number never seen.
    if (counts[seq] < 255) ++counts[seq];
}

} // namespace

LineTally::LineTally() : acked(65536, 0), timedOut(65536, 0) {
    kestrune::platform::TextTap tap;
    tap.take = &LineTally::see;
    tap.context = this;
    tap.defaultsToo = false;
    previous_ = kestrune::platform::setTextTap(tap);
}

LineTally::~LineTally() { kestrune::platform::setTextTap(previous_); }

void LineTally::see(void* self, const kestrune::platform::Text& text) {
    if (text.channel == kestrune::platform::TextChannel::TransportLine)
        static_cast<LineTally*>(self)->count(text.bytes);
}

void LineTally::startSession() {
    // Refilled in place, without allocating; the line totals are left to run on across sessions.
    std::fill(acked.begin(), acked.end(), std::uint8_t{0});
    std::fill(timedOut.begin(), timedOut.end(), std::uint8_t{0});
}

void LineTally::count(const char* line) {
    unsigned seq = 0;
    if (numbered(line, "packet ", " is ACKed", &seq)) {
        ++ackedLines;
        bump(acked, seq);
    } else if (numbered(line, "packet ", " time out", &seq)) {
        ++timeOutLines;
        bump(timedOut, seq);
    } else if (numbered(line, "retransmit packet ", "", &seq)) {
        ++retransmitLines;
    } else if (numbered(line, "packet ", " is duplicated", &seq)) {
        ++duplicateLines;
    } else if (numbered(line, "ACK packet ", " is ignored", &seq)) {
        ++ignoredAckLines;
    } else if (std::strcmp(line, "packet does not belong to this session.") == 0) {
        ++foreignSessionLines;
    } else {
        // Only the first unmatched line is kept, cut to 127 characters.
        if (otherLines++ == 0) std::snprintf(firstOtherLine, sizeof firstOtherLine, "%s", line);
    }
}
