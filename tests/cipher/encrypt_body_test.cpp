// encryptBody: zero fill to whole blocks from the body start, each block encrypted on its own,
// nothing outside the filled body touched, and refusal (packet unchanged) where it cannot encrypt.
#include "cipher_fixture.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cipher/des_rounds.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals under test

namespace {

using des_reference::Block;

constexpr std::uint8_t kUntouched = 0xA5;

// A data packet as the builders leave it: header bytes at 0..19, the body after them, and a
// marker in every byte beyond the cursor.
struct BodyPacket {
    explicit BodyPacket(std::size_t bodyLength) : packet(command::kData, 7) {
        std::memset(packet.buffer, kUntouched, sizeof packet.buffer);
        for (std::size_t i = 0; i < kHeaderSize; ++i) {
            packet.buffer[i] = static_cast<std::uint8_t>(0x10 + i);
        }
        packet.bodyStart = kHeaderSize;
        for (std::size_t i = 0; i < bodyLength; ++i) {
            packet.buffer[kHeaderSize + i] = static_cast<std::uint8_t>(3 * i + 1);
        }
        packet.cursor = kHeaderSize + bodyLength;
    }
    std::vector<std::uint8_t> bytes() const {
        return std::vector<std::uint8_t>(packet.buffer, packet.buffer + sizeof packet.buffer);
    }
    OutPacket packet;
};

class EncryptBodyTest : public FreshCipher {
protected:
    void SetUp() override {
        FreshCipher::SetUp();
        setKey("3095FB64BB06F3E1");
    }
};

struct FillCase {
    std::size_t bodyLength;
    std::size_t filledLength;
};

const FillCase kFillCases[] = {
    {0, 0}, {1, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}, {100, 104}, {999, 1000},
};

TEST_F(EncryptBodyTest, FillsToWholeBlocksAndEncryptsEachBlockAlone) {
    for (const FillCase& fill : kFillCases) {
        SCOPED_TRACE(fill.bodyLength);
        BodyPacket body(fill.bodyLength);
        const std::vector<std::uint8_t> before = body.bytes();

        // What the body must become: the plaintext, zeros up to the block boundary, and every
        // block encrypted by itself (no chaining).
        std::vector<std::uint8_t> expected(before.begin() + kHeaderSize,
                                           before.begin() + kHeaderSize + fill.bodyLength);
        expected.resize(fill.filledLength, 0);
        for (std::size_t p = 0; p < expected.size(); p += 8) {
            encryptBlock(&expected[p]);
        }

        ASSERT_TRUE(encryptBody(body.packet));
        EXPECT_EQ(body.packet.cursor, kHeaderSize + fill.filledLength);
        EXPECT_EQ(body.packet.bodyStart, kHeaderSize);
        const std::vector<std::uint8_t> after = body.bytes();
        EXPECT_TRUE(std::equal(after.begin(), after.begin() + kHeaderSize, before.begin()))
            << "header changed";
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), after.begin() + kHeaderSize))
            << "body is not the block-by-block encryption of the zero-filled plaintext";
        EXPECT_TRUE(std::equal(after.begin() + kHeaderSize + fill.filledLength, after.end(),
                               before.begin() + kHeaderSize + fill.filledLength))
            << "a byte after the filled body changed";
    }
}

TEST_F(EncryptBodyTest, EqualPlaintextBlocksGiveEqualCiphertextBlocks) {
    BodyPacket body(24);
    std::memset(body.packet.buffer + kHeaderSize, 0x42, 24);
    ASSERT_TRUE(encryptBody(body.packet));
    const std::uint8_t* first = body.packet.buffer + kHeaderSize;
    EXPECT_EQ(0, std::memcmp(first, first + 8, 8));
    EXPECT_EQ(0, std::memcmp(first, first + 16, 8));
    EXPECT_NE(first[0], 0x42); // and it is encrypted at all
}

// The writers admit bodies up to 1004 bytes, but only 1000 can be filled inside the buffer.
struct RoomCase {
    std::size_t bodyLength;
    bool fits;
};

const RoomCase kRoomCases[] = {
    {993, true}, {1000, true}, {1001, false}, {1002, false}, {1003, false}, {1004, false},
};

TEST_F(EncryptBodyTest, RefusesABodyWhoseFillWouldPassTheBufferEnd) {
    for (const RoomCase& room : kRoomCases) {
        SCOPED_TRACE(room.bodyLength);
        BodyPacket body(room.bodyLength);
        const std::vector<std::uint8_t> before = body.bytes();

        EXPECT_EQ(encryptBody(body.packet), room.fits);
        if (room.fits) {
            EXPECT_EQ(body.packet.cursor, kMaxDatagram - 4);
        } else {
            EXPECT_EQ(body.packet.cursor, kHeaderSize + room.bodyLength);
            EXPECT_EQ(body.bytes(), before) << "a refused packet must stay as it was";
        }
    }
}

// Without tables nothing may leave in clear: a body is refused, so the sender can drop the
// packet; an empty body has nothing to hide and passes.
TEST_F(EncryptBodyTest, WithoutTablesRefusesABodyButPassesAnEmptyOne) {
    freeCipher();

    BodyPacket body(17);
    const std::vector<std::uint8_t> before = body.bytes();
    EXPECT_FALSE(encryptBody(body.packet));
    EXPECT_EQ(body.packet.cursor, kHeaderSize + 17);
    EXPECT_EQ(body.bytes(), before);

    BodyPacket empty(0);
    EXPECT_TRUE(encryptBody(empty.packet));
    EXPECT_EQ(empty.packet.cursor, kHeaderSize);
}

} // namespace

namespace {

// The round keys packed for the rounds are key material like the schedule itself: the copy on
// the stack of every encryption is wiped when it goes, as the key schedule's working copies are.
TEST_F(FreshCipher, PackedRoundKeysAreWipedWhenTheyGo) {
    setKey("133457799BBCDFF1");
    alignas(des::PackedSchedule) unsigned char storage[sizeof(des::PackedSchedule)];
    auto* packed = new (storage) des::PackedSchedule(des::packSchedule(payloadCipher().keySchedule));
    // Read as the memory it is, not as the object: after the destructor the compiler may take
    // the bytes for uninitialised.
    const volatile unsigned char* bytes = storage;
    auto zeros = [&] { return std::count(bytes, bytes + sizeof storage, 0); };
    ASSERT_NE(zeros(), static_cast<long>(sizeof storage));
    packed->~PackedSchedule();
    EXPECT_EQ(zeros(), static_cast<long>(sizeof storage));
}

} // namespace
