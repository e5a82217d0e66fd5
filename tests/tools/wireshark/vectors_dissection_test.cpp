// The conformance vectors as a capture: the dissector's fields for each datagram are the
// vector's decoded fields, its decryption gives the vector's clear body, and its replay of the
// client's window and send queue agrees with what the library did.
#include <gtest/gtest.h>

#include "support/json_value.h"
#include "wireshark/tshark.h"

namespace tools_test {
namespace {

std::string number(const JsonValue& value) { return std::to_string(value.asInt()); }

// What the client's lines say about the acknowledgement a server packet carries.
std::string ackResult(const JsonValue& lines) {
    for (const JsonValue& line : lines.elements()) {
        const std::string& text = line.asString();
        // rfind limited to position 0 is a prefix test. The first line that matches either form
        // decides the result, and a packet whose lines match neither gives "", which is also what
        // the dissector's absent field reads as.
        if (text.rfind("ACK packet ", 0) == 0) return "ignored";
        // The suffix has 9 characters, and the size test keeps the subtraction from wrapping on
        // shorter lines. "packet 42 is ACKed" has 18, so the comparison starts at 9 and matches.
        if (text.size() > 9 && text.compare(text.size() - 9, 9, " is ACKed") == 0) return "ACKed";
    }
    return "";
}

TEST(DissectorOnVectors, FieldsDecryptionAndWindowAgreeWithTheVectors) {
    // The macro leaves by returning from the enclosing function, so it has to stand in the test
    // body itself, not in a helper.
    REQUIRE_TSHARK();
    std::string text, error;
    ASSERT_TRUE(readTextFile(KESTRUNE_VECTORS_FILE, &text));
    const JsonValue file = JsonValue::parse(text, &error);
    ASSERT_EQ(error, "");
    const std::vector<JsonValue>& vectors = file["vectors"].elements();

    TempCapture capture;
    kestrune::tools::PcapWriter writer;
    ASSERT_TRUE(writer.open(capture.path(), &error)) << error;
    for (const JsonValue& v : vectors) {
        const std::vector<std::uint8_t> bytes = bytesFromHex(v["bytes"].asString());
        const bool fromClient = v["direction"].asString() == "client-to-server";
        // One datagram is written per vector, in file order; the comparison below relies on this
        // to pair frame i with vector i.
        ASSERT_TRUE(writer.write(fromClient ? kTestClient : kTestServer,
                                 fromClient ? kTestServer : kTestClient, bytes.data(), bytes.size()));
    }

    // No port preference: the heuristic finds the conversation.
    const Dissection d = dissect(capture.path(),
        {"kestrune.direction", "kestrune.command_name", "kestrune.session", "kestrune.seq",
         "kestrune.ack", "kestrune.user", "kestrune.login.key", "kestrune.login.key_length",
         "kestrune.login_reply.code", "kestrune.keepalive_reply.value", "kestrune.data.code1",
         "kestrune.data.code2", "kestrune.data.length", "kestrune.data.block", "kestrune.data.fill",
         "kestrune.data.decrypted", "kestrune.data.encrypted", "kestrune.window",
         "kestrune.ack_result", "kestrune.acked_frame", "kestrune.copy_of", "kestrune.malformed",
         "kestrune.dropped"});
    ASSERT_TRUE(d.ran) << d.failure;
    // The streamed front() is evaluated only when the expectation fails, which is when the list
    // has an element.
    EXPECT_TRUE(d.luaErrors.empty()) << d.luaErrors.front();
    // This has to stop the test on a mismatch, because the loop indexes frames by the vectors'
    // count.
    ASSERT_EQ(d.frames.size(), vectors.size());

    std::size_t lastServerFrame = 0;
    // Keyed by "session:seq", the frame number of the first acknowledgement seen for that pair.
    // The session is part of the key because two sessions can use the same number.
    std::map<std::string, std::size_t> firstAck;
    for (std::size_t i = 0; i < vectors.size(); ++i) {
        const JsonValue& v = vectors[i];
        const Frame& f = d.frames[i];
        // Wireshark counts frames from 1, and its links to other frames use that count.
        const std::size_t frameNumber = i + 1;
        SCOPED_TRACE("frame " + std::to_string(frameNumber) + ": " + v["name"].asString());
        const bool fromClient = v["direction"].asString() == "client-to-server";
        const JsonValue& header = v["header"];
        const JsonValue& body = v["body"];
        EXPECT_EQ(f.at("kestrune.direction"), fromClient ? "client → server" : "server → client");
        EXPECT_EQ(f.at("kestrune.command_name"), v["command"].asString());
        EXPECT_EQ(f.at("kestrune.session"), number(header["session"]));
        EXPECT_EQ(f.at("kestrune.seq"), number(header["seq"]));
        EXPECT_EQ(f.at("kestrune.ack"), number(header["ack"]));
        EXPECT_EQ(f.at("kestrune.user"), number(header["user"]));
        // Checked in both directions: version 1 must leave the field empty, and another version
        // must fill it.
        EXPECT_EQ(f.at("kestrune.malformed").empty(), header["version"].asInt() == 1);
        const std::string command = v["command"].asString();

        if (fromClient) {
            if (command == "login") {
                EXPECT_EQ(f.at("kestrune.login.key"), "present, 8 bytes"); // never the bytes
                EXPECT_EQ(f.at("kestrune.login.key_length"), "8");
            } else if (command == "data") {
                EXPECT_EQ(f.at("kestrune.data.code1"), number(body["code1"]));
                EXPECT_EQ(f.at("kestrune.data.code2"), number(body["code2"]));
                EXPECT_EQ(f.at("kestrune.data.length"), number(body["length"]));
                EXPECT_EQ(f.at("kestrune.data.block"), body["block"].asString());
                EXPECT_EQ(f.at("kestrune.data.fill"), number(body["fill"]));
                EXPECT_EQ(f.at("kestrune.data.decrypted"), body["clear_body"].asString());
                EXPECT_EQ(f.at("kestrune.data.encrypted"), body["wire_body"].asString());
            } else if (command == "ack") {
                // Linked to the server packet it answers, which comes right before it; a second
                // acknowledgement of the same number is marked as such.
                EXPECT_EQ(f.at("kestrune.acked_frame"), std::to_string(lastServerFrame));
                const std::string key = number(header["session"]) + ":" + number(header["seq"]);
                // Looked up before this frame is stored, or a first acknowledgement would be
                // expected to be a copy of itself.
                const std::string first = firstAck.count(key) ? std::to_string(firstAck[key]) : "";
                EXPECT_EQ(f.at("kestrune.copy_of"), first);
                // emplace leaves an existing entry alone, so later copies all point at the first.
                // For the same key in frames 4, 7 and 9 the expected values are "", "4" and "4".
                firstAck.emplace(key, frameNumber);
            }
            continue;
        }

        // Recorded for every server packet, whatever its command or fate, so that a following
        // acknowledgement can be checked against it.
        lastServerFrame = frameNumber;
        const JsonValue& client = v["client"];
        const std::string window = client["window"].asString();
        // A packet that did not get as far as the window has no window field at all, so the
        // vectors' "not reached" is translated to the empty string.
        EXPECT_EQ(f.at("kestrune.window"), window == "not reached" ? "" : window);
        // Refused before the window for its session (a wrong version is malformed instead).
        EXPECT_EQ(!f.at("kestrune.dropped").empty(), window == "not reached" && header["version"].asInt() == 1);
        EXPECT_EQ(f.at("kestrune.ack_result"), ackResult(client["lines"]));
        if (command == "login reply") {
            EXPECT_EQ(f.at("kestrune.login_reply.code"), number(body["code"]));
        } else if (command == "keep-alive reply") {
            EXPECT_EQ(f.at("kestrune.keepalive_reply.value"), number(body["value"]));
        }
        // With another version the data fields are not compared; such a packet is covered by the
        // malformed check above.
        if (command == "data" && header["version"].asInt() == 1) {
            EXPECT_EQ(f.at("kestrune.data.code1"), number(body["code1"]));
            EXPECT_EQ(f.at("kestrune.data.code2"), number(body["code2"]));
            EXPECT_EQ(f.at("kestrune.data.length"), number(body["length"]));
            // A null block is one the client could not read whole. The claimed length is still
            // compared above, but the block must be empty and an expert message must say so, which
            // tells it apart from a block of length zero.
            if (body["block"].isNull()) {
                EXPECT_EQ(f.at("kestrune.data.block"), "");
                // This field is not in the list passed above; dissect adds it to every request, so
                // at() finds it.
                EXPECT_NE(f.at("_ws.expert.message").find("the client delivers a null block"), std::string::npos);
            } else {
                EXPECT_EQ(f.at("kestrune.data.block"), body["block"].asString());
            }
        }
    }
}

} // namespace
} // namespace tools_test
