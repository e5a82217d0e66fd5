// The incoming packet's bounded readers and the header parse: a short datagram reads as zeros,
// a block that claims more than arrived reads as null, and no read passes the received bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/server_datagram.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals under test

namespace {

// A datagram of a 20-byte header followed by the given body.
std::vector<std::uint8_t> withBody(std::vector<std::uint8_t> body) {
    ServerDatagram d;
    d.sessionId = 0x01020304;
    d.seq = 9;
    // The body was taken by value, so it can be moved on. Version, ack, command and user id keep
    // the defaults of ServerDatagram, which is enough for tests that look only at the body.
    d.body = std::move(body);
    return d.bytes();
}

TEST(InPacket, AssignPutsTheCursorAtTheBody) {
    const std::vector<std::uint8_t> bytes = withBody({1, 2, 3});
    InPacket packet;
    packet.assign(bytes.data(), bytes.size());
    // The length counts the header, 20 + 3 = 23, while remaining() counts from the cursor and so
    // gives only the 3 body bytes.
    EXPECT_EQ(packet.length, 23);
    EXPECT_EQ(packet.cursor, kHeaderSize);
    EXPECT_EQ(packet.remaining(), 3u);
    // The header is kept in the buffer too, so a position in the buffer equals the offset in the
    // datagram. The block tests rely on this when they expect buffer + 22.
    EXPECT_EQ(std::memcmp(packet.buffer, bytes.data(), bytes.size()), 0);
}

TEST(InPacket, AssignKeepsNoMoreThanADatagram) {
    std::vector<std::uint8_t> bytes(1500, 0x5A);
    InPacket packet;
    packet.assign(bytes.data(), bytes.size());
    EXPECT_EQ(packet.length, static_cast<std::int32_t>(kMaxDatagram));
    EXPECT_EQ(packet.remaining(), kMaxDatagram - kHeaderSize);
}

TEST(InPacket, NumbersAreReadBigEndian) {
    // Seven bytes for reads of 1, 2 and 4, back to back without alignment: the 16-bit number
    // starts at offset 21 and the 32-bit one at 23. The bytes all differ, so a swapped order would
    // show.
    const std::vector<std::uint8_t> bytes = withBody({0xFE, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF});
    InPacket packet;
    packet.assign(bytes.data(), bytes.size());
    EXPECT_EQ(packet.readU8(), 0xFE);
    EXPECT_EQ(packet.readU16(), 0x1234);
    EXPECT_EQ(packet.readU32(), 0x89ABCDEFu);
    EXPECT_EQ(packet.remaining(), 0u);
}

// One read on a body of a given length, after `skip` single bytes have been read.
struct ReadCase {
    // Also becomes the suffix of the test's name, so it must be unique within the suite and hold
    // only letters, digits and underscores.
    const char* name;
    std::size_t bodyLength;
    std::size_t skip;
    int width; // 1, 2 or 4
    // Whether the read succeeds. When true, skip + width must not exceed bodyLength, because the
    // test then takes the expected bytes from the body itself.
    bool reads;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadBounds : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadBounds, ReadsOnlyWhatRemainsAndOtherwiseGivesZero) {
    const ReadCase& c = GetParam();
    std::vector<std::uint8_t> body(c.bodyLength);
    // Neighbouring bytes differ, so a read from the wrong place is noticed. The cast wraps in long
    // bodies: at index 1002, 0x10 + 1002 = 0x3FA is stored as 0xFA.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(0x10 + i);
    const std::vector<std::uint8_t> bytes = withBody(body);
    InPacket packet;
    packet.assign(bytes.data(), bytes.size());
    for (std::size_t i = 0; i < c.skip; ++i) packet.readU8();
    const std::size_t before = packet.cursor;

    std::uint32_t value = 0;
    if (c.width == 1) value = packet.readU8();
    else if (c.width == 2) value = packet.readU16();
    else value = packet.readU32();

    if (c.reads) {
        std::uint32_t expected = 0;
        // Builds the big-endian value from the body, independently of the reader. For
        // u16_exactly_two_left the bytes at 2 and 3 are 0x12 and 0x13, giving 0x1213.
        for (int i = 0; i < c.width; ++i)
            expected = expected << 8 | body[c.skip + static_cast<std::size_t>(i)];
        EXPECT_EQ(value, expected);
        EXPECT_EQ(packet.cursor, before + static_cast<std::size_t>(c.width));
    } else {
        EXPECT_EQ(value, 0u);
        // A failed read consumes nothing: with one byte left, readU16 gives 0 and that byte can
        // still be read by readU8.
        EXPECT_EQ(packet.cursor, before);
    }
}

// The cases sit on both sides of each width's limit. A body of 1004 bytes with the 20-byte header
// fills a datagram of 1024 exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadBounds,
    ::testing::Values(ReadCase{"u8_header_only", 0, 0, 1, false},
                      ReadCase{"u16_header_only", 0, 0, 2, false},
                      ReadCase{"u32_header_only", 0, 0, 4, false},
                      ReadCase{"u8_last_byte", 3, 2, 1, true},
                      ReadCase{"u16_one_byte_left", 3, 2, 2, false},
                      ReadCase{"u16_exactly_two_left", 4, 2, 2, true},
                      ReadCase{"u32_three_left", 3, 0, 4, false},
                      ReadCase{"u32_exactly_four_left", 4, 0, 4, true},
                      ReadCase{"u16_at_the_end_of_a_full_datagram", 1004, 1002, 2, true},
                      ReadCase{"u8_past_a_full_datagram", 1004, 1004, 1, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(InPacket, HeaderOnlyDatagramGivesZerosAndAnEmptyBlockAtTheCursor) {
    const std::vector<std::uint8_t> bytes = withBody({});
    InPacket packet;
    packet.assign(bytes.data(), bytes.size());
    EXPECT_EQ(packet.readU8(), 0);
    EXPECT_EQ(packet.readU16(), 0);
    EXPECT_EQ(packet.readU32(), 0u);
    // 77 is a value no expected result has, so the check for 0 proves that readBlock wrote the
    // length.
    std::uint16_t n = 77;
    EXPECT_EQ(packet.readBlock(&n), packet.buffer + kHeaderSize);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(packet.cursor, kHeaderSize);
}

TEST(InPacket, BlockWithAnUnreadableLengthIsEmptyAtTheCursor) {
    const std::vector<std::uint8_t> bytes = withBody({0x00, 0x00, 0x07});
    InPacket packet;
    packet.assign(bytes.data(), bytes.size());
    // Moves the cursor from 20 to 22, leaving the single byte 0x07: too short for a 16-bit length,
    // so it must be neither used nor consumed.
    packet.readU16();
    std::uint16_t n = 77;
    EXPECT_EQ(packet.readBlock(&n), packet.buffer + 22);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(packet.cursor, 22u);
}

struct BlockReadCase {
    const char* name;
    // Needs at least two bytes, since the test reads the claimed length from the first two.
    std::vector<std::uint8_t> body; // starts with the 16-bit length
    bool whole;
};

void PrintTo(const BlockReadCase& c, std::ostream* os) { *os << c.name; }

class BlockRead : public ::testing::TestWithParam<BlockReadCase> {};

TEST_P(BlockRead, GivesAPositionInTheBufferOrNullPastTheLength) {
    const BlockReadCase& c = GetParam();
    const std::vector<std::uint8_t> bytes = withBody(c.body);
    InPacket packet;
    packet.assign(bytes.data(), bytes.size());
    std::uint16_t n = 77;
    std::uint8_t* block = packet.readBlock(&n);
    const std::uint16_t claimed = static_cast<std::uint16_t>(c.body[0] << 8 | c.body[1]);
    if (c.whole) {
        EXPECT_EQ(block, packet.buffer + 22) << "the block is not copied";
        EXPECT_EQ(n, claimed);
        // The cursor passes the length and the block: a claim of 3 ends at 25, a claim of 0 stays
        // at 22 with a non-null pointer.
        EXPECT_EQ(packet.cursor, 22u + claimed);
    } else {
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(n, 0);
        // Unlike a failed number read, a refused block has already consumed its two length bytes.
        EXPECT_EQ(packet.cursor, 22u) << "the cursor stays just past the length";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BlockRead,
    ::testing::Values(BlockReadCase{"exact", {0, 3, 'a', 'b', 'c'}, true},
                      BlockReadCase{"with_bytes_after_it", {0, 2, 'a', 'b', 'c'}, true},
                      BlockReadCase{"empty", {0, 0}, true},
                      BlockReadCase{"one_short", {0, 4, 'a', 'b', 'c'}, false},
                      BlockReadCase{"length_far_beyond_the_datagram", {0xFF, 0xFF, 'a'}, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(InPacket, BlockReaderCanWalkToTheEndOfAFullDatagram) {
    std::vector<std::uint8_t> body(kMaxDatagram - kHeaderSize, 0x33);
    body[0] = 0x03;
    body[1] = 0xEA; // 1002: the rest of the datagram
    const std::vector<std::uint8_t> bytes = withBody(body);
    InPacket packet;
    packet.assign(bytes.data(), bytes.size());
    std::uint16_t n = 0;
    EXPECT_EQ(packet.readBlock(&n), packet.buffer + 22);
    EXPECT_EQ(n, 1002);
    EXPECT_EQ(packet.cursor, kMaxDatagram);
    EXPECT_EQ(packet.readU8(), 0);
    // With nothing left, not even a length can be read, so the result is the empty block at the
    // cursor and not null, which is kept for a claim that is too long.
    EXPECT_EQ(packet.readBlock(&n), packet.buffer + kMaxDatagram);
    EXPECT_EQ(n, 0);
}

TEST(PacketHeader, ParseReadsEveryFieldAtItsOffset) {
    ServerDatagram d;
    d.version = 0x0102;
    d.sessionId = 0x03040506;
    d.seq = 0x0708;
    d.ack = 0x090A;
    d.command = 0x0B0C;
    d.userId = 0x0D0E0F10;
    std::vector<std::uint8_t> bytes = d.bytes();
    // The reserved field takes the four bytes from offset 2, so a change to its first byte lands
    // in the top byte of the number.
    bytes[2] = 0xA0; // reserved is read too, though nothing examines it
    const PacketHeader h = PacketHeader::parse(bytes.data());
    EXPECT_EQ(h.version, 0x0102);
    EXPECT_EQ(h.reserved, 0xA0000000u);
    EXPECT_EQ(h.sessionId, 0x03040506u);
    EXPECT_EQ(h.seq, 0x0708);
    EXPECT_EQ(h.ack, 0x090A);
    EXPECT_EQ(h.command, 0x0B0C);
    EXPECT_EQ(h.userId, 0x0D0E0F10u);
}

TEST(PacketHeader, FieldsBeyondTheReceivedBytesReadAsZero) {
    ServerDatagram d;
    d.sessionId = 0x03040506;
    d.seq = 0x0708;
    d.ack = 0x090A;
    d.command = 6;
    d.userId = 0x0D0E0F10;
    const std::vector<std::uint8_t> bytes = d.bytes();

    InPacket packet;
    // Bytes 0 to 12 arrive. The ack needs bytes 12 and 13, and its one received byte, 0x09, must
    // not leak into the result as a partial value.
    packet.assign(bytes.data(), 13); // seq inside, ack cut in half
    const PacketHeader h = packet.header();
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.sessionId, 0x03040506u);
    EXPECT_EQ(h.seq, 0x0708);
    EXPECT_EQ(h.ack, 0);
    EXPECT_EQ(h.command, 0);
    EXPECT_EQ(h.userId, 0u);

    // Never assigned, so it has no received bytes and its header reads as zeros.
    InPacket nothing;
    const PacketHeader empty = nothing.header();
    EXPECT_EQ(empty.version, 0);
    EXPECT_EQ(empty.sessionId, 0u);
}

// Every length a cut header can have: a field is read exactly when it ends at or before the
// cut, the one that ends right at it included.
TEST(PacketHeader, EachCutLengthReadsTheFieldsThatEndWithinIt) {
    ServerDatagram d;
    d.version = 0x0102;
    d.sessionId = 0x03040506;
    d.seq = 0x0708;
    d.ack = 0x090A;
    d.command = 0x0B0C;
    d.userId = 0x0D0E0F10;
    const std::vector<std::uint8_t> bytes = d.bytes();
    for (std::size_t cut = 0; cut < kHeaderSize; ++cut) {
        SCOPED_TRACE(cut);
        // The vector still holds all 20 bytes, so a parse that ignored the cut would return the
        // real non-zero fields and fail here.
        const PacketHeader h = PacketHeader::parse(bytes.data(), cut);
        EXPECT_EQ(h.version, cut >= 2 ? 0x0102 : 0);
        // Each limit is the field's offset plus its width: the session id starts at 6 and takes 4
        // bytes, so a cut of 9 gives 0 and a cut of 10 the whole number.
        EXPECT_EQ(h.sessionId, cut >= 10 ? 0x03040506u : 0u);
        EXPECT_EQ(h.seq, cut >= 12 ? 0x0708 : 0);
        EXPECT_EQ(h.ack, cut >= 14 ? 0x090A : 0);
        EXPECT_EQ(h.command, cut >= 16 ? 0x0B0C : 0);
        EXPECT_EQ(h.userId, 0u); // ends at 20, past every cut
    }
}

} // namespace
