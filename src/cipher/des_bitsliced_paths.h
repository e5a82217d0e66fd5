// The bitsliced forms of the cipher, each in a translation unit of its own built with its
// instruction set. A form not built for this target says so and is never called.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

namespace des {

struct BitslicedSchedule;
struct PackedSchedule;

void encryptBitslicedWords(std::uint8_t* bytes, std::size_t blocks, const BitslicedSchedule& ks);

bool bitslicedSse2Built();
void encryptBitslicedSse2(std::uint8_t* bytes, std::size_t blocks, const BitslicedSchedule& ks);

} // namespace des

} // namespace kestrune
