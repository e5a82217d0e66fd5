// The event lines the client prints on standard output, one a line.
#pragma once

#include <cstdint>
#include <string>

namespace kestrune::client {

// "login-reply N"
std::string loginReplyLine(std::uint16_t code);
// "data C1 C2 LEN HEX" (lowercase; nothing after LEN when it is 0), or "data C1 C2 null" when
// the library hands over no block because the packet's block was cut short.
std::string dataLine(const std::uint8_t* data, std::uint16_t length, std::uint16_t code1,
                     std::uint16_t code2);
// "netcut yes" / "netcut no"
std::string netCutLine(bool silent);

} // namespace kestrune::client
