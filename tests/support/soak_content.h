// What the data packets of a soak run carry, made from their index alone, so that each end can
// check a block it receives byte for byte without keeping a copy of everything that was sent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/protocol.h"

namespace soak {

using kestrune::kDataBodyHead;
using kestrune::kHeaderSize;
using kestrune::kMaxDataBlock;
using kestrune::kMaxDatagram;

struct Block {
    std::uint16_t code1 = 0;
    std::uint16_t code2 = 0;
    std::size_t length = 0;
};

constexpr std::size_t kMaxClientBlock = kMaxDataBlock; // the longest block the library sends
// The longest block a datagram holds: the header, two codes and a length, then the block.
constexpr std::size_t kMaxServerBlock = kMaxDatagram - kHeaderSize - kDataBodyHead;
constexpr std::uint16_t kClientTag = 0xc000;
constexpr std::uint16_t kServerTag = 0x5000;

// Client packet i and server packet j; the codes carry the index (up to 2^28), the lengths run
// through every size from empty to the largest.
inline Block clientBlock(std::uint32_t i) {
    return {static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(kClientTag | (i >> 16)),
            (i * 53u) % (kMaxClientBlock + 1)};
}
inline Block serverBlock(std::uint32_t j) {
    return {static_cast<std::uint16_t>(j), static_cast<std::uint16_t>(kServerTag | (j >> 16)),
            (j * 37u) % (kMaxServerBlock + 1)};
}

// Block i of a direction, by its tag.
inline Block block(std::uint16_t tag, std::uint32_t i) {
    return tag == kClientTag ? clientBlock(i) : serverBlock(i);
}

// The index that the codes of a block with this tag carry; false when they carry none.
inline bool blockIndex(std::uint16_t tag, std::uint16_t code1, std::uint16_t code2, std::uint32_t* index) {
    if ((code2 & 0xf000) != tag) return false;
    *index = static_cast<std::uint32_t>(code2 & 0x0fff) << 16 | code1;
    return true;
}

// The bytes of a block: a cheap generator seeded by the index and the direction.
inline void fillBlock(std::uint32_t index, std::uint16_t tag, std::uint8_t* out, std::size_t n) {
    std::uint32_t x = index * 2654435761u ^ tag;
    for (std::size_t k = 0; k < n; ++k) {
        x = x * 1103515245u + 12345u;
        out[k] = static_cast<std::uint8_t>(x >> 23);
    }
}

} // namespace soak
