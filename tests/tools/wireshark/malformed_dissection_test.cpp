// What the dissector does with datagrams that are not what they should be: malformed ones are
// flagged as such, bodies that a wrong key or a cut made unreadable are flagged as expert info,
// and none of it raises an error of the dissector.
#include <gtest/gtest.h>

#include <cstring>

#include "cipher/payload_cipher.h"
#include "support/server_datagram.h"
#include "wireshark/tshark.h"

using namespace kestrune; // the library's internals under test

namespace tools_test {
namespace {

constexpr std::uint32_t kSession = 0x01020304;
const std::vector<std::uint8_t> kLoginKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
const std::vector<std::uint8_t> kOtherKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Puts a 20-byte header before body. Session and user are the same for each datagram built here,
// so the dissector can tie them to one login; only the version, sequence number, command and body
// vary.
std::vector<std::uint8_t> datagram(std::uint16_t command, std::uint16_t seq,
                                   const std::vector<std::uint8_t>& body, std::uint16_t version = 1) {
    ServerDatagram d;
    d.version = version;
    d.sessionId = kSession;
    d.seq = seq;
    d.command = command;
    d.userId = 77;
    d.body = body;
    return d.bytes();
}

// The body is 2 + 8 + 10 = 20 bytes, so with the header the whole datagram has 40. The cut login
// further down relies on that size.
std::vector<std::uint8_t> loginDatagram(const std::vector<std::uint8_t>& key) {
    std::vector<std::uint8_t> body = {0, 8};
    body.insert(body.end(), key.begin(), key.end());
    for (const std::uint8_t b : {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}) body.push_back(b);
    return datagram(2, 100, body);
}

// A data body (codes 5 and 6, the block "abc") encrypted under key as the library sends it.
std::vector<std::uint8_t> encryptedDataBody(const std::vector<std::uint8_t>& key) {
    // The codes, the length 3 and "abc" take 9 bytes; seven zeros fill them up to 16, since the
    // cipher takes whole blocks of 8.
    std::vector<std::uint8_t> body = {0, 5, 0, 6, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0, 0};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns one.
    EXPECT_EQ(initCipher(0), 0);
    // The cipher calls take no handle, so the key is state they share: it must be set after
    // initCipher and before the first block. No length is passed either, so key must hold all 8
    // bytes.
    setCipherKey(key.data());
    // Encrypts in place, 8 bytes a step. A body whose size is not a multiple of 8 would make the
    // last step run past its end.
    for (std::size_t i = 0; i < body.size(); i += 8) encryptBlock(body.data() + i);
    freeCipher();
    return body;
}

struct Sent {
    bool fromClient;
    std::vector<std::uint8_t> bytes;
    bool fromStranger = false; // another server's endpoint, to the client
};

const kestrune::tools::Ipv4Endpoint kStranger{{10, 1, 2, 201}, 7000};

// A failed ASSERT leaves only this function, and the calling test goes on to dissect whatever was
// written. The writer is local, so it is destroyed before the caller reads the file.
void writeCapture(const std::string& path, const std::vector<Sent>& datagrams) {
    kestrune::tools::PcapWriter writer;
    std::string error;
    ASSERT_TRUE(writer.open(path, &error)) << error;
    for (const Sent& s : datagrams) {
        const kestrune::tools::Ipv4Endpoint& server = s.fromStranger ? kStranger : kTestServer;
        ASSERT_TRUE(writer.write(s.fromClient ? kTestClient : server, s.fromClient ? server : kTestClient,
                                 s.bytes.data(), s.bytes.size()));
    }
}

// The tests do not list _ws.expert.message among their fields, so this relies on dissect adding it
// to each frame.
bool mentions(const Frame& frame, const std::string& text) {
    return frame.at("_ws.expert.message").find(text) != std::string::npos;
}

TEST(DissectorOnBadDatagrams, EachMalformedDatagramIsFlaggedWithoutADissectorError) {
    REQUIRE_TSHARK();
    // 20 + 1005 = 1025 bytes, one more than the 1024 allowed; the next one makes 20 + 1480 = 1500.
    std::vector<std::uint8_t> long1025 = datagram(6, 5, std::vector<std::uint8_t>(1005, 0x41));
    std::vector<std::uint8_t> long1500 = datagram(5, 6, std::vector<std::uint8_t>(1480, 0x42));
    // (An empty datagram never reaches a dissector: UDP hands on no empty payload.)
    const std::vector<Sent> bad = {
        {true, {0x00}},
        {false, std::vector<std::uint8_t>(19, 0x01)},
        {true, long1025},
        {false, long1500},
        {true, datagram(5, 7, std::vector<std::uint8_t>(8, 0), 0)},
        {false, datagram(6, 8, {0, 1, 0, 2, 0, 0}, 2)},
        {false, datagram(6, 9, {}, 0xffff)},
    };
    // Once on the port preference alone, once found by the heuristic from a good login on.
    for (const bool byPort : {true, false}) {
        SCOPED_TRACE(byPort ? "port preference" : "heuristic");
        std::vector<Sent> all;
        // Without the port preference the dissector needs a well-formed login to recognise the
        // conversation, so it must come before the malformed datagrams.
        if (!byPort) all.push_back({true, loginDatagram(kLoginKey)});
        all.insert(all.end(), bad.begin(), bad.end());
        TempCapture capture;
        writeCapture(capture.path(), all);
        const std::vector<std::string> prefs =
            byPort ? std::vector<std::string>{"kestrune.port:" + std::to_string(kTestServer.port)}
                   : std::vector<std::string>{};
        const Dissection d = dissect(capture.path(), {"frame.number", "kestrune.malformed"}, prefs);
        ASSERT_TRUE(d.ran) << d.failure;
        EXPECT_TRUE(d.luaErrors.empty()) << d.luaErrors.front();
        ASSERT_EQ(d.frames.size(), all.size());
        // Skips the login of the heuristic run, so that first + k is entry k of bad in both runs:
        // first + 2 is the 1025-byte datagram, first + 5 the one with version 2.
        const std::size_t first = byPort ? 0 : 1;
        if (!byPort) {
            // The good login must stay unflagged, or the checks below would also pass for a
            // dissector that flags everything.
            EXPECT_EQ(d.frames[0].at("kestrune.malformed"), "");
        }
        for (std::size_t i = first; i < all.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1) + ", " + std::to_string(all[i].bytes.size()) + " bytes");
            EXPECT_NE(d.frames[i].at("kestrune.malformed"), "");
        }
        EXPECT_NE(d.frames[first].at("kestrune.malformed").find("shorter than the 20-byte header"), std::string::npos);
        EXPECT_NE(d.frames[first + 2].at("kestrune.malformed").find("longer than 1024"), std::string::npos);
        EXPECT_NE(d.frames[first + 5].at("kestrune.malformed").find("Version 2"), std::string::npos);
    }
}

