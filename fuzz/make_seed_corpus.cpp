// Writes the seed corpora of the fuzz targets: real server datagrams (login replies, data in and
// out of order, copies, acknowledgements, refused headers, window edges, every size the receive
// step refuses) for the two receive-path targets, operation sequences that reach the edges of the
// packet buffers, the client tool's command lines and keys, and host texts. Usage:
// fuzz_make_seed_corpus <corpus directory>.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness/checking_host.h"
#include "harness/datagram_script.h"
#include "support/server_datagram.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using fuzz::ScriptWriter;

constexpr std::uint16_t kQ0 = fuzz::kFirstClientSeq; // the keep-alive queued at the start
constexpr std::uint16_t kQ1 = kQ0 + 1;               // the two data packets
constexpr std::uint16_t kQ2 = kQ0 + 2;

// Since 7 is odd, the byte values repeat only after 256 bytes, so a block copied from a slightly
// wrong offset does not look right. The salt sets the first byte: pattern(3) is 0, 7, 14 and
// pattern(3, 1) is 1, 8, 15.
Bytes pattern(std::size_t n, std::uint8_t salt = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + salt);
    return b;
}

// High byte first. Only the low 16 bits of v are kept, so a size above 65535 would wrap; 994,
// which is 0x03e2, becomes 03 e2.
void u16(Bytes& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}
// Both halves go through u16, so the whole number is high byte first as well.
void u32(Bytes& out, std::uint32_t v) {
    u16(out, v >> 16);
    u16(out, v & 0xffff);
}

// Six bytes stand before the block: the two codes, then the block's length at indexes 4 and 5. The
// cases that falsify the length rely on this, as index 5 is its low byte, or 25 once the 20-byte
// header is in front.
Bytes dataBody(std::uint16_t code1, std::uint16_t code2, const Bytes& block) {
    Bytes body;
    u16(body, code1);
    u16(body, code2);
    u16(body, block.size());
    body.insert(body.end(), block.begin(), block.end());
    return body;
}

// The defaults give a header with the script's session id and version 1; the header cases override
// just those two. Changing a default changes nearly every seed built below.
Bytes server(std::uint16_t seq, std::uint16_t ack, std::uint16_t command, const Bytes& body,
             std::uint32_t sessionId = fuzz::kSessionId, std::uint16_t version = 1) {
    ServerDatagram d;
    d.version = version;
    d.sessionId = sessionId;
    d.seq = seq;
    d.ack = ack;
    d.command = command;
    d.userId = fuzz::kUserId;
    d.body = body;
    return d.bytes();
}

// A login reply is command 2 with a one-byte body that holds the result code.
Bytes loginReply(std::uint16_t seq, std::uint16_t ack, std::uint8_t code) {
    return server(seq, ack, 2, {code});
}
// Command 6 carries a data body. The largest block that still makes a 1024-byte datagram is 998
// bytes: 20 for the header, 6 for codes and length, 998 for the block.
Bytes data(std::uint16_t seq, std::uint16_t ack, const Bytes& block, std::uint16_t code1 = 11,
           std::uint16_t code2 = 22) {
    return server(seq, ack, 6, dataBody(code1, code2, block));
}
// Sequence number 0 and a fixed four-byte body leave the acknowledgement as the one thing that
// varies between these replies.
Bytes keepAliveReply(std::uint16_t ack) { return server(0, ack, 4, {0, 0, 0, 1}); }

