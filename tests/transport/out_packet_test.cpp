// The outgoing packet's bounded writers: what fits is written big-endian at the cursor, what does
// not fit leaves the packet untouched, and nothing ever lands outside the buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/packet.h"

using namespace kestrune; // the library's internals under test

namespace {

// A stray write shows up only when it stores something other than this value, so the numbers
// written over it, such as 0x0102 or 0x0A0B, contain no 0xAA byte.
constexpr std::uint8_t kFill = 0xAA;

// A packet whose every byte holds kFill, with the cursor placed by hand.
struct FilledPacket {
    // The fill runs after the packet is constructed and touches only its buffer. The cursor is
    // taken as given, even beyond the end: some cases pass 1030.
    explicit FilledPacket(std::size_t at) : packet(command::kData, 7) {
        std::memset(packet.buffer, kFill, sizeof packet.buffer);
        packet.cursor = at;
    }
    // True when no byte outside [from, to) differs from the fill.
    bool untouchedOutside(std::size_t from, std::size_t to) const {
        // The range is half-open, so from == to exempts nothing, and (0, 0) demands that the whole
        // buffer still holds the fill. With (1021, 1023), bytes 0 to 1020 and byte 1023 are
        // checked.
        for (std::size_t i = 0; i < kMaxDatagram; ++i)
            if ((i < from || i >= to) && packet.buffer[i] != kFill) return false;
        return true;
    }
    OutPacket packet;
};

TEST(OutPacket, StartsEmptyWithItsCommandAndNumber) {
    OutPacket packet(command::kLogin, 4242);
    EXPECT_EQ(packet.command, command::kLogin);
    EXPECT_EQ(packet.seq, 4242);
    EXPECT_EQ(packet.cursor, 0u);
    EXPECT_EQ(packet.bodyStart, 0u);
    EXPECT_EQ(packet.retryCount, 0);
    EXPECT_EQ(packet.expiry, 0);
    EXPECT_EQ(packet.freeBytes(), kMaxDatagram);
}

TEST(OutPacket, NumbersAreWrittenBigEndian) {
    OutPacket packet(command::kData, 1);
    packet.writeU16(0x1234);
    packet.writeU32(0x89ABCDEF);
    const std::uint8_t expected[] = {0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF};
    // Two plus four bytes without padding give six. A different size ends the test here, before
    // memcmp could compare bytes that were never written.
    ASSERT_EQ(packet.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(packet.data(), expected, sizeof expected), 0);
}

// In each row fits is true exactly when cursor + width <= 1024: 1020 + 4 fits, 1021 + 4 does not.
struct NumberWriteCase {
    const char* name;
    std::size_t cursor;
    int width; // 2 or 4
    bool fits;
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// its type. Without it a failing case would be shown as raw bytes.
void PrintTo(const NumberWriteCase& c, std::ostream* os) { *os << c.name; }

class NumberWriteBounds : public ::testing::TestWithParam<NumberWriteCase> {};

TEST_P(NumberWriteBounds, WritesExactlyWhenTheWidthIsFree) {
    const NumberWriteCase& c = GetParam();
    FilledPacket p(c.cursor);
    // The bytes of each value all differ, so looking at the first and the last one is enough to
    // tell big-endian from little-endian order.
    if (c.width == 2) p.packet.writeU16(0x0102);
    else p.packet.writeU32(0x01020304);
    if (c.fits) {
        EXPECT_EQ(p.packet.cursor, c.cursor + static_cast<std::size_t>(c.width));
        EXPECT_EQ(p.packet.buffer[c.cursor], 0x01);
        EXPECT_EQ(p.packet.buffer[c.cursor + static_cast<std::size_t>(c.width) - 1],
                  c.width == 2 ? 0x02 : 0x04);
        EXPECT_TRUE(p.untouchedOutside(c.cursor, c.cursor + static_cast<std::size_t>(c.width)));
    } else {
        // A write that stored part of its number before giving up would fail here: at cursor 1021,
        // three of the four bytes could still land inside the buffer.
        EXPECT_EQ(p.packet.cursor, c.cursor);
        EXPECT_TRUE(p.untouchedOutside(0, 0));
    }
}

// The lambda turns each name into part of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberWriteBounds,
    ::testing::Values(NumberWriteCase{"u16_at_0", 0, 2, true},
                      NumberWriteCase{"u16_fills_last_two_bytes", 1022, 2, true},
                      NumberWriteCase{"u16_one_byte_free", 1023, 2, false},
                      NumberWriteCase{"u16_full", 1024, 2, false},
                      NumberWriteCase{"u32_fills_last_four_bytes", 1020, 4, true},
                      NumberWriteCase{"u32_three_bytes_free", 1021, 4, false},
                      NumberWriteCase{"u32_full", 1024, 4, false},
                      // A cursor pushed past the end by a careless caller must not turn into
                      // a huge amount of free room.
                      NumberWriteCase{"u16_cursor_past_end", 1030, 2, false},
                      NumberWriteCase{"u32_cursor_past_end", 1030, 4, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(OutPacket, AShorterWriteStillGoesInAfterALongerOneWasSkipped) {
    FilledPacket p(1021);
    // Three bytes are free, so the four-byte write is skipped, and it must leave no failed state
    // behind: the next write takes bytes 1021 and 1022.
    p.packet.writeU32(0xDEADBEEF);
    EXPECT_EQ(p.packet.cursor, 1021u);
    p.packet.writeU16(0x0A0B);
    EXPECT_EQ(p.packet.cursor, 1023u);
    EXPECT_EQ(p.packet.buffer[1021], 0x0A);
    EXPECT_EQ(p.packet.buffer[1022], 0x0B);
    EXPECT_TRUE(p.untouchedOutside(1021, 1023));
}

struct BlockWriteCase {
    const char* name;
    std::size_t cursor;
    std::uint16_t n;
    bool fits; // exactly when cursor + 2 + n <= 1024
};

void PrintTo(const BlockWriteCase& c, std::ostream* os) { *os << c.name; }

class BlockWriteBounds : public ::testing::TestWithParam<BlockWriteCase> {};

TEST_P(BlockWriteBounds, WritesLengthAndBytesTogetherOrNothing) {
    const BlockWriteCase& c = GetParam();
    std::vector<std::uint8_t> block(c.n);
    // Neighbouring bytes differ, so a block copied one place off fails the comparison below.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 1);
    FilledPacket p(c.cursor);
    p.packet.writeBlock(block.data(), c.n);
    if (!c.fits) {
        EXPECT_EQ(p.packet.cursor, c.cursor);
        EXPECT_TRUE(p.untouchedOutside(0, 0)) << "not even the length may be written";
        return;
    }
    const std::size_t end = c.cursor + 2 + c.n;
    ASSERT_EQ(p.packet.cursor, end);
    // The length goes out big-endian too: 998 is 0x03E6, so 0x03 stands at the cursor and 0xE6
    // after it.
    EXPECT_EQ(p.packet.buffer[c.cursor], c.n >> 8);
    EXPECT_EQ(p.packet.buffer[c.cursor + 1], c.n & 0xFF);
    // An empty vector may return null from data(), and memcmp must not be given null even for zero
    // bytes.
    if (c.n > 0) {
        EXPECT_EQ(std::memcmp(p.packet.buffer + c.cursor + 2, block.data(), c.n), 0);
    }
    EXPECT_TRUE(p.untouchedOutside(c.cursor, end));
}

// The two length bytes count against the room: 24 + 2 + 998 is exactly 1024. In the last row 20 +
// 2 + 65535 is 65557, which would wrap to 21 in 16 bits and seem to fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockWriteBounds,
    ::testing::Values(BlockWriteCase{"largest_after_data_codes", 24, 998, true},
                      BlockWriteCase{"one_byte_too_many_after_data_codes", 24, 999, false},
                      BlockWriteCase{"whole_buffer", 0, 1022, true},
                      BlockWriteCase{"whole_buffer_plus_one", 0, 1023, false},
                      BlockWriteCase{"empty_block_in_the_body", 20, 0, true},
                      BlockWriteCase{"empty_block_in_the_last_two_bytes", 1022, 0, true},
                      BlockWriteCase{"empty_block_with_one_byte_free", 1023, 0, false},
                      BlockWriteCase{"largest_length_value", 20, 65535, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(OutPacket, ABlockWithoutBytesIsSkippedUnlessItIsEmpty) {
    FilledPacket missing(20);
    missing.packet.writeBlock(nullptr, 5);
    EXPECT_EQ(missing.packet.cursor, 20u);
    EXPECT_TRUE(missing.untouchedOutside(0, 0));

    FilledPacket empty(20);
    // A null pointer is fine when there is nothing to copy: the zero length is still written, and
    // the two zero bytes stand out against the fill.
    empty.packet.writeBlock(nullptr, 0);
    ASSERT_EQ(empty.packet.cursor, 22u);
    EXPECT_EQ(empty.packet.buffer[20], 0);
    EXPECT_EQ(empty.packet.buffer[21], 0);
}

TEST(OutPacket, HeaderIsTwentyBytesInFieldOrderAndTheBodyFollowsIt) {
    OutPacket packet(command::kData, 0x0506);
    // Version, reserved field and ack are not passed in: writeHeader supplies 1, 0 and 0 itself.
    packet.writeHeader(0x11223344, 0x0506, command::kData, 0xA1B2C3D4);
    const std::uint8_t expected[kHeaderSize] = {
        0x00, 0x01,             // version
        0x00, 0x00, 0x00, 0x00, // reserved
        0x11, 0x22, 0x33, 0x44, // session id
        0x05, 0x06,             // seq
        0x00, 0x00,             // ack
        0x00, 0x05,             // command
        0xA1, 0xB2, 0xC3, 0xD4, // user id
    };
    ASSERT_EQ(packet.size(), kHeaderSize);
    EXPECT_EQ(std::memcmp(packet.data(), expected, kHeaderSize), 0);
    EXPECT_EQ(packet.bodyStart, kHeaderSize);

    // Reading the header back shows that writer and parser agree. The byte table above is still
    // needed, since both could share the same wrong layout.
    const PacketHeader h = PacketHeader::parse(packet.data());
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(h.sessionId, 0x11223344u);
    EXPECT_EQ(h.seq, 0x0506);
    EXPECT_EQ(h.ack, 0);
    EXPECT_EQ(h.command, command::kData);
    EXPECT_EQ(h.userId, 0xA1B2C3D4u);
}

} // namespace
