// The ways the payload cipher can encrypt a run of blocks, all giving the same bytes. The library
// chooses by the number of blocks and by what the processor has; tests force each one in turn.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

enum class CipherPath : std::uint8_t {
    automatic,      // the library's own choice
    table,          // one or two blocks at a time through the S-P table: the reference
    byteTable,      // the same through a table indexed by whole bytes, with fewer instructions
    bitslicedWords, // 64 blocks at a time in 64-bit words, any processor
    bitslicedSse2,  // 128 blocks at a time in SSE2 registers
    byteTableAsm,   // the byte table with each round written out for x86-64: fewer instructions still
};

// Built into this library and supported by this processor (automatic and table always are).
bool cipherPathAvailable(CipherPath path);

// For tests: every later encryption takes `path`, whatever the body size; automatic restores the
// library's choice. False, with nothing changed, when the path is not available.
bool forceCipherPath(CipherPath path);

// The path that a run of `blocks` blocks takes now.
CipherPath cipherPathFor(std::size_t blocks);

} // namespace kestrune
