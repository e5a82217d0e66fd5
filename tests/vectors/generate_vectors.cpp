// Writes the conformance vectors: a scripted session between the real library and a test server
// on 127.0.0.1, every datagram of it in both directions with its decoded fields, and for each
// server datagram what the library did with it. Run by hand after a change of the wire format:
//   kestrune_vector_generator docs/vectors/kestrune-vectors.json
// The numbers a login draws come from rand(), seeded here, so that a run repeats itself with
// the same C library; conformance_vectors_test checks the file against the library either way.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/server_datagram.h"
#include "vectors/vector_session.h"

namespace {

// Plays a fixed script against one VectorSession and collects each datagram as a finished piece of
// JSON text. For a client step, main makes the library call and hands the Reaction to Script; for
// a server step, main builds the datagram and Script delivers it and records the outcome. Later
// steps use session ids and sequence numbers read from datagrams sent earlier, so their order
// matters. Client data bodies are described from the public pending fields, which main sets before
// each data step. The output file is opened only after the last step.
constexpr std::uint8_t kKey[8] = {0x3b, 0x5a, 0x71, 0xc4, 0x09, 0xe2, 0x8d, 0x16};
constexpr std::uint32_t kUserId = 4242;
constexpr unsigned kRandSeed = 20261218;

// Two lower-case digits per byte, high half first, so 0x3b becomes 3b. With n of 0 the pointer is
// not read, and the result is an empty string.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}
std::string hex(const std::vector<std::uint8_t>& bytes) { return hex(bytes.data(), bytes.size()); }

// Escapes only the quote and the backslash. The text must hold no control characters, which JSON
// does not allow raw inside a string.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// The separator goes before each item but the first, so an empty list gives [] and two items give
// one comma.
std::string strings(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + quoted(items[i]);
    return out + "]";
}

// High byte first: 9c 40 is 40000. The caller makes sure that both bytes exist.
std::uint16_t u16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The high half is widened to 32 unsigned bits before the shift, so a set top bit does not
    // land in the sign of an int. 00 00 10 92 gives 4242.
    return std::uint32_t{u16(b, at)} << 16 | u16(b, at + 2);
}

// Steps by 37 and keeps the low 8 bits: n = 8 with start 8 gives 8, 45, 82 and so on, and the last
// byte is 267 - 256 = 11. As 37 is odd, values repeat only after 256 bytes, which makes shifted or
// swapped bytes show.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t start) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 37);
    return bytes;
}

// Collects the vectors in the order of the calls, which is the order the test replays them in. It
// keeps a reference to the session, which must outlive it. The two kinds of step differ in who
// acts: client receives a Reaction that the caller already has, while server delivers the datagram
// itself.
class Script {
public:
    explicit Script(VectorSession& session) : session_(session) {}

    // A client step: the call, and the one datagram it sends.
    std::vector<std::uint8_t> client(const std::string& name, const std::string& action,
                                     const Reaction& reaction, const std::string& extra = "") {
        // fail does not return, so the first element exists in the lines below.
        if (reaction.sent.size() != 1) fail(name + ": expected one datagram");
        // The action arrives as an object without its closing brace, and extra closes it. That
        // leaves room for one more member, as with last_seq.
        add(name, "client-to-server", action + extra, reaction.sent[0], "");
        // Handed back so that the caller can read the drawn session id and the sequence number
        // from the wire bytes.
        return reaction.sent[0];
    }

    // A server step: the datagram, what the library did with it, and the acknowledgements it sent.
    void server(const std::string& name, const ServerDatagram& datagram, const std::string& body) {
        const std::vector<std::uint8_t> bytes = datagram.bytes();
        // Changes the session's window and queue, so each recorded datagram must be delivered
        // exactly once.
        const Reaction reaction = session_.deliver(bytes);
        std::ostringstream client;
        client << "{\"lines\": " << strings(reaction.lines) << ", \"errors\": " << strings(reaction.errors);
        client << ", \"window\": " << quoted(verdict(datagram, reaction));
        client << ", \"acknowledged\": " << (reaction.sent.empty() ? "false" : "true");
        // The member is written only when there was a reply; the test takes a missing member to
        // mean that none may come.
        for (const std::uint16_t code : reaction.loginReplies) client << ", \"login_reply\": " << code;
        for (const RecordingHost::Data& d : reaction.data) {
            client << ", \"data\": {\"code1\": " << d.code1 << ", \"code2\": " << d.code2
                   << ", \"length\": " << d.length << ", \"block\": "
                   << (d.null ? "null" : quoted(hex(d.bytes))) << "}";
        }
        client << "}";
        // An empty action leaves that member out. The rest starts with its own comma, because add
        // appends it directly after the header.
        add(name, "server-to-client", "", bytes, ", \"body\": " + body + ",\n     \"client\": " + client.str());
        // Added straight after the server vector, since the replay looks for the replies in the
        // very next places.
        for (const std::vector<std::uint8_t>& ack : reaction.sent)
            add("acknowledgement of server packet " + std::to_string(datagram.seq), "client-to-server",
                "{\"call\": \"reply\"}", ack, "");
    }

