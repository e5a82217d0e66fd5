// The 20-byte header, read and written byte by byte by the tests' own code: the one reader that
// the tests, the fuzzers and the simulator share, kept apart from the library's PacketHeader so
// that a fault in the library's readers or writers cannot hide behind the same fault here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/protocol.h"

namespace wire {

inline std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Header {
    std::uint16_t version = 0;
    std::uint32_t reserved = 0;
    std::uint32_t session = 0;
    std::uint16_t seq = 0;
    std::uint16_t ack = 0;
    std::uint16_t command = 0;
    std::uint32_t user = 0;
};

// From at least kHeaderSize bytes: version, reserved, session id, seq, ack, command, user id,
// each big-endian.
inline Header readHeader(const std::uint8_t* p) {
    Header h;
    h.version = u16(p);
    h.reserved = u32(p + 2);
    h.session = u32(p + 6);
    h.seq = u16(p + 10);
    h.ack = u16(p + 12);
    h.command = u16(p + 14);
    h.user = u32(p + 16);
    return h;
}

inline void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

inline void appendU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    appendU16(out, static_cast<std::uint16_t>(v >> 16));
    appendU16(out, static_cast<std::uint16_t>(v));
}

inline void appendHeader(std::vector<std::uint8_t>& out, const Header& h) {
    appendU16(out, h.version);
    appendU32(out, h.reserved);
    appendU32(out, h.session);
    appendU16(out, h.seq);
    appendU16(out, h.ack);
    appendU16(out, h.command);
    appendU32(out, h.user);
}

} // namespace wire
