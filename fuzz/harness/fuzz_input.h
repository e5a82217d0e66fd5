// Reads a fuzzer's bytes as a stream of operands. Past the end every read gives zeros and an
// empty span, so a harness never needs to check how much input is left before it reads.
#pragma once

#include <cstddef>
#include <cstdint>

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    std::size_t remaining() const { return size_ - offset_; }

    std::uint8_t u8() { return offset_ < size_ ? data_[offset_++] : 0; }
    std::uint16_t u16() {
        const unsigned high = u8();
        return static_cast<std::uint16_t>(high << 8 | u8());
    }
    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }

    // Up to n bytes from the stream, in place; *taken says how many there were.
    const std::uint8_t* take(std::size_t n, std::size_t* taken) {
        const std::size_t count = n < remaining() ? n : remaining();
        const std::uint8_t* start = data_ + offset_;
        offset_ += count;
        *taken = count;
        return start;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};
