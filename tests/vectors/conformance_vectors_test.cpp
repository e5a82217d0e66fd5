// docs/vectors/kestrune-vectors.json against the library: every client datagram in the file is
// what the library sends for the vector's call, every server datagram meets the reaction the
// file records, and the decoded fields say what the bytes say.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cipher/payload_cipher.h"
#include "support/json_value.h"
#include "transport/packet.h"
#include "vectors/vector_session.h"

using namespace kestrune; // the library's internals under test

namespace {

// Checks the recorded session in three independent ways, with the fixture parsing the file anew
// for each test. The first test decodes each vector's bytes without a session and recomputes the
// encrypted body of client data. The second replays the list through a single VectorSession:
// client vectors become library calls, server vectors are delivered, and the acknowledgements that
// come back are matched against the vectors that follow. That replay depends on file order,
// because sequence numbers and the receive window carry over from one vector to the next. The
// third looks only at which kinds of vector are present.
std::vector<std::string> stringsOf(const JsonValue& array) {
    std::vector<std::string> out;
    for (const JsonValue& item : array.elements()) out.push_back(item.asString());
    return out;
}

// Whatever is not exactly "client-to-server" is treated as a server datagram.
bool fromClient(const JsonValue& v) { return v["direction"].asString() == "client-to-server"; }

class ConformanceVectors : public ::testing::Test {
protected:
    void SetUp() override {
        std::string text;
        ASSERT_TRUE(readTextFile(KESTRUNE_VECTORS_FILE, &text)) << KESTRUNE_VECTORS_FILE;
        std::string error;
        file = JsonValue::parse(text, &error);
        ASSERT_EQ(error, "");
        // An empty list would let the loops over the vectors pass without checking anything. A
        // fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // parsed file.
        ASSERT_GT(file["vectors"].size(), 0u);
    }
    const std::vector<JsonValue>& vectors() const { return file["vectors"].elements(); }

    JsonValue file;
};

TEST_F(ConformanceVectors, DecodedFieldsSayWhatTheBytesSay) {
    ASSERT_EQ(initCipher(0), 0);
    for (const JsonValue& v : vectors()) {
        SCOPED_TRACE(v["name"].asString());
        const std::vector<std::uint8_t> bytes = bytesFromHex(v["bytes"].asString());
        // Has to stop the test, since the body is taken from kHeaderSize onwards further down.
        ASSERT_GE(bytes.size(), kHeaderSize);
        const PacketHeader h = PacketHeader::parse(bytes.data(), bytes.size());
        const JsonValue& header = v["header"];
        EXPECT_EQ(header["version"].asInt(), h.version);
        EXPECT_EQ(header["reserved"].asInt(), h.reserved);
        EXPECT_EQ(header["session"].asInt(), h.sessionId);
        EXPECT_EQ(header["seq"].asInt(), h.seq);
        EXPECT_EQ(header["ack"].asInt(), h.ack);
        EXPECT_EQ(header["command"].asInt(), h.command);
        EXPECT_EQ(header["user"].asInt(), h.userId);
        // Only client data vectors record a clear body, a key and a wire body to compare.
        if (!fromClient(v) || h.command != command::kData) continue;

        // The clear body is the codes, the length, the block and the fill; encrypted block by
        // block under the key it is the body on the wire.
        const JsonValue& body = v["body"];
        const std::vector<std::uint8_t> block = bytesFromHex(body["block"].asString());
        std::vector<std::uint8_t> clear = bytesFromHex(body["clear_body"].asString());
        // The encryption loop below takes 8 bytes at a time from this buffer and would run past
        // its end with any other size.
        ASSERT_EQ(clear.size() % 8, 0u);
        // Six bytes go to the two codes and the length. A block of 7 gives 13 bytes and a fill of
        // 3, 16 in all; a block of 2 gives exactly 8 and no fill.
        ASSERT_EQ(clear.size(), 6 + block.size() + static_cast<std::size_t>(body["fill"].asInt()));
        // Two-byte fields have the high byte first: 00 07 is 7.
        EXPECT_EQ(clear[0] << 8 | clear[1], body["code1"].asInt());
        EXPECT_EQ(clear[2] << 8 | clear[3], body["code2"].asInt());
        EXPECT_EQ(static_cast<std::size_t>(clear[4] << 8 | clear[5]), block.size());
        EXPECT_EQ(std::vector<std::uint8_t>(clear.begin() + 6, clear.begin() + 6 + block.size()), block);
        for (std::size_t i = 6 + block.size(); i < clear.size(); ++i) EXPECT_EQ(clear[i], 0);
        // The key is cipher state that the encryptBlock calls share, so it is set before the first
        // of them.
        setCipherKey(bytesFromHex(body["key"].asString()).data());
        // Works in place: after the loop, clear holds the encrypted bytes, so the checks on clear
        // text have to stay above it.
        for (std::size_t i = 0; i < clear.size(); i += 8) encryptBlock(clear.data() + i);
        EXPECT_EQ(clear, bytesFromHex(body["wire_body"].asString()));
        // Ties the body field to the datagram itself; the line before compares only with another
        // field of the file.
        EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + kHeaderSize, bytes.end()), clear);
    }
    freeCipher();
}

