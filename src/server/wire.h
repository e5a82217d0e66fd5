// The server's side of the wire format, read and written field by field: the 20-byte header
// (version, reserved, session id, seq, ack, command, user id; big-endian, no gaps) and the
// bodies the server sends. Kept apart from the library's client-side buffers, whose writers
// never fill the ack field: the server side shares the protocol's numbers and no client code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/protocol.h"

namespace kestrune::server {

struct Header {
    std::uint16_t version = 1;
    std::uint32_t reserved = 0;
    std::uint32_t sessionId = 0;
    std::uint16_t seq = 0;
    std::uint16_t ack = 0;
    std::uint16_t command = 0;
    std::uint32_t userId = 0;
};

std::uint16_t readU16(const std::uint8_t* p);
std::uint32_t readU32(const std::uint8_t* p);
void appendU16(std::vector<std::uint8_t>* out, std::uint16_t value);
void appendU32(std::vector<std::uint8_t>* out, std::uint32_t value);

// At least kHeaderSize bytes.
Header parseHeader(const std::uint8_t* bytes);
std::vector<std::uint8_t> buildPacket(const Header& header, const std::vector<std::uint8_t>& body);

} // namespace kestrune::server
