// Marks memory unreadable for AddressSanitizer while a scope lasts, so that a read of bytes that
// were never received is reported even though they lie inside the buffer. A no-op in builds
// without AddressSanitizer.
#pragma once

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRUNE_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(KESTRUNE_FUZZ_ASAN)
#define KESTRUNE_FUZZ_ASAN 1
#endif

#ifdef KESTRUNE_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace fuzz {

class PoisonScope {
public:
    // [start + from, start + size) becomes unreadable; the whole of [start, start + size) is
    // readable again afterwards. start must be 8-byte aligned for the bound to be exact.
    PoisonScope(const void* start, std::size_t from, std::size_t size) : start_(start), size_(size) {
#ifdef KESTRUNE_FUZZ_ASAN
        if (from < size)
            ASAN_POISON_MEMORY_REGION(static_cast<const char*>(start) + from, size - from);
#else
        (void)from;
#endif
    }
    ~PoisonScope() {
#ifdef KESTRUNE_FUZZ_ASAN
        ASAN_UNPOISON_MEMORY_REGION(start_, size_);
#endif
    }
    PoisonScope(const PoisonScope&) = delete;
    PoisonScope& operator=(const PoisonScope&) = delete;

private:
    [[maybe_unused]] const void* start_;
    [[maybe_unused]] std::size_t size_;
};

} // namespace fuzz