TEST_F(ConformanceVectors, TheLibrarySendsAndAcceptsEachVectorInTurn) {
    // One session lives through the whole list, so a vector cannot be replayed alone or in another
    // place.
    VectorSession session;
    ASSERT_TRUE(session.ok());
    const std::vector<std::uint8_t> key = bytesFromHex(file["key"].asString());
    // login receives a bare pointer without a length, so the size is checked here.
    ASSERT_EQ(key.size(), 8u);
    const std::vector<JsonValue>& all = vectors();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const JsonValue& v = all[i];
        SCOPED_TRACE(std::to_string(i) + ": " + v["name"].asString());
        const std::vector<std::uint8_t> bytes = bytesFromHex(v["bytes"].asString());
        const JsonValue& action = v["action"];
        if (fromClient(v)) {
            // Replies are consumed by the server branch below. One that turns up here follows no
            // server packet that caused it.
            ASSERT_NE(action["call"].asString(), "reply") << "an acknowledgement with no server packet before it";
            const std::string call = action["call"].asString();
            // Moves the client's counter before the call: 65534 makes the next packet number
            // 65535, without sending thousands of packets to get there.
            if (action.has("last_seq")) session.setLastSeq(static_cast<std::uint16_t>(action["last_seq"].asInt()));
            Reaction r;
            if (call == "login") r = session.login(key.data(), static_cast<std::uint32_t>(file["user"].asInt()));
            else if (call == "send")
                r = session.send(static_cast<std::uint16_t>(action["code1"].asInt()),
                                 static_cast<std::uint16_t>(action["code2"].asInt()),
                                 bytesFromHex(action["block"].asString()));
            else if (call == "keepalive") r = session.keepAlive();
            else if (call == "logout") r = session.logout();
            else FAIL() << "unknown call " << call;
            // A client vector stands for exactly one datagram, and the next line reads it.
            ASSERT_EQ(r.sent.size(), 1u);
            std::vector<std::uint8_t> sent = r.sent[0];
            if (call == "login") {
                // Drawn at random: a session id from 1 to 2^31, a first number from 1 to 16384.
                const PacketHeader drawn = PacketHeader::parse(sent.data(), sent.size());
                EXPECT_NE(drawn.sessionId, 0u);
                EXPECT_GE(drawn.seq, 1);
                EXPECT_LE(drawn.seq, 16384);
                ASSERT_EQ(sent.size(), bytes.size());
                // Bytes 6 to 9 are the session id and 10 to 11 the sequence number. With the
                // recorded values copied over the drawn ones, the comparison below still covers
                // the other bytes of the login.
                std::copy(bytes.begin() + 6, bytes.begin() + 12, sent.begin() + 6);
                const JsonValue& header = v["header"];
                // The vectors that follow carry the recorded id and number, so the session has to
                // continue with those instead of its own draw.
                session.pin(static_cast<std::uint32_t>(header["session"].asInt()),
                            static_cast<std::uint16_t>(header["seq"].asInt()));
            }
            EXPECT_EQ(sent, bytes);
            continue;
        }

        const Reaction r = session.deliver(bytes);
        const JsonValue& expected = v["client"];
        EXPECT_EQ(r.lines, stringsOf(expected["lines"]));
        EXPECT_EQ(r.errors, stringsOf(expected["errors"]));
        EXPECT_EQ(!r.sent.empty(), expected["acknowledged"].asBool());
        // Checks absence as well as presence: a reply the file does not record fails here. It also
        // guards the index below.
        ASSERT_EQ(r.loginReplies.size(), expected.has("login_reply") ? 1u : 0u);
        if (!r.loginReplies.empty()) {
            EXPECT_EQ(r.loginReplies[0], expected["login_reply"].asInt());
        }
        ASSERT_EQ(r.data.size(), expected.has("data") ? 1u : 0u);
        if (!r.data.empty()) {
            const JsonValue& data = expected["data"];
            EXPECT_EQ(r.data[0].code1, data["code1"].asInt());
            EXPECT_EQ(r.data[0].code2, data["code2"].asInt());
            EXPECT_EQ(r.data[0].length, data["length"].asInt());
            // A null block and an empty one are different results: the file writes null for the
            // first and an empty string for the second.
            EXPECT_EQ(r.data[0].null, data["block"].isNull());
            if (!data["block"].isNull()) {
                EXPECT_EQ(r.data[0].bytes, bytesFromHex(data["block"].asString()));
            }
        }
        // The acknowledgements it sent are the vectors that follow.
        for (const std::vector<std::uint8_t>& ack : r.sent) {
            ASSERT_LT(i + 1, all.size());
            // Advancing the outer index consumes the reply. With the server vector at 10 and one
            // acknowledgement at 11, the outer loop continues at 12 and does not meet the reply as
            // a client call.
            const JsonValue& next = all[++i];
            ASSERT_EQ(next["action"]["call"].asString(), "reply") << next["name"].asString();
            EXPECT_EQ(ack, bytesFromHex(next["bytes"].asString())) << next["name"].asString();
        }
    }
}

