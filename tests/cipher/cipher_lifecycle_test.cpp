// initCipher and freeCipher: tables built once, released once, allocation failures leaving
// nothing held, and the cipher doing nothing (and touching nothing) without its tables.
#include "cipher_fixture.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

using namespace kestrune; // the library's internals under test

namespace {

using des_reference::Block;
using des_reference::fromHex;

using CipherLifecycleTest = FreshCipher;

TEST_F(CipherLifecycleTest, SecondInitChangesNeitherTablesNorKeySchedule) {
    setKey("133457799BBCDFF1");
    PayloadCipher& cipher = payloadCipher();
    auto* const spTable = cipher.spTable;
    auto* const keySchedule = cipher.keySchedule;
    std::uint32_t spBefore[8][64];
    std::uint8_t scheduleBefore[16][8];
    std::memcpy(spBefore, spTable, sizeof spBefore);
    std::memcpy(scheduleBefore, keySchedule, sizeof scheduleBefore);

    EXPECT_EQ(initCipher(5), 0);
    EXPECT_EQ(cipher.cipherMode, 0) << "the mode is recorded only when the tables are made";
    EXPECT_EQ(cipher.spTable, spTable);
    EXPECT_EQ(cipher.keySchedule, keySchedule);
    EXPECT_EQ(0, std::memcmp(spBefore, cipher.spTable, sizeof spBefore));
    EXPECT_EQ(0, std::memcmp(scheduleBefore, cipher.keySchedule, sizeof scheduleBefore));
}

TEST_F(CipherLifecycleTest, FreeTwiceIsHarmlessAndInitAfterFreeWorksAgain) {
    setKey("133457799BBCDFF1");
    const Block plaintext = fromHex("0123456789ABCDEF");
    const Block ciphertext = encrypted(plaintext);

    freeCipher();
    EXPECT_FALSE(cipherReady());
    EXPECT_EQ(payloadCipher().spTable, nullptr);
    EXPECT_EQ(payloadCipher().keySchedule, nullptr);
    freeCipher();
    EXPECT_FALSE(cipherReady());

    ASSERT_EQ(initCipher(0), 0);
    EXPECT_TRUE(cipherReady());
    setKey("133457799BBCDFF1");
    EXPECT_EQ(encrypted(plaintext), ciphertext);
}

// Before any key the schedule is cleared, which is the schedule of the all-zero key: what is
// encrypted then is deterministic, also after the tables were released and made again.
TEST_F(CipherLifecycleTest, EncryptionBeforeAnyKeyIsUnderTheClearedSchedule) {
    const Block plaintext = fromHex("F6038005B2A97BA8");
    const Block beforeAnyKey = encrypted(plaintext);

    setKey("B9167178620A14EE");
    freeCipher();
    ASSERT_EQ(initCipher(0), 0);
    EXPECT_EQ(encrypted(plaintext), beforeAnyKey) << "an earlier key lingers";

    setKey("0000000000000000");
    EXPECT_EQ(encrypted(plaintext), beforeAnyKey);
}

TEST_F(CipherLifecycleTest, WithoutTablesKeyAndBlockDoNothing) {
    freeCipher();
    setKey("133457799BBCDFF1");
    const Block plaintext = fromHex("0123456789ABCDEF");
    EXPECT_EQ(encrypted(plaintext), plaintext);
    EXPECT_FALSE(cipherReady());
}

// An allocator that fails one chosen allocation and keeps count of what is still held.
struct FailingAllocator {
    static int failAt; // 1 = the first allocation fails
    static int calls;
    static int held;
    static std::vector<std::size_t> sizes;

