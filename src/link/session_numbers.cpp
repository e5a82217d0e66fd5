#include "link/session_numbers.h"

#include "platform/platform.h"

namespace kestrune {


namespace {

std::uint64_t mix64(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15u;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
    return x ^ (x >> 31);
}

// Only when the system's generator fails: the clock alone would let anyone who knows roughly
// when the client started compute the numbers, so the caller's address (which varies with the
// heap's layout) and a counter of draws go into the mix as well.
std::uint64_t fallbackDraw(const void* salt) {
    static std::uint64_t draws = 0;
    std::uint64_t x = mix64(static_cast<std::uint64_t>(platform::calendarSeconds()));
    x = mix64(x ^ platform::tickCount());
    x = mix64(x ^ reinterpret_cast<std::uintptr_t>(salt));
    x = mix64(x ^ reinterpret_cast<std::uintptr_t>(&draws));
    return mix64(x ^ ++draws);
}

} // namespace

std::uint64_t drawSessionNumbers(const void* salt) {
    // From the system's cryptographic generator, not rand(): the generator is seeded with the
    // second the link was made, so its draws could be computed by anyone who can guess that
    // second, and with them a forged reply accepted.
    std::uint64_t draw = 0;
    if (!platform::systemRandom(&draw, sizeof draw)) draw = fallbackDraw(salt);
    return draw;
}

} // namespace kestrune
