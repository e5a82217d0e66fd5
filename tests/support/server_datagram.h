// Builds datagrams as the server would send them, byte by byte and independently of the
// library's own writers, so that a fault in those writers cannot hide a fault in the readers.
#pragma once

#include <cstdint>
#include <vector>

#include "support/wire_header.h"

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
        wire::Header h;
        h.version = version;
        h.session = sessionId;
        h.seq = seq;
        h.ack = ack;
        h.command = command;
        h.user = userId;
        wire::appendHeader(out, h);
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
};
