// Builds datagrams as the server would send them, byte by byte and independently of the
// library's own writers, so that a fault in those writers cannot hide a fault in the readers.
#pragma once

#include <cstdint>
#include <vector>

struct ServerDatagram {
    std::uint16_t version = 1;
    std::uint32_t sessionId = 0;
    std::uint16_t seq = 0;
    std::uint16_t ack = 0;
    std::uint16_t command = 6;
    std::uint32_t userId = 0;
    std::vector<std::uint8_t> body;

    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> out;
        auto u16 = [&out](std::uint16_t v) {
            out.push_back(static_cast<std::uint8_t>(v >> 8));
            out.push_back(static_cast<std::uint8_t>(v));
        };
        auto u32 = [&u16](std::uint32_t v) {
            u16(static_cast<std::uint16_t>(v >> 16));
            u16(static_cast<std::uint16_t>(v));
        };
        u16(version);
        u32(0); // reserved
        u32(sessionId);
        u16(seq);
        u16(ack);
        u16(command);
        u32(userId);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};
