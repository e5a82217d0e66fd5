// A host of the library for tests: it records what its two callbacks receive, and can run a
// check from inside a callback (while the library is still handling the packet).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kestrune/kestrune.h"

class RecordingHost final : public CKestruneModule {
public:
    struct Data {
        bool null = false;
        std::vector<std::uint8_t> bytes;
        std::uint16_t length = 0;
        std::uint16_t code1 = 0;
        std::uint16_t code2 = 0;
    };

    void UDP_OnRecvData(unsigned char* block, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        Data d;
        d.null = block == nullptr;
        if (block) d.bytes.assign(block, block + length);
        d.length = length;
        d.code1 = code1;
        d.code2 = code2;
        data.push_back(d);
        if (insideCallback) insideCallback();
    }

    void UDP_OnLoginReply(unsigned short code) override {
        loginReplies.push_back(code);
        if (insideCallback) insideCallback();
    }

    // Convenience for the char* signature of the login.
    void login(const char* host, unsigned port, unsigned userId, const std::uint8_t key[8]) {
        char hostText[64] = {0};
        for (int i = 0; i < 63 && host[i]; ++i) hostText[i] = host[i];
        char keyBytes[8];
        for (int i = 0; i < 8; ++i) keyBytes[i] = static_cast<char>(key[i]);
        UDP_Login(hostText, port, userId, keyBytes);
    }

    std::vector<Data> data;
    std::vector<std::uint16_t> loginReplies;
    std::function<void()> insideCallback;
};
