#include "client/client_events.h"

#include "common/text_parse.h"

namespace kestrune::client {

std::string loginReplyLine(std::uint16_t code) { return "login-reply " + std::to_string(code); }

std::string dataLine(const std::uint8_t* data, std::uint16_t length, std::uint16_t code1,
                     std::uint16_t code2) {
    std::string line = "data " + std::to_string(code1) + " " + std::to_string(code2) + " ";
    if (data == nullptr) return line + "null";
    line += std::to_string(length);
    if (length > 0) line += " " + tools::encodeHex(data, length);
    return line;
}

std::string netCutLine(bool silent) { return silent ? "netcut yes" : "netcut no"; }

} // namespace kestrune::client
