/*
 * Turns packets into header fields and back with shifts alone, so the result depends on neither
 * the host's byte order nor struct padding; lengths and field values go unchecked here.
 */
#include "server/wire.h"

namespace kestrune::server {

std::uint16_t readU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Each byte is widened before its shift: a plain byte promotes to signed int, where 0x80 << 24
// does not fit.
std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void appendU16(std::vector<std::uint8_t>* out, std::uint16_t value) {
    out->push_back(static_cast<std::uint8_t>(value >> 8));
    out->push_back(static_cast<std::uint8_t>(value));
}

// High half first keeps the whole number big-endian: 0x01020304 goes out as 01 02 03 04.
void appendU32(std::vector<std::uint8_t>* out, std::uint32_t value) {
    appendU16(out, static_cast<std::uint16_t>(value >> 16));
    appendU16(out, static_cast<std::uint16_t>(value));
}

Header parseHeader(const std::uint8_t* bytes) {
    Header header;
    header.version = readU16(bytes + 0);
    header.reserved = readU32(bytes + 2);
    header.sessionId = readU32(bytes + 6);
    header.seq = readU16(bytes + 10);
    header.ack = readU16(bytes + 12);
    header.command = readU16(bytes + 14);
    header.userId = readU32(bytes + 16);
    return header;
}

// The append order must match the offsets parseHeader reads, such as seq at 2 + 4 + 4 = 10. The
// body is copied as given, so any encryption must come before.
std::vector<std::uint8_t> buildPacket(const Header& header, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> packet;
    packet.reserve(kHeaderSize + body.size());
    appendU16(&packet, header.version);
    appendU32(&packet, header.reserved);
    appendU32(&packet, header.sessionId);
    appendU16(&packet, header.seq);
    appendU16(&packet, header.ack);
    appendU16(&packet, header.command);
    appendU32(&packet, header.userId);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

} // namespace kestrune::server