// What the file is for: a server's author finds every command, every size class of the fill,
// both ends of the window and the wrap at 65535 in it.
TEST_F(ConformanceVectors, CoverCommandsFillClassesWindowEndsAndTheWrap) {
    std::set<std::string> commands, verdicts;
    std::set<std::int64_t> blockSizes, clientSeqs, serverSeqs;
    for (const JsonValue& v : vectors()) {
        const bool client = fromClient(v);
        // The direction is part of the key because a command number is used both ways: c2 is a
        // login, s2 its reply.
        commands.insert((client ? "c" : "s") + std::to_string(v["header"]["command"].asInt()));
        (client ? clientSeqs : serverSeqs).insert(v["header"]["seq"].asInt());
        if (client && v["header"]["command"].asInt() == command::kData)
            blockSizes.insert(v["body"]["length"].asInt());
        if (!client) verdicts.insert(v["client"]["window"].asString());
    }
    // Looks for presence only, so further entries, such as command 7 from the server, do no harm.
    for (const char* c : {"c1", "c2", "c3", "c4", "c5", "s2", "s4", "s6"}) EXPECT_TRUE(commands.count(c)) << c;
    // With the six leading bytes these sizes need fills of 2, 1, 3, 2, 1 and 0.
    for (const std::int64_t n : {0, 1, 7, 8, 9, 994}) EXPECT_TRUE(blockSizes.count(n)) << n;
    for (const char* w : {"accepted", "copy", "outside", "unnumbered"}) EXPECT_TRUE(verdicts.count(w)) << w;
    for (const std::int64_t n : {65535, 0, 1}) EXPECT_TRUE(clientSeqs.count(n)) << n;
    // Zero is not asked for here: from the server it marks an unnumbered packet, so its numbers go
    // from 65535 to 1.
    for (const std::int64_t n : {65535, 1}) EXPECT_TRUE(serverSeqs.count(n)) << n;
}

} // namespace
