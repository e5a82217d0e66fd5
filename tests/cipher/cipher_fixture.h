// The cipher state is process-wide: every cipher test starts from freshly built tables and the
// real allocator, and leaves no tables behind.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "cipher/cipher_allocator.h"
#include "cipher/payload_cipher.h"
#include "des_reference.h"

class FreshCipher : public ::testing::Test {
protected:
    void SetUp() override {
        freeCipher();
        setCipherAllocator(defaultCipherAllocator());
        ASSERT_EQ(initCipher(0), 0);
    }
    void TearDown() override {
        freeCipher();
        setCipherAllocator(defaultCipherAllocator());
    }

    static des_reference::Block encrypted(des_reference::Block block) {
        encryptBlock(block.data());
        return block;
    }
    static void setKey(const char* hex) { setCipherKey(des_reference::fromHex(hex).data()); }
};