    std::string json() const {
        std::ostringstream out;
        out << "{\n  \"format\": \"kestrune conformance vectors 1\",\n";
        out << "  \"about\": " << quoted(
            "A session between the Kestrune client library and a server, in order. Client "
            "datagrams are what the library sends for the call given in 'action' (a login draws "
            "the session id and the first number at random: compare a login without header bytes "
            "6 to 11). Server datagrams are what a server sent; 'client' says what the library "
            "did with each: its printed lines, whether its receive window accepted the number, "
            "and what it handed to its host. An acknowledgement that the library sent in reply "
            "follows the server datagram it answers.") << ",\n";
        out << "  \"key\": " << quoted(hex(kKey, 8)) << ",\n";
        out << "  \"user\": " << kUserId << ",\n";
        out << "  \"vectors\": [\n";
        // JSON allows no comma after the last element, so that one gets only a line break.
        for (std::size_t i = 0; i < vectors_.size(); ++i) out << vectors_[i] << (i + 1 < vectors_.size() ? ",\n" : "\n");
        out << "  ]\n}\n";
        return out.str();
    }

    // Static so that main can use it before a Script exists. It ends the process with status 1.
    [[noreturn]] static void fail(const std::string& why) {
        std::cerr << "vector generator: " << why << std::endl;
        std::exit(1);
    }

private:
    // Works out what the window did from the printed lines and the acknowledgements. The line
    // texts are compared whole, so a change of wording in the library has to be made here too.
    static std::string verdict(const ServerDatagram& d, const Reaction& reaction) {
        if (d.version != 1) return "not reached";
        for (const std::string& line : reaction.lines) {
            if (line == "packet does not belong to this session.") return "not reached";
            // The same line is printed for a number seen before and for one too far ahead; only
            // the first is acknowledged. A second 40001 is answered and becomes copy, while 40034
            // gets no answer and becomes outside.
            if (line == "packet " + std::to_string(d.seq) + " is duplicated")
                return reaction.sent.empty() ? "outside" : "copy";
        }
        return d.seq == 0 ? "unnumbered" : "accepted";
    }

    // The direction selects the table, because 2 and 4 mean a request from the client and a reply
    // from the server. A number without an entry, such as 7 from the server, gets a generic name.
    static std::string commandName(bool fromClient, std::uint16_t command) {
        if (fromClient) {
            switch (command) {
            case 1: return "ack";
            case 2: return "login";
            case 3: return "logout";
            case 4: return "keep-alive";
            case 5: return "data";
            default: break;
            }
        } else {
            switch (command) {
            case 2: return "login reply";
            case 4: return "keep-alive reply";
            case 6: return "data";
            default: break;
            }
        }
        return "unknown command " + std::to_string(command);
    }

    // Builds one vector as text and appends it. A client datagram must hold at least a full
    // header, as clientBody reads the command at byte 14 without checking the size.
    void add(const std::string& name, const std::string& direction, const std::string& action,
             const std::vector<std::uint8_t>& bytes, const std::string& rest) {
        const bool fromClient = direction == "client-to-server";
        std::ostringstream v;
        v << "    {\"name\": " << quoted(name) << ", \"direction\": " << quoted(direction);
        if (!action.empty()) v << ", \"action\": " << action;
        v << ",\n     \"bytes\": " << quoted(hex(bytes));
        // The last header field is the four bytes from 16 to 19, so shorter input gets no decoded
        // header.
        if (bytes.size() >= 20) {
            v << ",\n     \"header\": {\"version\": " << u16(bytes, 0) << ", \"reserved\": " << u32(bytes, 2)
              << ", \"session\": " << u32(bytes, 6) << ", \"seq\": " << u16(bytes, 10)
              << ", \"ack\": " << u16(bytes, 12) << ", \"command\": " << u16(bytes, 14)
              << ", \"user\": " << u32(bytes, 16) << "}";
            v << ", \"command\": " << quoted(commandName(fromClient, u16(bytes, 14)));
        }
        if (fromClient) v << clientBody(bytes);
        v << rest << "}";
        vectors_.push_back(v.str());
    }

