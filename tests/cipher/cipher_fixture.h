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
        kestrune::freeCipher();
        kestrune::setCipherAllocator(kestrune::defaultCipherAllocator());
        ASSERT_EQ(kestrune::initCipher(0), 0);
    }
    void TearDown() override {
        kestrune::freeCipher();
        kestrune::setCipherAllocator(kestrune::defaultCipherAllocator());
    }

    static des_reference::Block encrypted(des_reference::Block block) {
        kestrune::encryptBlock(block.data());
        return block;
    }
    static void setKey(const char* hex) { kestrune::setCipherKey(des_reference::fromHex(hex).data()); }
};
