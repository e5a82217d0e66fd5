// Which addresses a server may bind: one of the machine's own (or 0.0.0.0, all of them), never a
// group or broadcast address, where the clients' logins (keys in clear) would go to every member.
#pragma once

#include <cstdint>

namespace kestrune::server {

// text: dotted-decimal IPv4, four numbers 0..255 and nothing else. Fills address and returns
// nullptr when it may be bound; otherwise why not.
const char* bindAddressRefusal(const char* text, std::uint8_t address[4]);

} // namespace kestrune::server