    // The decoded body of a client datagram; data bodies decrypted from what the caller asked to
    // send, and checked against the library's wire bytes by the test.
    std::string clientBody(const std::vector<std::uint8_t>& bytes) {
        const std::uint16_t command = u16(bytes, 14);
        std::ostringstream b;
        // The login fields lie at fixed places: a length at 20, eight key bytes at 22, then fields
        // at 30, 34 and 36, which end at byte 40.
        if (command == 2) {
            b << ", \"body\": {\"key_length\": " << u16(bytes, 20) << ", \"key\": "
              << quoted(hex(bytes.data() + 22, 8)) << ", \"zero\": " << u32(bytes, 30)
              << ", \"one\": " << u16(bytes, 34) << ", \"tail\": " << u32(bytes, 36) << "}";
        } else if (command == 5) {
            // Lays out the two codes and the block length, high byte first, six bytes in all. They
            // come from the pending fields, not from the datagram, whose body is encrypted.
            std::vector<std::uint8_t> clear = {static_cast<std::uint8_t>(pendingCode1 >> 8),
                                               static_cast<std::uint8_t>(pendingCode1),
                                               static_cast<std::uint8_t>(pendingCode2 >> 8),
                                               static_cast<std::uint8_t>(pendingCode2),
                                               static_cast<std::uint8_t>(pendingBlock.size() >> 8),
                                               static_cast<std::uint8_t>(pendingBlock.size())};
            clear.insert(clear.end(), pendingBlock.begin(), pendingBlock.end());
            const std::size_t used = clear.size();
            // Rounds up to whole blocks of 8 with zero bytes: 6 becomes 8, 8 stays 8 and 13
            // becomes 16.
            clear.resize((used + 7) / 8 * 8, 0);
            const std::vector<std::uint8_t> wire(bytes.begin() + 20, bytes.end());
            // Compares sizes only. It catches pending fields left over from a step of another
            // size, but not a wrong byte.
            if (wire.size() != clear.size()) fail("data body of an unexpected size");
            b << ", \"body\": {\"code1\": " << pendingCode1 << ", \"code2\": " << pendingCode2
              << ", \"length\": " << pendingBlock.size() << ", \"block\": " << quoted(hex(pendingBlock))
              << ", \"fill\": " << clear.size() - used << ",\n       \"key\": " << quoted(hex(kKey, 8))
              << ", \"clear_body\": " << quoted(hex(clear)) << ",\n       \"wire_body\": "
              << quoted(hex(wire)) << "}";
        } else {
            // Other commands get an empty object, whatever follows their header.
            b << ", \"body\": {}";
        }
        return b.str();
    }

public:
    // These three describe the data packet being recorded. They keep their values until
    // overwritten, so they must be set before each client data step; other commands do not read
    // them.
    std::uint16_t pendingCode1 = 0;
    std::uint16_t pendingCode2 = 0;
    std::vector<std::uint8_t> pendingBlock;

private:
    VectorSession& session_;
    // Each entry is a complete JSON object without a trailing comma, which json adds.
    std::vector<std::string> vectors_;
};

// Leaves the object open on purpose: the caller passes the closing brace as extra to client.
std::string sendAction(std::uint16_t code1, std::uint16_t code2, const std::vector<std::uint8_t>& block) {
    return "{\"call\": \"send\", \"code1\": " + std::to_string(code1) + ", \"code2\": " +
           std::to_string(code2) + ", \"block\": " + quoted(hex(block));
}

// Builds a data body and then overwrites its length field, bytes 4 and 5. A lengthOffset of 1 on a
// two-byte block writes 00 03 and leaves the block alone, which gives a length that claims more
// than is there.
std::vector<std::uint8_t> dataBodyOf(std::uint16_t code1, std::uint16_t code2,
                                     const std::vector<std::uint8_t>& block, int lengthOffset = 0) {
    std::vector<std::uint8_t> body = dataBody(code1, code2, block);
    const std::size_t length = block.size() + static_cast<std::size_t>(lengthOffset);
    body[4] = static_cast<std::uint8_t>(length >> 8);
    body[5] = static_cast<std::uint8_t>(length);
    return body;
}

// The block arrives as finished JSON, either quoted hex or the word null, and is not quoted again.
// The length is separate because it may differ from the block's size.
std::string serverDataBody(std::uint16_t code1, std::uint16_t code2, std::size_t length,
                           const std::string& block) {
    return "{\"code1\": " + std::to_string(code1) + ", \"code2\": " + std::to_string(code2) +
           ", \"length\": " + std::to_string(length) + ", \"block\": " + block + "}";
}

} // namespace

