// The protocol's numbers, in one place: what the client library, the server library, the tools,
// the tests, the fuzzers and the simulator all name instead of writing the figures again.
// Includes nothing but <cstddef> and <cstdint>, so that every side of the protocol can take it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

// The longest datagram either side sends or takes, and the header every datagram starts with.
constexpr std::size_t kMaxDatagram = 1024;
constexpr std::size_t kHeaderSize = 20;

// A queued packet goes out again after this many calendar seconds without its acknowledgement,
// at most this many times; after the last it is given up.
constexpr std::int64_t kRetransmitSeconds = 10;
constexpr std::int32_t kMaxResends = 2;

// How many sequence numbers from the lowest one missing the receive window knows.
constexpr unsigned kReceiveWindowSize = 32;

// More than this many ms of the tick counter without an accepted server packet is silence.
constexpr std::uint32_t kSilenceLimitMs = 600000;

// The longest data block: its body (two codes and a length, two bytes each, then the block),
// zero-filled to whole 8-byte cipher blocks, still fits in one datagram after the header.
constexpr std::size_t kDataBodyHead = 6;
constexpr std::size_t kBodyCipherBlock = 8;
constexpr std::uint16_t kMaxDataBlock = static_cast<std::uint16_t>(
    (kMaxDatagram - kHeaderSize) / kBodyCipherBlock * kBodyCipherBlock - kDataBodyHead);
static_assert(kMaxDataBlock == 994, "a data block of at most 994 bytes");

// Client-to-server and server-to-client command codes (the same number means different things
// in the two directions).
namespace command {
// From the client.
constexpr std::uint16_t kAck = 1;
constexpr std::uint16_t kLogin = 2;
constexpr std::uint16_t kLogout = 3;
constexpr std::uint16_t kKeepAlive = 4;
constexpr std::uint16_t kData = 5;
// From the server.
constexpr std::uint16_t kLoginReply = 2;
constexpr std::uint16_t kKeepAliveReply = 4;
constexpr std::uint16_t kServerData = 6;
} // namespace command

} // namespace kestrune
