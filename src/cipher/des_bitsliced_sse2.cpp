// Built with SSE2 enabled (see CMakeLists.txt); called only when the processor has it. On 32-bit
// Windows a host may call in with the stack aligned to 4 bytes only: the entry realigns it, and
// the blocks themselves are read and written unaligned.
#include "cipher/des_bitsliced_paths.h"

#if defined(__SSE2__)
#include "cipher/des_lanes_sse2.h"

namespace kestrune::des {

bool bitslicedSse2Built() { return true; }

#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
void encryptBitslicedSse2(std::uint8_t* bytes, std::size_t blocks, const BitslicedSchedule& ks) {
    encryptBitsliced<Sse2Lanes>(bytes, blocks, ks);
}

} // namespace kestrune::des

#else

namespace kestrune::des {

bool bitslicedSse2Built() { return false; }
void encryptBitslicedSse2(std::uint8_t*, std::size_t, const BitslicedSchedule&) {}

} // namespace kestrune::des

#endif
