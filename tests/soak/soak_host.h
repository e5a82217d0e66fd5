// The host of a soak run: checks every block the library delivers against the block of that
// index in the expected direction (the server's own data, or the echo of the client's), and
// counts deliveries once, twice and wrong.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "kestrune/kestrune.h"
#include "support/soak_content.h"

class SoakHost final : public CKestruneModule {
public:
    // tag: whose blocks come back (soak::kServerTag or soak::kClientTag); packets: how many.
    SoakHost(std::uint16_t tag, std::uint32_t packets) : delivered(packets, 0), tag_(tag) {}

    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        std::uint32_t index = 0;
        if (!soak::blockIndex(tag_, code1, code2, &index) || index >= delivered.size()) {
            ++wrong;
            return;
        }
        const soak::Block block = soak::block(tag_, index);
        soak::fillBlock(index, tag_, expected_, block.length);
        if (!data || length != block.length || std::memcmp(data, expected_, length) != 0) ++wrong;
        if (delivered[index]++) ++twice;
        else ++once;
    }
    void UDP_OnLoginReply(unsigned short code) override {
        ++loginReplies;
        lastLoginCode = code;
    }

    std::vector<std::uint8_t> delivered;
    std::uint64_t once = 0;
    std::uint64_t twice = 0;
    std::uint64_t wrong = 0;
    int loginReplies = 0;
    unsigned lastLoginCode = 0;

private:
    std::uint16_t tag_;
    std::uint8_t expected_[soak::kMaxServerBlock];
};
