// The transport's diagnostic lines on standard output: fixed words around a sequence number, an
// end of line, and a flush, so that each line is out before the library goes on.
#pragma once

#include <cstdint>
#include <iostream>

#include "transport/decimal_text.h"

// Writes "<before><seq><after>\n" to std::cout as one finished line and flushes it.
template <std::size_t B, std::size_t A>
void printTransportLine(const char (&before)[B], std::uint16_t seq, const char (&after)[A]) {
    char line[B + A + 8]; // the texts, at most five digits and the end of line
    char* end = appendText(line, before);
    end = appendDecimal(end, seq);
    end = appendText(end, after);
    *end++ = '\n';
    std::cout.write(line, end - line);
    std::cout.flush();
}
