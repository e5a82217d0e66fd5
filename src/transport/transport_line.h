// The transport's diagnostic lines: fixed words around a sequence number, written to the text
// channel's transport lines (standard output, each line flushed before the library goes on).
#pragma once

#include <cstdint>

#include "platform/text_channel.h"
#include "transport/decimal_text.h"

namespace kestrune {

// Writes "<before><seq><after>" as one transport line.
template <std::size_t B, std::size_t A>
void printTransportLine(const char (&before)[B], std::uint16_t seq, const char (&after)[A],
                        kestrune::platform::TextLevel level = kestrune::platform::TextLevel::Info) {
    char line[B + A + kDecimalRoom]; // the texts, the room of the number and the terminator
    char* end = appendText(line, before);
    end = appendDecimal(end, seq);
    end = appendText(end, after);
    *end = '\0';
    kestrune::platform::writeText(kestrune::platform::TextChannel::TransportLine, level, line,
                                  static_cast<std::size_t>(end - line));
}

// A transport line without a number.
inline void printTransportLine(const char* text,
                               kestrune::platform::TextLevel level = kestrune::platform::TextLevel::Info) {
    kestrune::platform::writeText(kestrune::platform::TextChannel::TransportLine, level, text);
}

} // namespace kestrune