// Truncating makes a second run replace the seeds instead of appending to them. Names must be
// unique within a directory, or the later seed overwrites the earlier one. Empty contents still
// produce a file, of length zero.
void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream file(dir / name, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Scripts are collected in a list first and written at the end, because two targets get the same
// set and a script should be built once for both.
void receiveSeeds(const fs::path& root) {
    std::vector<std::pair<std::string, ScriptWriter>> seeds;
    // The writer is taken by value, so a chain that started from a temporary is copied before that
    // temporary is destroyed.
    auto add = [&seeds](const std::string& name, ScriptWriter w) { seeds.emplace_back(name, w); };

    add("login_reply", ScriptWriter().datagram(loginReply(100, kQ0, 1)));
    {
        ScriptWriter w;
        w.datagram(loginReply(100, kQ0, 1));
        // From an empty block up to the largest that fits. The size is also the salt, cut to eight
        // bits, so the blocks start with 0, 1, 7, 100 and 230 and cannot be mistaken for each
        // other.
        const std::size_t sizes[] = {0, 1, 7, 100, 998};
        std::uint16_t seq = 101;
        for (std::size_t n : sizes) w.datagram(data(seq++, 0, pattern(n, static_cast<std::uint8_t>(n))));
        add("data_in_order", w);
    }
    // The first arrival is 103, ahead of numbers that come later. Its exact copy arrives before
    // the gap is filled, then 100 turns up below everything seen so far, 102 closes the run from
    // 100 to 103, and 104 follows in order.
    add("data_out_of_order_with_copies", ScriptWriter()
                                             .datagram(data(103, kQ1, pattern(3)))
                                             .datagram(data(101, kQ2, pattern(4)))
                                             .datagram(data(103, kQ1, pattern(3)))
                                             .datagram(data(100, 0, pattern(5)))
                                             .datagram(data(102, 0, pattern(6)))
                                             .datagram(data(104, 0, pattern(7))));
    // kQ2 is acknowledged while kQ1 has had no acknowledgement of its own, kQ0 is acknowledged a
    // second time, and the last datagram has acknowledgement 0 and no body at all.
    add("acknowledgements", ScriptWriter()
                                .datagram(keepAliveReply(kQ0))
                                .datagram(keepAliveReply(kQ2))
                                .datagram(keepAliveReply(9999))
                                .datagram(keepAliveReply(kQ0))
                                .datagram(server(0, 0, 4, {})));
    {
        // Index 5 is the low byte of the length, and the high byte is already 0, so the one
        // assignment below turns a length of 3 into 200 while three bytes follow.
        Bytes cut = dataBody(5, 6, pattern(3));
        cut[5] = 200; // the length promises more than follows
        // The opposite case: the length says 2 and three bytes follow it.
        Bytes trailing = dataBody(5, 6, pattern(2));
        trailing.push_back(9);
        // The first is a login reply without its code byte. The data bodies of 1, 3 and 5 bytes
        // end in the middle of the first code, the second code and the length, so each field is
        // met half present.
        add("short_and_long_bodies", ScriptWriter()
                                         .datagram(server(100, 0, 2, {}))
                                         .datagram(server(101, 0, 6, {}))
                                         .datagram(server(102, 0, 6, {1}))
                                         .datagram(server(103, 0, 6, {1, 2, 3}))
                                         .datagram(server(104, 0, 6, {1, 2, 3, 4, 5}))
                                         .datagram(server(105, 0, 6, cut))
                                         .datagram(server(106, 0, 6, trailing)));
    }
    // The refused datagrams have version 2, version 0 and a foreign session id, and they use the
    // same sequence number 100 as the good ones after them. Anything a refused header left behind
    // would therefore meet the good datagram. The last is a copy of that number which brings a new
    // acknowledgement, kQ2.
    add("refused_headers", ScriptWriter()
                               .datagram(server(100, kQ0, 6, dataBody(1, 2, {7}), fuzz::kSessionId, 2))
                               .datagram(server(100, kQ0, 6, dataBody(1, 2, {7}), fuzz::kSessionId, 0))
                               .datagram(server(100, kQ1, 6, dataBody(1, 2, {7}), fuzz::kSessionId + 1))
                               .datagram(data(100, 0, {7}))
                               .datagram(data(100, kQ2, {7})));
    {
        ScriptWriter w;
        // These are values around and between 2, 4 and 6, the commands the helpers above send,
        // plus the largest 16-bit value.
        const std::uint16_t commands[] = {0, 1, 3, 5, 7, 0xffff};
        std::uint16_t seq = 100;
        for (std::uint16_t c : commands) w.datagram(server(seq++, 0, c, {1, 2, 3, 4}));
        add("unknown_commands", w);
    }
    // Counted from the first number, 100, the next two lie 31 and 32 ahead, and 99 lies one
    // behind. The direct successors 101 and 102 come last, after the far ones.
    add("window_edges", ScriptWriter()
                            .datagram(data(100, 0, {1}))
                            .datagram(data(131, 0, {2}))
                            .datagram(data(132, 0, {3}))
                            .datagram(data(99, 0, {4}))
                            .datagram(data(101, 0, {5}))
                            .datagram(data(102, 0, {6})));
    // The small numbers 2, 7 and 8 are numerically far below 65534 yet come after it once the
    // numbering wraps, so a plain comparison would order them wrongly. 65535 is sent twice with
    // different payloads, which shows which one was delivered.
    add("window_wrap", ScriptWriter()
                           .datagram(data(65534, 0, {1}))
                           .datagram(data(2, 0, {2}))
                           .datagram(data(65535, 0, {3}))
                           .datagram(data(7, 0, {4}))
                           .datagram(data(8, 0, {5}))
                           .datagram(data(65535, 0, {6})));
    // After the server's numbers ran through 65535 from a seed in the lower half: copies of that
    // run (replays from after the seed), numbers it never had, and the server's 1, 2, ... again.
    add("wrap_of_a_lower_half_run", ScriptWriter::afterRun(30000)
                                        .datagram(data(30005, 0, {1}))
                                        .datagram(data(29999, 0, {2}))
                                        .datagram(data(1, 0, {3}))
                                        .datagram(data(2, 0, {4}))
                                        .datagram(data(30005, 0, {5}))
                                        .datagram(data(65535, 0, {6}))
                                        .datagram(data(3, 0, {7})));
    // The numbers 5, 3000 and 40000 all belong to the run from 5 to 65535. Below the seed lie 1
    // and 2, which can only be numbers from after the wrap; they arrive in reverse order, and a
    // copy of 5 follows them.
    add("wrap_of_a_run_from_5", ScriptWriter::afterRun(5)
                                    .datagram(data(5, 0, {1}))
                                    .datagram(data(3000, 0, {2}))
                                    .datagram(data(40000, 0, {3}))
                                    .datagram(data(2, 0, {4}))
                                    .datagram(data(1, 0, {5}))
                                    .datagram(data(5, 0, {6})));
    // Here 1 and 2 belong both to the old run and to the numbers after the wrap, so the number
    // alone cannot tell a replay from a new packet.
    add("wrap_of_a_run_from_1", ScriptWriter::afterRun(1)
                                    .datagram(data(2, 0, {1}))
                                    .datagram(data(1, 0, {2}))
                                    .datagram(data(2, 0, {3}))
                                    .datagram(data(1, 0, {4})));
    // 64999 is one below the seed and so was never part of the run, 65535 is its end and 65000 its
    // start. Between them, 100 is a small number from after the wrap.
    add("wrap_of_an_upper_half_run", ScriptWriter::afterRun(65000)
                                         .datagram(data(64999, 0, {1}))
                                         .datagram(data(65535, 0, {2}))
                                         .datagram(data(100, 0, {3}))
                                         .datagram(data(65000, 0, {4})));
    // Sequence number 0 on a data packet, once without an acknowledgement and once with one.
    add("sequence_zero", ScriptWriter().datagram(data(0, 0, {1})).datagram(data(0, kQ0, {1})));
    {
        // Cut to 19 bytes, one short of the 20-byte header.
        Bytes tiny = loginReply(100, kQ0, 1);
        tiny.resize(19);
        // A block of 998 bytes fills the datagram to exactly 1024, so the byte added below makes
        // it 1025.
        Bytes oversize = data(100, 0, pattern(998));
        oversize.push_back(0);
        Bytes huge = pattern(2000);
        // The sizes are 0, 19, 1025 and 2000 bytes, followed by a well-formed reply marked as
        // coming from a stranger. The last datagram is an ordinary one, so the script also covers
        // receiving after a row of refusals.
        add("receive_step_refusals", ScriptWriter()
                                         .datagram({})
                                         .datagram(tiny)
                                         .datagram(oversize)
                                         .datagram(huge)
                                         .datagram(loginReply(100, kQ0, 1), fuzz::kFromStranger)
                                         .datagram(data(101, 0, {1})));
    }
    // The acknowledgements name the three packets queued at the start in their order, with a data
    // packet between the second and the third. The last step is the one without the sweep flag.
    add("sweeps_and_late_acknowledgements", ScriptWriter()
                                                .datagram(keepAliveReply(kQ0), fuzz::kSweepFirst)
                                                .datagram(keepAliveReply(kQ1), fuzz::kSweepFirst)
                                                .datagram(data(100, 0, {1}), fuzz::kSweepFirst)
                                                .datagram(keepAliveReply(kQ2)));
    // The sizes 994 and 995 lie on either side of what an outgoing packet can hold, not an
    // incoming one. With 6 bytes of codes and length, 994 gives a body of 1000, a multiple of 8,
    // which ends at 1020. 995 gives 1001, which is filled up to 1008 and would end at 1028, past
    // 1024.
    add("echo_host", ScriptWriter(fuzz::kEchoData | fuzz::kSweepInCallback | fuzz::kKeepAliveInCallback |
                                  fuzz::kNetCutInCallback)
                         .datagram(loginReply(100, kQ0, 1))
                         .datagram(data(101, 0, pattern(994)))
                         .datagram(data(102, 0, pattern(995)))
                         .datagram(data(103, kQ1, {}))
                         .datagram(data(104, 0, pattern(10)), fuzz::kSweepFirst));
    // The flags take effect on a login reply, so one stands at each end of the script, with codes
    // 255 and 3 instead of 1. The data between them arrives after the first reply has been
    // handled.
    add("logout_and_login_inside_reply", ScriptWriter(fuzz::kLogoutOnReply | fuzz::kLoginAgainOnReply)
                                             .datagram(loginReply(100, kQ0, 255))
                                             .datagram(data(101, kQ1, {1, 2}))
                                             .datagram(loginReply(102, 0, 3)));
    {
        // 998 is 0x03e6, so its high byte already fits 999 and changing the low byte at offset 25
        // is enough.
        Bytes full = data(100, 0, pattern(998));
        Bytes overlong = full;
        overlong[25] = 0xe7; // 999: one byte more than the datagram holds
        add("largest_datagrams", ScriptWriter().datagram(full).datagram(overlong));
    }

    for (const char* target : {"receive_path", "socket_receive"})
        for (const auto& [name, writer] : seeds) write(root / target, name, writer.bytes());
}

// ---- operation sequences for the packet buffers -----------------------------------------------

class Ops {
public:
    // Operations on the outgoing packet leave the top bit clear.
    Ops& out(std::uint8_t op) { return raw(op); }
    // The top bit sends the operation to the incoming packet.
    Ops& in(std::uint8_t op) { return raw(static_cast<std::uint8_t>(0x80 | op)); }
    Ops& w16(std::uint16_t v) { u16(bytes, v); return *this; }
    Ops& w32(std::uint32_t v) { u32(bytes, v); return *this; }
    Ops& raw(std::uint8_t b) { bytes.push_back(b); return *this; }
    Ops& append(const Bytes& b) { bytes.insert(bytes.end(), b.begin(), b.end()); return *this; }

    // Shorthands for the operations of the target.
    Ops& writeU16(std::uint16_t v) { return out(0).w16(v); }
    Ops& writeU32(std::uint32_t v) { return out(1).w32(v); }
    // The seed holds just the length and an offset; the target copies the block from its own table
    // at that offset. A block of 994 bytes so costs four bytes of input.
    Ops& writeBlock(std::uint16_t n, std::uint8_t from = 0) { return out(2).w16(n).raw(from); }
    // The operands follow the order in which the target's header operation reads them: session id,
    // sequence number, command, user id. On a fresh packet this leaves the cursor and the body
    // start at 20.
    Ops& header() { return out(4).w32(fuzz::kSessionId).w16(0x1234).w16(5).w32(fuzz::kUserId); }
    // The target reduces the cursor modulo twice the buffer size, so 2000 arrives unchanged and
    // lies outside the buffer.
    Ops& outCursor(std::uint16_t at) { return out(5).w16(at); }
    Ops& encrypt() { return out(7); }
    // Operation 8 reaches the default case of the target's switch, which builds a new packet and
    // model from these two operands.
    Ops& reset() { return out(8).w16(5).w16(1); }
    // The size must match the bytes that follow. If it were larger, the target would take later
    // operations as datagram bytes; if smaller, it would run the rest of the datagram as
    // operations.
    Ops& assign(const Bytes& datagram) { return in(0).w16(static_cast<std::uint16_t>(datagram.size())).append(datagram); }
    Ops& assignSize(std::uint16_t n) { return in(0).w16(n); }
    // One of each read, followed by the header comparison, which does not depend on the read
    // cursor and leaves it where it is.
    Ops& reads() { return in(1).in(2).in(3).in(4).in(7); }

    // Public so that a chain can end in .bytes and be passed on within the same statement, while
    // the temporary is still alive.
    Bytes bytes;
};

void bufferSeeds(const fs::path& dir) {
    // The body is 2 + 2 + 2 + 994 = 1000 bytes, which is 125 whole blocks, so this packet is
    // encrypted without any zero fill.
    write(dir, "data_packet", Ops().header().writeU16(1).writeU16(2).writeBlock(994).encrypt().bytes);
    // The body is 2 + 8 + 4 + 2 + 4 = 20 bytes, so encryption has to fill it up to 24 and moves
    // the cursor from 40 to 44.
    write(dir, "login_packet",
          Ops().header().writeBlock(8).writeU32(0).writeU16(1).writeU32(0).encrypt().bytes);
    // Pairs around an exact fit in 1024 bytes. Two bytes fit at 1022 but not at 1023, and four fit
    // at 1020 but not at 1021, where a two-byte write still goes through. At 24 a block of 998
    // needs all 1000 free bytes with its length, and 999 is skipped. At 1022 an empty block leaves
    // just its length.
    write(dir, "writer_edges", Ops()
                                   .outCursor(1022).writeU16(0xabcd)
                                   .outCursor(1023).writeU16(0xabcd)
                                   .outCursor(1020).writeU32(0x01020304)
                                   .outCursor(1021).writeU32(0x01020304).writeU16(0x0506)
                                   .outCursor(24).writeBlock(999).writeBlock(998)
                                   .outCursor(1022).writeBlock(0)
                                   .outCursor(2000).writeU16(1).writeBlock(0)
                                   .out(3).raw(2).out(3).raw(0)
                                   .bytes);
    {
        // Each round starts with a reset, because an encryption moves the cursor and leaves
        // ciphertext in the body.
        Ops ops;
        // Bodies of 998 to 1000 bytes fill to 1000 and end at 1020, so they fit. From 1001 the
        // fill reaches 1008 and the end 1028, so they are refused, even 1004, whose own bytes end
        // exactly at 1024.
        for (std::uint16_t body = 998; body <= 1004; ++body)
            ops.reset().header().outCursor(static_cast<std::uint16_t>(20 + body)).encrypt();
        // Start and cursor both lie beyond the buffer here, with the cursor behind the start, so
        // the body is not empty and must be refused.
        ops.reset().header().out(6).w16(1030).outCursor(1040).encrypt();
        write(dir, "encryption_fill_edges", ops.bytes);
    }
    {
        // The reads take both codes, the block and the header; the final one-byte read finds the
        // datagram used up at 66 bytes and must give 0.
        Bytes datagram = server(100, 7, 6, dataBody(1, 2, pattern(40)));
        write(dir, "server_data", Ops().assign(datagram).in(2).in(2).in(4).in(7).in(1).bytes);
    }
    {
        // Cursor and length are both 20, so nothing is left for the reads, while the header
        // comparison still has all its fields.
        Bytes headerOnly = server(0, 0, 4, {});
        write(dir, "header_only", Ops().assign(headerOnly).reads().bytes);
        // Offset 25 is the low byte of the block length, so the length claims 200 with three bytes
        // left. The first block read uses up the length and yields nothing. The second then takes
        // the pattern bytes 0 and 7 as a length of 7, with one byte left, and yields nothing
        // either.
        Bytes cut = server(100, 0, 6, dataBody(1, 2, pattern(3)));
        cut[25] = 200;
        write(dir, "cut_short_block", Ops().assign(cut).in(2).in(2).in(4).in(4).bytes);
        // The first two-byte read takes 1 and 2. The next two find a single byte, return 0 and
        // must leave it in place, so that the one-byte read after them still gets 3.
        Bytes odd = server(100, 0, 6, {1, 2, 3});
        write(dir, "odd_body_sizes", Ops().assign(odd).in(2).in(2).in(2).in(1).in(1).reads().bytes);
    }
    write(dir, "lengths_and_cursors_out_of_range", Ops()
                                                       .assignSize(1500).reads()
                                                       .in(6).w32(0xffffffff).reads()
                                                       .in(6).w32(5000).in(5).w16(1022).reads()
                                                       .in(5).w16(2000).reads()
                                                       .in(6).w32(21).in(5).w16(20).in(4).in(7)
                                                       .bytes);
}

// ---- the client tool's command lines and key texts ---------------------------------------------

void text(const fs::path& dir, const std::string& name, const std::string& contents) {
    // Copied by the string's own size, so a NUL inside the contents is written like any other
    // byte.
    write(dir, name, Bytes(contents.begin(), contents.end()));
}

void clientSeeds(const fs::path& root) {
    const fs::path commands = root / "client_commands";
    // The first byte: bit 0 admits "advance" (the manual clock).
    const std::pair<const char*, std::string> lines[] = {
        {"send", "\0send 11 22 hello world"},
        {"send_empty_after_space", std::string("\0send 0 65535 ", 14)},
        {"send_without_text", "\0send 1 2"},
        {"send_largest", "\0send 1 2 " + std::string(994, 'x')},
        {"send_one_too_long", "\0send 1 2 " + std::string(995, 'x')},
        {"send_bytes_of_every_kind", std::string("\0send 3 4 \x01\x1b[31m\xff\r\t", 19)},
        {"sendhex", "\0sendhex 7 8 00ff10AB"},
        {"sendhex_empty", "\0sendhex 7 8"},
        {"sendhex_largest", "\0sendhex 7 8 " + std::string(1988, 'a')},
        {"sendhex_odd_digits", "\0sendhex 7 8 abc"},
        {"sendhex_not_hex", "\0sendhex 7 8 zz"},
        {"codes_out_of_range", "\0send 65536 1 x"},
        {"codes_with_leading_zeros", "\0send 00011 0 x"},
        {"missing_code", "\0send 1"},
        {"simple_commands", "\0keepalive"},
        {"simple_with_argument", "\0sweep now"},
        {"netcut", "\0netcut"},
        {"logout", "\0logout"},
        {"login", "\0login"},
        {"quit", "\0quit"},
        {"advance_manual", "\1advance 40000000"},
        {"advance_too_far", "\1advance 40000001"},
        {"advance_system_clock", "\0advance 10"},
        {"leading_space", "\0 send 1 2 x"},
        {"unknown_with_controls", std::string("\0\x1b]0;title\x07", 11)},
        {"blank", std::string("\0", 1)},
        {"overlong", "\0send 1 2 " + std::string(4100, 'y')},
    };
    for (const auto& [name, line] : lines) text(commands, name, line);

    // A full key text is 16 hex digits. The near misses have 15 or 17 digits, a letter past f, or
    // a blank in the middle. The entry with a NUL is also 16 characters long, but the last is no
    // digit; its length is given because the NUL would otherwise end the string early.
    const fs::path keys = root / "client_keys";
    const std::pair<const char*, std::string> texts[] = {
        {"lowercase", "0123456789abcdef"},
        {"uppercase_with_line_end", "0123456789ABCDEF\n"},
        {"blanks_around", " \t0123456789abcdef \r\n"},
        {"one_digit_short", "0123456789abcde"},
        {"one_digit_long", "0123456789abcdef0"},
        {"not_hex", "0123456789abcdeg"},
        {"blank_inside", "01234567 89abcdef"},
        {"empty", ""},
        {"only_blanks", "\r\n\t "},
        {"with_nul", std::string("0123456789abcde\0", 16)},
    };
    for (const auto& [name, key] : texts) text(keys, name, key);
}

// ---- host texts ----------------------------------------------------------------------------------

void hostTextSeeds(const fs::path& dir) {
    const std::pair<const char*, std::string> texts[] = {
        {"dotted", "127.0.0.1"},
        {"two_parts", "127.1"},
        {"three_parts", "10.1.65535"},
        {"one_number", "4294967295"},
        {"hex", "0x7F.0xff.0X0.1"},
        {"octal", "0177.0.0.01"},
        {"octal_bad_digit", "08.0.0.1"},
        {"hex_without_digits", "0x.1"},
        {"too_large", "4294967296"},
        {"part_too_large", "1.2.3.256"},
        {"five_parts", "1.2.3.4.5"},
        {"blank_then_text", "1.2.3.4 anything"},
        {"trailing_text", "1.2.3.4x"},
        {"leading_blank", " 1.2.3.4"},
        {"empty", ""},
        {"long_leading_zeros", "000000000000000000000000000000127.1"},
        {"with_nul", std::string("1.2\0.3", 6)},
    };
    for (const auto& [name, hostText] : texts) text(dir, name, hostText);
}

} // namespace

int main(int argc, char** argv) {
    // Without exactly one argument nothing is written, and the exit code is 2.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
        return 2;
    }
    const fs::path root(argv[1]);
    // This call and clientSeeds get the root because each fills two directories below it; the
    // other two get the one directory they write to.
    receiveSeeds(root);
    bufferSeeds(root / "packet_buffers");
    clientSeeds(root);
    hostTextSeeds(root / "ipv4_text");
    std::printf("seed corpora written under %s\n", root.string().c_str());
    return 0;
}