TEST(DissectorOnBadDatagrams, WrongKeysCutBodiesAndMissingKeysAreExpertInfo) {
    REQUIRE_TSHARK();
    const std::vector<std::uint8_t> right = encryptedDataBody(kLoginKey);
    const std::vector<std::uint8_t> wrong = encryptedDataBody(kOtherKey);
    // 13 of the 16 bytes: one whole cipher block and 5 bytes of the next.
    std::vector<std::uint8_t> cut(right.begin(), right.begin() + 13);
    std::vector<std::uint8_t> cutLogin = loginDatagram(kLoginKey);
    // 30 bytes less the 20-byte header leave the "Login body of 10 bytes" expected below.
    cutLogin.resize(30);
    TempCapture capture;
    // The order matters: the full login must come first, as its key decrypts the data after it,
    // and the checks below address frames by position. In the fifth datagram the length field says
    // 9 while only 2 bytes follow.
    writeCapture(capture.path(), {{true, loginDatagram(kLoginKey)},
                                  {true, datagram(5, 101, right)},
                                  {true, datagram(5, 102, wrong)},
                                  {true, datagram(5, 103, cut)},
                                  {false, datagram(6, 50, {0, 1, 0, 2, 0, 9, 1, 2})},
                                  {false, datagram(7, 51, {})},
                                  {true, cutLogin},
                                  {false, datagram(2, 60, {0}), true}});
    const Dissection d = dissect(capture.path(), {"kestrune.data.block", "kestrune.data.key_source",
                                                  "kestrune.command_name", "kestrune.dropped",
                                                  "kestrune.window"});
    ASSERT_TRUE(d.ran) << d.failure;
    EXPECT_TRUE(d.luaErrors.empty()) << d.luaErrors.front();
    ASSERT_EQ(d.frames.size(), 8u);
    EXPECT_EQ(d.frames[1].at("kestrune.data.block"), "616263");
    // Frame numbers start at 1 and the vector at 0, so frame 1 is d.frames[0].
    EXPECT_EQ(d.frames[1].at("kestrune.data.key_source"), "from the login in frame 1");
    EXPECT_FALSE(mentions(d.frames[1], "wrong key"));
    // This body was encrypted under kOtherKey, but the login in the capture carries kLoginKey.
    EXPECT_TRUE(mentions(d.frames[2], "wrong key")) << d.frames[2].at("_ws.expert.message");
    EXPECT_TRUE(mentions(d.frames[3], "not whole 8-byte cipher blocks"));
    EXPECT_TRUE(mentions(d.frames[4], "the client delivers a null block"));
    EXPECT_EQ(d.frames[5].at("kestrune.command_name"), "unknown command 7");
    EXPECT_TRUE(mentions(d.frames[5], "not a server command"));
    EXPECT_TRUE(mentions(d.frames[6], "Login body of 10 bytes"));
    // A login reply from a server the client never wrote to: dropped before the window.
    EXPECT_NE(d.frames[7].at("kestrune.dropped").find("another sender"), std::string::npos);
    EXPECT_EQ(d.frames[7].at("kestrune.window"), "");
    EXPECT_EQ(d.frames[4].at("kestrune.dropped"), "");

    // Without the login in the capture: no key, unless the preference gives one.
    TempCapture dataOnly;
    writeCapture(dataOnly.path(), {{true, datagram(5, 101, right)}});
    const Dissection noKey = dissect(dataOnly.path(), {"kestrune.data.block"});
    ASSERT_TRUE(noKey.ran) << noKey.failure;
    ASSERT_EQ(noKey.frames.size(), 1u);
    EXPECT_EQ(noKey.frames[0].at("kestrune.data.block"), "");
    EXPECT_TRUE(mentions(noKey.frames[0], "no key preference"));
    // The preference is kLoginKey written in hex, so the same datagram now decrypts without a
    // login.
    const Dissection withKey =
        dissect(dataOnly.path(), {"kestrune.data.block", "kestrune.data.key_source"},
                {"kestrune.key:1032547698badcfe"});
    ASSERT_TRUE(withKey.ran) << withKey.failure;
    ASSERT_EQ(withKey.frames.size(), 1u);
    EXPECT_EQ(withKey.frames[0].at("kestrune.data.block"), "616263");
    EXPECT_EQ(withKey.frames[0].at("kestrune.data.key_source"), "from the key preference");
}

