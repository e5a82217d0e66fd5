// The dissector's replay of the client's receive window across a wrap of the server's numbers,
// frame by frame against the library's own window: after a run from 30000 through 65535, copies
// of that run are "copy" (acknowledged again), the server's 1 and 2 are "accepted", and numbers
// the run never had are "outside".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/server_datagram.h"
#include "transport/receive_window.h"
#include "wireshark/tshark.h"

using namespace kestrune; // the library's internals under test

namespace tools_test {
namespace {

constexpr std::uint32_t kSession = 0x05060708;

std::vector<std::uint8_t> serverPacket(std::uint16_t command, std::uint16_t seq,
                                       const std::vector<std::uint8_t>& body) {
    ServerDatagram d;
    d.sessionId = kSession;
    d.seq = seq;
    d.command = command;
    d.userId = 9;
    d.body = body;
    return d.bytes();
}

// The verdict the dissector is to give, from the library's window.
std::string verdict(ReceiveWindow& window, std::uint16_t seq) {
    if (seq == 0) return "unnumbered";
    if (window.accept(seq)) return "accepted";
    return window.receivedBefore(seq) ? "copy" : "outside";
}

TEST(DissectorWindow, FollowsTheLibraryAcrossTheWrapOfALowerHalfRun) {
    REQUIRE_TSHARK();
    ServerDatagram login;
    login.sessionId = kSession;
    login.seq = 500;
    login.command = 2;
    login.userId = 9;
    login.body = {0, 8, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};

    std::vector<std::uint16_t> numbers;
    for (std::uint32_t s = 30000; s <= 65535; ++s) numbers.push_back(static_cast<std::uint16_t>(s));
    // Replays from after the seed and numbers the run never had, before and after the server's
    // own 1 and 2.
    const std::vector<std::uint16_t> afterTheWrap = {30005, 65535, 1, 2, 30005, 150, 65535, 29999};
    numbers.insert(numbers.end(), afterTheWrap.begin(), afterTheWrap.end());

    TempCapture capture;
    {
        kestrune::tools::PcapWriter writer;
        std::string error;
        ASSERT_TRUE(writer.open(capture.path(), &error)) << error;
        const std::vector<std::uint8_t> loginBytes = login.bytes();
        ASSERT_TRUE(writer.write(kTestClient, kTestServer, loginBytes.data(), loginBytes.size()));
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            // The seed is the login reply; the run is keep-alive replies; what comes after the
            // wrap is data, as a server would resend it.
            const std::uint16_t command = i == 0 ? 2 : i + afterTheWrap.size() < numbers.size() ? 4 : 6;
            const std::vector<std::uint8_t> body =
                command == 2 ? std::vector<std::uint8_t>{1}
                             : command == 4 ? std::vector<std::uint8_t>{0, 0, 0, 1}
                                            : std::vector<std::uint8_t>{0, 1, 0, 2, 0, 1, 'x'};
            const std::vector<std::uint8_t> bytes = serverPacket(command, numbers[i], body);
            ASSERT_TRUE(writer.write(kTestServer, kTestClient, bytes.data(), bytes.size()));
        }
    }
    const Dissection d = dissect(capture.path(), {"kestrune.seq", "kestrune.window"},
                                 {"kestrune.port:" + std::to_string(kTestServer.port)});
    ASSERT_TRUE(d.ran) << d.failure;
    EXPECT_TRUE(d.luaErrors.empty()) << d.luaErrors.front();
    ASSERT_EQ(d.frames.size(), numbers.size() + 1);

    ReceiveWindow window;
    std::vector<std::string> expected, seen;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::string v = verdict(window, numbers[i]);
        const std::string& got = d.frames[i + 1].at("kestrune.window");
        if (i + afterTheWrap.size() >= numbers.size()) {
            expected.push_back(std::to_string(numbers[i]) + " " + v);
            seen.push_back(std::to_string(numbers[i]) + " " + got);
        } else if (got != v) {
            ADD_FAILURE() << "frame " << i + 2 << ", packet " << numbers[i] << ": " << got << ", the library: " << v;
            break;
        }
    }
    EXPECT_EQ(seen, expected);
    // What the library decides there, as the window's own tests state it.
    EXPECT_EQ(expected, (std::vector<std::string>{"30005 copy", "65535 copy", "1 accepted", "2 accepted",
                                                  "30005 copy", "150 outside", "65535 copy", "29999 outside"}));
}

} // namespace
} // namespace tools_test
