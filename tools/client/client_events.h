// The event lines the client prints on standard output, one a line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrune/observe.h"

namespace kestrune::client {

// "login-reply N"
std::string loginReplyLine(std::uint16_t code);
// "data C1 C2 LEN HEX" (lowercase; nothing after LEN when it is 0), or "data C1 C2 null" when
// the library hands over no block because the packet's block was cut short. asText: a block of
// printable ASCII (space to tilde) as "data C1 C2 LEN \"TEXT\"" instead.
std::string dataLine(const std::uint8_t* data, std::uint16_t length, std::uint16_t code1,
                     std::uint16_t code2, bool asText = false);
// "netcut yes" / "netcut no"
std::string netCutLine(bool silent);
// "login-timeout", "given-up N CMD", "silent", "heard", "login-refused R"; empty for an event
// this client does not know.
std::string eventLine(const kestrune_event& event);
// The "stats NAME=VALUE ..." lines: what has been sent and received, the packets and their
// fate, the refusals, and the queue, round-trip time and silence.
std::vector<std::string> statisticsLines(const kestrune_statistics& statistics);

} // namespace kestrune::client