// Random datagrams in both directions, most of them with a plausible header so that they reach
// every body handler: whatever they hold, the dissector raises no error.
TEST(DissectorOnBadDatagrams, RandomDatagramsRaiseNoDissectorError) {
    REQUIRE_TSHARK();
    // A fixed start value gives the same datagrams on each run, so a failure can be repeated.
    std::uint64_t state = 20261218;
    auto next = [&state] {
        // The product is meant to wrap at 64 bits, which is well defined for unsigned types. The
        // low bits of such a generator repeat after short periods, and the remainders taken below
        // depend on low bits, so only the upper 31 are returned.
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 33);
    };
    // The login lets the run without a port preference recognise the conversation, and gives the
    // data bodies a key.
    std::vector<Sent> all = {{true, loginDatagram(kLoginKey)}};
    for (int i = 0; i < 400; ++i) {
        // About one in four may reach 1099 bytes, past the 1024 limit; the others stay below 60.
        // Both ranges include lengths under 20, too short for a header, and 0.
        std::vector<std::uint8_t> bytes(next() % 4 == 0 ? next() % 1100 : next() % 60);
        for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(next());
        // The size check keeps the header copy inside bytes. One in eight of the long enough ones
        // keeps its random header.
        if (bytes.size() >= 20 && next() % 8 != 0) {
            // Commands 0 to 8 include unknown ones, and only 40 sequence numbers over 400
            // datagrams make repeats certain.
            const std::vector<std::uint8_t> header =
                datagram(static_cast<std::uint16_t>(next() % 9), static_cast<std::uint16_t>(next() % 40),
                         {}, 1);
            // Overwrites the first 20 bytes only; the random rest becomes the body.
            std::copy(header.begin(), header.end(), bytes.begin());
            if (next() % 2) bytes[13] = static_cast<std::uint8_t>(next() % 40); // an ack
        }
        all.push_back({next() % 2 == 0, bytes});
    }
    TempCapture capture;
    writeCapture(capture.path(), all);
    for (const std::vector<std::string>& prefs :
         {std::vector<std::string>{}, std::vector<std::string>{"kestrune.port:" + std::to_string(kTestServer.port)}}) {
        const Dissection d = dissect(capture.path(), {"frame.number", "kestrune.command_name"}, prefs);
        ASSERT_TRUE(d.ran) << d.failure;
        EXPECT_TRUE(d.luaErrors.empty()) << d.luaErrors.front();
        // One frame per datagram shows that tshark got through the whole capture and did not stop
        // early.
        EXPECT_EQ(d.frames.size(), all.size());
    }
}

} // namespace
} // namespace tools_test
