// The real library on 127.0.0.1: a host module talking to a TestServer, the manual clock driving
// both time bases, and every text channel captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/text_capture.h"
#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "support/test_server.h"

namespace e2e {

constexpr std::uint8_t kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};
constexpr std::uint32_t kUserId = 4242;

inline std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// The plain body of a data packet as the client builds it, zero-filled to whole blocks.
inline std::vector<std::uint8_t> expectedDataBody(std::uint16_t code1, std::uint16_t code2,
                                                  const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> body = dataBody(code1, code2, block);
    body.resize((body.size() + 7) / 8 * 8, 0);
    return body;
}

// Undoes the payload cipher with a standard DES (OpenSSL) where the build has one; without it,
// the test's expectation is encrypted instead, with the cipher the known-answer tests check.
std::vector<std::uint8_t> decryptBody(const std::vector<std::uint8_t>& body);
std::vector<std::uint8_t> encryptForComparison(const std::vector<std::uint8_t>& plain);

class LoopbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok());
        host = std::make_unique<RecordingHost>();
    }
    void TearDown() override { host.reset(); }

    void login(const char* address = "127.0.0.1") {
        host->login(address, server.port(), kUserId, kKey);
    }

    // Logs in and waits for the login datagram; returns its sequence number.
    std::uint16_t loginSeen() {
        const std::size_t before = server.received().size();
        login();
        EXPECT_TRUE(server.waitForDatagrams(before + 1));
        return lastHeader().seq;
    }

    // Logs in and has the server accept it: a login reply that acknowledges the login packet.
    std::uint16_t loggedIn(std::uint16_t serverSeq = 100) {
        const std::uint16_t loginSeq = loginSeen();
        const std::size_t before = server.received().size();
        server.sendLoginReply(serverSeq, loginSeq, 1);
        EXPECT_TRUE(server.waitForDatagrams(before + 1)); // the acknowledgement of the reply
        return loginSeq;
    }

    void send(const std::vector<std::uint8_t>& block, std::uint16_t code1 = 11,
              std::uint16_t code2 = 22) {
        std::vector<std::uint8_t> copy = block;
        host->UDP_SendDataToServer(copy.empty() ? nullptr : copy.data(),
                                   static_cast<unsigned short>(copy.size()), code1, code2);
    }

    kestrune::PacketHeader lastHeader() const { return TestServer::headerOf(server.received().back()); }

    // Feeds a server datagram to the client and pumps until the host's callbacks or the client's
    // answers have had their chance.
    void deliver(const std::vector<std::uint8_t>& datagram) {
        server.sendRaw(datagram);
        server.settle();
    }

    ManualClock clock{0x00100000u, 1'800'000'000};
    TextCapture out{TextCapture::Channel::TransportLine};
    TextCapture err{TextCapture::Channel::ErrorLine};
    TextCapture debug{TextCapture::Channel::DebuggerText};
    TestServer server;
    std::unique_ptr<RecordingHost> host;
};

} // namespace e2e