// Returns 2 for a wrong number of arguments, 1 through fail and 0 on success.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: kestrune_vector_generator FILE.json" << std::endl;
        return 2;
    }
    VectorSession session;
    if (!session.ok()) Script::fail("no loopback socket");
    // Has to come before the first login, which draws its session id and first number.
    std::srand(kRandSeed);
    Script script(session);

    // Login, and a reply that seeds the window at 40000.
    const std::vector<std::uint8_t> login = script.client(
        "login", "{\"call\": \"login\"", session.login(kKey, kUserId), "}");
    // Read back from the wire bytes, since the server side must answer with the id that the login
    // drew.
    const std::uint32_t sessionId = u32(login, 6);
    const std::uint16_t loginSeq = u16(login, 10);
    ServerDatagram d;
    d.sessionId = sessionId;
    d.userId = kUserId;
    // Takes d by reference, so the new session id set after the second login reaches the packets
    // built from then on. Each call works on a copy, and d itself keeps no command, number or
    // body.
    auto serverPacket = [&](std::uint16_t command, std::uint16_t seq, std::uint16_t ack,
                            std::vector<std::uint8_t> body) {
        ServerDatagram p = d;
        p.command = command;
        p.seq = seq;
        p.ack = ack;
        p.body = std::move(body);
        return p;
    };
    script.server("login reply, code 1, seeds the window at 40000",
                  serverPacket(2, 40000, loginSeq, {1}), "{\"code\": 1}");

    // Data of every fill size class: blocks of 0, 1, 2, 7, 8, 9 and 994 bytes.
    std::vector<std::uint16_t> dataSeqs;
    std::uint16_t code2 = 1;
    // With six bytes in front, these blocks need fills of 2, 1, 0, 3, 2, 1 and 0, and the largest
    // makes a body of exactly 1000 bytes.
    for (const std::size_t n : {0, 1, 2, 7, 8, 9, 994}) {
        const std::vector<std::uint8_t> block = pattern(n, static_cast<std::uint8_t>(n));
        script.pendingCode1 = 7;
        script.pendingCode2 = code2;
        script.pendingBlock = block;
        const std::vector<std::uint8_t> sent = script.client(
            "data, block of " + std::to_string(n) + " bytes", sendAction(7, code2, block),
            session.send(7, code2, block), "}");
        // Kept so that the server packets below can acknowledge these seven numbers one at a time.
        dataSeqs.push_back(u16(sent, 10));
        ++code2;
    }
    const std::vector<std::uint8_t> keepAlive =
        script.client("keep-alive", "{\"call\": \"keepalive\"", session.keepAlive(), "}");
    const std::uint16_t keepAliveSeq = u16(keepAlive, 10);

    script.server("keep-alive reply: unnumbered, acknowledges the keep-alive",
                  serverPacket(4, 0, keepAliveSeq, {0, 0, 0, 1}), "{\"value\": 1}");
    script.server("data 40001, acknowledges the first data packet",
                  serverPacket(6, 40001, dataSeqs[0], dataBodyOf(9, 1, {0xca, 0xfe})),
                  serverDataBody(9, 1, 2, "\"cafe\""));
    // The base stands at 40002 after the first 40001, so this number lies below it. Acknowledging
    // it again tells a server that missed the first answer to stop resending.
    script.server("a copy of data 40001: refused, acknowledged again",
                  serverPacket(6, 40001, dataSeqs[0], dataBodyOf(9, 1, {0xca, 0xfe})),
                  serverDataBody(9, 1, 2, "\"cafe\""));
    // The window spans 32 numbers, 40002 to 40033. Accepting the top one leaves the base in place,
    // because 40002 is still missing.
    script.server("data 40033: the top end of the window (base 40002 + 31)",
                  serverPacket(6, 40033, dataSeqs[1], dataBodyOf(9, 2, {0x01})),
                  serverDataBody(9, 2, 1, "\"01\""));
    script.server("data 40034: one past the top end, refused without an acknowledgement",
                  serverPacket(6, 40034, dataSeqs[2], dataBodyOf(9, 3, {0x02})),
                  serverDataBody(9, 3, 1, "\"02\""));
    // Fills the gap at the base, so the window can move on. It acknowledges nothing, as its field
    // is 0.
    script.server("data 40002: the base of the window",
                  serverPacket(6, 40002, 0, dataBodyOf(9, 4, {})), serverDataBody(9, 4, 0, "\"\""));
    script.server("data 40000 again: below the base, a copy of the login reply's number",
                  serverPacket(6, 40000, 0, dataBodyOf(9, 5, {0x03})), serverDataBody(9, 5, 1, "\"03\""));
    script.server("data 40003 acknowledging a packet already acknowledged",
                  serverPacket(6, 40003, dataSeqs[0], dataBodyOf(9, 6, {0x04})),
                  serverDataBody(9, 6, 1, "\"04\""));
    // The length field says 3 while the block has two bytes.
    script.server("data 40004 whose length field exceeds its block: a null block",
                  serverPacket(6, 40004, dataSeqs[3], dataBodyOf(9, 7, {0x05, 0x06}, 1)),
                  serverDataBody(9, 7, 3, "null"));
    script.server("data 40005 with an empty body",
                  serverPacket(6, 40005, dataSeqs[4], {}), serverDataBody(0, 0, 0, "\"\""));
    script.server("command 7 from the server: numbered, not handled",
                  serverPacket(7, 40006, dataSeqs[5], {}), "{}");
    ServerDatagram foreign = serverPacket(6, 40007, dataSeqs[6], dataBodyOf(9, 8, {}));
    // An exclusive or with a value other than zero always changes the id, whatever the login drew.
    foreign.sessionId = sessionId ^ 0x5a5a5a5au;
    script.server("another session's data: refused before the window", foreign,
                  serverDataBody(9, 8, 0, "\"\""));
    // Uses 40007 again, which is possible because the foreign packet was refused before the window
    // saw that number.
    ServerDatagram version2 = serverPacket(6, 40007, dataSeqs[6], dataBodyOf(9, 9, {}));
    version2.version = 2;
    script.server("version 2: refused before anything else", version2, serverDataBody(9, 9, 0, "\"\""));

    // The client's numbers wrap: 65535, then 0 (which no acknowledgement can name), then 1.
    session.setLastSeq(65534);
    for (const std::uint16_t n : {65535, 0, 1}) {
        // One byte, the low half of the number: ff, 00 and 01.
        const std::vector<std::uint8_t> block = {static_cast<std::uint8_t>(n)};
        script.pendingCode1 = 8;
        script.pendingCode2 = n;
        script.pendingBlock = block;
        script.client("data numbered " + std::to_string(n) + " (the client's numbers wrap)",
                      sendAction(8, n, block), session.send(8, n, block),
                      n == 65535 ? ", \"last_seq\": 65534}" : "}");
    }
    const std::vector<std::uint8_t> logout =
        script.client("logout", "{\"call\": \"logout\"", session.logout(), "}");
    script.server("keep-alive reply acknowledging the logout, which is no longer queued",
                  serverPacket(4, 0, u16(logout, 10), {0, 0, 0, 2}), "{\"value\": 2}");

    // A second login; the server's numbers wrap at 65535.
    const std::vector<std::uint8_t> login2 = script.client(
        "login again", "{\"call\": \"login\"", session.login(kKey, kUserId), "}");
    // The second login drew a new id, and packets with the old one would be refused as belonging
    // to another session.
    d.sessionId = u32(login2, 6);
    script.server("login reply 65534 seeds the new window",
                  serverPacket(2, 65534, u16(login2, 10), {0}), "{\"code\": 0}");
    script.server("data 65535: the run passes 65535 and the window waits for a new seed",
                  serverPacket(6, 65535, 0, dataBodyOf(10, 1, {0x11})), serverDataBody(10, 1, 1, "\"11\""));
    script.server("data 1 seeds the window after the wrap",
                  serverPacket(6, 1, 0, dataBodyOf(10, 2, {0x12})), serverDataBody(10, 2, 1, "\"12\""));
    // The window was seeded anew by number 1, yet 65535 has to be recognised as an old number and
    // not as one far ahead. The recorded acknowledgement shows which it was taken for.
    script.server("a late copy of 65535: refused, acknowledged again",
                  serverPacket(6, 65535, 0, dataBodyOf(10, 1, {0x11})), serverDataBody(10, 1, 1, "\"11\""));
    script.server("unnumbered data: skips the window, acknowledged with number 0",
                  serverPacket(6, 0, 0, dataBodyOf(10, 3, {0x13})), serverDataBody(10, 3, 1, "\"13\""));

    // Binary mode keeps line ends as a single newline on Windows too. An unexpected reaction in
    // the script ends the program before this point and leaves an existing file untouched.
    std::ofstream out(argv[1], std::ios::binary);
    out << script.json();
    // Also catches a file that could not be opened, since the stream is then already in a failed
    // state.
    if (!out) Script::fail("cannot write the file");
    return 0;
}
