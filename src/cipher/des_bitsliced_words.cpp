#include "cipher/des_bitsliced_paths.h"
#include "cipher/des_lanes_words.h"

namespace kestrune {

namespace des {

void encryptBitslicedWords(std::uint8_t* bytes, std::size_t blocks, const BitslicedSchedule& ks) {
    encryptBitsliced<WordLanes>(bytes, blocks, ks);
}

} // namespace des

} // namespace kestrune