    static void* allocate(std::size_t bytes) {
        sizes.push_back(bytes);
        if (++calls == failAt) {
            return nullptr;
        }
        ++held;
        return std::malloc(bytes);
    }
    static void release(void* memory) {
        --held;
        std::free(memory);
    }
    static void install(int failingCall) {
        failAt = failingCall;
        calls = 0;
        held = 0;
        sizes.clear();
        setCipherAllocator({allocate, release});
    }
};
int FailingAllocator::failAt = 0;
int FailingAllocator::calls = 0;
int FailingAllocator::held = 0;
std::vector<std::size_t> FailingAllocator::sizes;

struct AllocationCase {
    int failingCall;
    std::vector<std::size_t> requested;
};

TEST_F(CipherLifecycleTest, AllocationFailureReturnsMinusOneAndHoldsNothing) {
    const AllocationCase cases[] = {
        {1, {2048}},      // the S-P table
        {2, {2048, 128}}, // the key schedule, after the S-P table was made
    };
    for (const AllocationCase& failure : cases) {
        SCOPED_TRACE(failure.failingCall);
        freeCipher();
        FailingAllocator::install(failure.failingCall);

        EXPECT_EQ(initCipher(0), -1);
        EXPECT_EQ(FailingAllocator::sizes, failure.requested);
        EXPECT_EQ(FailingAllocator::held, 0) << "memory kept after a failed initCipher";
        EXPECT_FALSE(cipherReady());
        EXPECT_EQ(payloadCipher().spTable, nullptr);
        EXPECT_EQ(payloadCipher().keySchedule, nullptr);

        freeCipher(); // nothing to release
        EXPECT_EQ(FailingAllocator::held, 0);

        // A later initCipher starts afresh.
        FailingAllocator::install(0);
        ASSERT_EQ(initCipher(0), 0);
        EXPECT_EQ(FailingAllocator::held, 2);
        setKey("133457799BBCDFF1");
        EXPECT_EQ(encrypted(fromHex("0123456789ABCDEF")), fromHex("0C465F038E5907DC"));
        freeCipher();
        EXPECT_EQ(FailingAllocator::held, 0);
    }
}

// Tables stay with the allocator that made them, even when another is installed meanwhile.
TEST_F(CipherLifecycleTest, TablesAreReleasedByTheAllocatorThatMadeThem) {
    freeCipher();
    FailingAllocator::install(0);
    ASSERT_EQ(initCipher(0), 0);
    setCipherAllocator(defaultCipherAllocator());
    freeCipher();
    EXPECT_EQ(FailingAllocator::held, 0);
}

// What the allocator gets back, looked at before it is freed: the key schedule holds the round
// keys of the last login's key, and it must leave no trace of them in memory the process reuses.
struct InspectingAllocator {
    struct Released {
        std::size_t bytes;
        bool allZero;
    };
    static std::vector<Released> released;
    static std::vector<std::pair<void*, std::size_t>> live;

    static void* allocate(std::size_t bytes) {
        void* memory = std::malloc(bytes);
        live.emplace_back(memory, bytes);
        return memory;
    }
    static void release(void* memory) {
        for (auto it = live.begin(); it != live.end(); ++it) {
            if (it->first != memory) continue;
            const auto* bytes = static_cast<const std::uint8_t*>(memory);
            bool zero = true;
            for (std::size_t i = 0; i < it->second; ++i) zero = zero && bytes[i] == 0;
            released.push_back({it->second, zero});
            live.erase(it);
            break;
        }
        std::free(memory);
    }
};
std::vector<InspectingAllocator::Released> InspectingAllocator::released;
std::vector<std::pair<void*, std::size_t>> InspectingAllocator::live;

TEST_F(CipherLifecycleTest, FreeWipesTheKeyScheduleBeforeReleasingIt) {
    const char* const keys[] = {"133457799BBCDFF1", "FFFFFFFFFFFFFFFF", "0E329232EA6D0D73"};
    for (const char* key : keys) {
        SCOPED_TRACE(key);
        freeCipher();
        InspectingAllocator::released.clear();
        setCipherAllocator({InspectingAllocator::allocate, InspectingAllocator::release});
        ASSERT_EQ(initCipher(0), 0);
        setKey(key);
        freeCipher();
        setCipherAllocator(defaultCipherAllocator());

        ASSERT_EQ(InspectingAllocator::released.size(), 2u);
        int schedules = 0;
        for (const InspectingAllocator::Released& block : InspectingAllocator::released) {
            if (block.bytes != 128) continue;
            ++schedules;
            EXPECT_TRUE(block.allZero) << "round keys left in freed memory";
        }
        EXPECT_EQ(schedules, 1);
        EXPECT_TRUE(InspectingAllocator::live.empty());
        ASSERT_EQ(initCipher(0), 0); // for the fixture's TearDown
    }
}

} // namespace
