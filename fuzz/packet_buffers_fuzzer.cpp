// The packet buffers under arbitrary sequences of writes, reads, cursor moves and body
// encryption. Each operation runs on the library's OutPacket or InPacket and on a plain model of
// the same rules kept beside it; after every operation the two must agree byte for byte, and no
// cursor may pass a buffer's end unless the input put it there itself. Each body encryption takes
// the next of the cipher's paths in turn, and its ciphertext must be what the reference table
// path makes of the same zero-filled plaintext.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cipher/cipher_paths.h"
#include "cipher/payload_cipher.h"
#include "harness/fuzz_input.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals, driven here

namespace {

constexpr std::size_t kN = kMaxDatagram;
constexpr std::uint8_t kFill = 0xa5; // what the harness puts into a buffer before any write

// Where the processor lacks a path, forcing it is refused and the library's own choice runs.
constexpr CipherPath kPaths[] = {
    CipherPath::automatic,      CipherPath::table,          CipherPath::byteTable,
    CipherPath::bitslicedWords, CipherPath::bitslicedSse2, CipherPath::byteTableAsm,
};
// Counts on across inputs in the same process, so the path an encryption takes depends on how many
// ran before it. A single input replayed in a new process starts again at the first entry.
std::size_t nextPath = 0;

// Aborting is what makes the fuzzer record the current input as a failure. As it never returns,
// callers need no exit of their own after a mismatch.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "packet-buffer check failed: %s\n", what);
    std::abort();
}

std::uint16_t loadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t loadU32(const std::uint8_t* p) {
    // The upper half is widened to 32 bits before the shift; as an int, a value of 0x8000 or more
    // would be shifted into the sign bit.
    return static_cast<std::uint32_t>(loadU16(p)) << 16 | loadU16(p + 2);
}

// Bytes that writeBlock copies from: every offset and length of the input finds real bytes.
struct Source {
    // The largest offset is 255 and the largest length 65535, so a copy reaches index 65789 at
    // most, inside the 65792 bytes.
    std::uint8_t bytes[65536 + 256];
    Source() {
        // An odd step makes the values repeat only every 256 bytes, so a copy from a slightly
        // wrong place shows up in the comparison.
        for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
};

// ---- the outgoing packet and its model --------------------------------------------------------

struct OutModel {
    std::uint8_t buffer[kN];
    std::size_t cursor = 0;
    std::size_t bodyStart = 0;
    std::uint16_t command = 0;
    std::uint16_t seq = 0;

    // The cursor can lie beyond the buffer, and the unsigned subtraction would then wrap to a huge
    // number. With the cursor at 2000 the answer is 0.
    std::size_t freeBytes() const { return cursor < kN ? kN - cursor : 0; }
    // Does no check of its own; callers must have made sure that n bytes are free.
    void put(const std::uint8_t* bytes, std::size_t n) {
        std::memcpy(buffer + cursor, bytes, n);
        cursor += n;
    }
    // A number is written whole, high byte first, or not at all. With one byte free, neither the
    // buffer nor the cursor changes.
    void writeU16(std::uint16_t v) {
        const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        if (freeBytes() >= 2) put(b, 2);
    }
    void writeU32(std::uint32_t v) {
        const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                   static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
        if (freeBytes() >= 4) put(b, 4);
    }
    void writeBlock(const std::uint8_t* bytes, std::uint16_t n) {
        // Room for the length and the block is checked together, so a length is never written
        // without its block. A null pointer is accepted with n of 0, which writes just the length.
        if (freeBytes() < std::size_t{n} + 2 || (bytes == nullptr && n > 0)) return;
        writeU16(n);
        if (n > 0) put(bytes, n);
    }
};

class OutSide {
public:
    // The operation byte is taken modulo this number, so it has to match the switch in run: 0 to 7
    // have cases and 8 goes to the default.
    static constexpr std::uint8_t kOperations = 9;

    OutSide() { reset(0, 0); }

    // Packet and model get the same fill byte all over, which allows the whole buffers to be
    // compared and reveals a stray write to bytes that no operation was meant to touch.
    void reset(std::uint16_t command, std::uint16_t seq) {
        packet_ = std::make_unique<OutPacket>(command, seq);
        std::memset(packet_->buffer, kFill, kN);
        model_ = OutModel();
        std::memset(model_.buffer, kFill, kN);
        model_.command = command;
        model_.seq = seq;
        check();
    }

    // Each operand is read from the input once and given to both sides, then check compares them
    // after the step, so a mismatch is caught at the operation that caused it.
    void run(std::uint8_t op, FuzzInput& in, const Source& source) {
        OutPacket& p = *packet_;
        switch (op) {
        case 0: {
            const std::uint16_t v = in.u16();
            p.writeU16(v);
            model_.writeU16(v);
            break;
        }
        case 1: {
            const std::uint32_t v = in.u32();
            p.writeU32(v);
            model_.writeU32(v);
            break;
        }
        case 2: {
            const std::uint16_t n = in.u16();
            const std::uint8_t* bytes = source.bytes + in.u8();
            p.writeBlock(bytes, n);
            model_.writeBlock(bytes, n);
            break;
        }
        case 3: {
            const std::uint16_t n = static_cast<std::uint16_t>(in.u8() & 3); // 0 or a few bytes
            p.writeBlock(nullptr, n);
            model_.writeBlock(nullptr, n);
            break;
        }
        case 4: {
            const std::uint32_t sessionId = in.u32();
            const std::uint16_t seq = in.u16();
            const std::uint16_t command = in.u16();
            const std::uint32_t userId = in.u32();
            p.writeHeader(sessionId, seq, command, userId);
            // The header is modelled as seven separate writes, each skipped on its own when it
            // lacks room. Started at 1010 in a 1024-byte buffer, the first five end exactly at
            // 1024 and the command and user id are dropped. The body start is the cursor
            // afterwards, whether or not all were written.
            model_.writeU16(1);
            model_.writeU32(0);
            model_.writeU32(sessionId);
            model_.writeU16(seq);
            model_.writeU16(0);
            model_.writeU16(command);
            model_.writeU32(userId);
            model_.bodyStart = model_.cursor;
            break;
        }
        case 5: {
            // Any cursor at all, beyond the buffer included: writes must then be skipped.
            const std::size_t at = in.u16() % (2 * kN);
            p.cursor = model_.cursor = at;
            break;
        }
        case 6: {
            // The start may land behind the cursor or outside the buffer; encrypt has to cope with
            // both.
            const std::size_t at = in.u16() % (2 * kN);
            p.bodyStart = model_.bodyStart = at;
            break;
        }
        case 7: encrypt(); break;
        default: reset(in.u16(), in.u16()); break;
        }
        check();
    }

private:
    void encrypt() {
        OutPacket& p = *packet_;
        std::uint8_t plaintext[kN];
        // Encryption works in place, so the plaintext must be saved first to have something for
        // the reference path to encrypt.
        std::memcpy(plaintext, p.buffer, kN);
        // The counter moves on with every call, including those whose body turns out empty or
        // refused.
        forceCipherPath(kPaths[nextPath++ % (sizeof kPaths / sizeof kPaths[0])]);
        const bool encrypted = encryptBody(p);
        // The forced path is undone before any of the returns below, so it cannot leak into a
        // later operation.
        forceCipherPath(CipherPath::automatic);
        const std::size_t start = model_.bodyStart;
        const std::size_t cursor = model_.cursor;
        // An empty body, or a start behind the cursor, counts as success with nothing to do.
        if (cursor <= start) {
            if (!encrypted) fail("an empty body refused");
            return; // nothing may change: check() compares
        }
        // Rounded up to whole 8-byte blocks: a body of 20 bytes gives 24, one of 24 stays 24.
        const std::size_t filled = (cursor - start + 7) / 8 * 8;
        // The filled size decides, not the body's own. With the start at 20, a body of 1001 bytes
        // fills to 1008 and would end at 1028, so it must be refused in a 1024-byte buffer.
        const bool fits = cursor <= kN && start + filled <= kN;
        if (encrypted != fits) fail(fits ? "a body that fits refused" : "a body that cannot fit encrypted");
        if (!encrypted) return;
        if (p.cursor != start + filled) fail("the zero fill does not end at a whole block");
        // The saved copy still has old bytes behind the cursor. They must become zeros as in the
        // packet, or the last block would differ for a correct cipher.
        std::memset(plaintext + cursor, 0, start + filled - cursor);
        forceCipherPath(CipherPath::table);
        encryptBlocks(plaintext + start, filled / 8);
        forceCipherPath(CipherPath::automatic);
        if (std::memcmp(plaintext + start, p.buffer + start, filled) != 0)
            fail("a cipher path's ciphertext differs from the reference table's");
        // The body is ciphertext now: take it over, everything around it must be as it was.
        std::memcpy(model_.buffer + start, p.buffer + start, filled);
        // The fill now counts as body, so a further encryption covers whole blocks and runs over
        // the ciphertext.
        model_.cursor = start + filled;
    }

    void check() const {
        const OutPacket& p = *packet_;
        if (p.cursor != model_.cursor) fail("OutPacket cursor differs from the model");
        if (p.bodyStart != model_.bodyStart) fail("OutPacket body start differs from the model");
        if (std::memcmp(p.buffer, model_.buffer, kN) != 0) fail("OutPacket bytes differ from the model");
        // No operation here sets these fields after construction, so a changed value means that a
        // write ran past the end of the buffer.
        if (p.command != model_.command || p.seq != model_.seq || p.retryCount != 0 || p.expiry != 0 ||
            p.queuePrev != nullptr || p.queueNext != nullptr)
            fail("a write reached the fields behind the buffer");
        if (p.freeBytes() != model_.freeBytes()) fail("OutPacket free bytes differ from the model");
        if (p.size() != p.cursor) fail("OutPacket size is not its cursor");
    }

    std::unique_ptr<OutPacket> packet_;
    OutModel model_;
};

// ---- the incoming packet and its model --------------------------------------------------------

struct InModel {
    std::uint8_t buffer[kN];
    std::size_t cursor = kHeaderSize;
    std::int32_t length = 0;

    // Limits the length to what the buffer really holds: a negative length gives 0, and 5000 gives
    // the buffer's size.
    std::size_t end() const {
        return length > 0 ? (static_cast<std::size_t>(length) < kN ? static_cast<std::size_t>(length) : kN) : 0;
    }
    // A cursor at or past the end gives 0 instead of a wrapped subtraction.
    std::size_t remaining() const { return cursor < end() ? end() - cursor : 0; }
};

class InSide {
public:
    // Must match the switch in run: 0 to 6 have cases and 7 goes to the default.
    static constexpr std::uint8_t kOperations = 8;

    InSide() : packet_(std::make_unique<InPacket>()) {
        std::memset(packet_->buffer, kFill, kN);
        std::memset(model_.buffer, kFill, kN);
        check();
    }

    void run(std::uint8_t op, FuzzInput& in, const Source& source) {
        InPacket& p = *packet_;
        switch (op) {
        case 0: assign(in, source); break;
        case 1: {
            const std::uint8_t v = p.readU8();
            // When no byte is left, the read must return 0 and leave the cursor alone; the check
            // after the switch confirms the cursor.
            std::uint8_t want = 0;
            if (model_.remaining() >= 1) want = model_.buffer[model_.cursor++];
            if (v != want) fail("readU8 differs from the model");
            break;
        }
        case 2:
            // The two calls may run in either order, as each moves a cursor of its own.
            if (p.readU16() != modelU16()) fail("readU16 differs from the model");
            break;
        case 3: {
            std::uint32_t want = 0;
            if (model_.remaining() >= 4) {
                want = loadU32(model_.buffer + model_.cursor);
                model_.cursor += 4;
            }
            if (p.readU32() != want) fail("readU32 differs from the model");
            break;
        }
        case 4: readBlock(); break;
        case 5: {
            const std::size_t at = in.u16() % (2 * kN);
            p.cursor = model_.cursor = at;
            break;
        }
        case 6: {
            // Any length: negative, zero, past the buffer.
            const auto length = static_cast<std::int32_t>(in.u32());
            // The cast makes large values negative, so 0xffffffff sets a length of -1.
            p.length = model_.length = length;
            break;
        }
        default: compareHeader(); break;
        }
        check();
    }

private:
    void assign(FuzzInput& in, const Source& source) {
        // Up to twice the buffer: assign must take only what fits.
        const std::size_t n = in.u16() % (2 * kN + 1);
        std::uint8_t datagram[2 * kN];
        std::size_t taken = 0;
        const std::uint8_t* bytes = in.take(n, &taken);
        std::memcpy(datagram, bytes, taken);
        // When the input ends early, the rest of the datagram is made up from the source table, so
        // all n bytes are defined and both sides see the same ones.
        std::memcpy(datagram + taken, source.bytes, n - taken);
        packet_->assign(datagram, n);
        const std::size_t kept = n < kN ? n : kN;
        // Bytes behind the kept part stay as they were in the model, and check compares the whole
        // buffer, so assign may not clear or overwrite them in the packet.
        std::memcpy(model_.buffer, datagram, kept);
        model_.length = static_cast<std::int32_t>(kept);
        // The cursor goes behind the header even when the datagram is shorter than that; remaining
        // is then 0 and reads yield nothing.
        model_.cursor = kHeaderSize;
    }

    std::uint16_t modelU16() {
        if (model_.remaining() < 2) return 0;
        const std::uint16_t v = loadU16(model_.buffer + model_.cursor);
        model_.cursor += 2;
        return v;
    }

    void readBlock() {
        InPacket& p = *packet_;
        // A value set beforehand exposes a readBlock that returns without storing a length.
        std::uint16_t n = 0xdead;
        const std::uint8_t* block = p.readBlock(&n);
        // The length is consumed even when the block turns out to be cut short, so the cursor
        // stays behind it. With fewer than two bytes left, want is 0 and the cursor does not move.
        const std::uint16_t want = modelU16();
        const std::uint8_t* start = p.buffer;
        const std::uint8_t* end = p.buffer + model_.end();
        // Null is expected just when a length was read that promises more than remains. A missing
        // length counts as an empty block and takes the path below, with a pointer that is not
        // null.
        if (model_.remaining() < want) {
            if (block != nullptr || n != 0) fail("readBlock of a cut-short block is not null and 0");
            return;
        }
        // The cursor can lie past the buffer, up to almost twice its size; the expected pointer is
        // then the buffer's end.
        const std::size_t at = model_.cursor < kN ? model_.cursor : kN;
        if (block != start + at || n != want) fail("readBlock differs from the model");
        // Checks the pointer against the received range directly, so the bound does not rest on
        // the comparison with the model's cursor alone.
        if (n > 0 && (block < start || block + n > end)) fail("readBlock hands out bytes never received");
        model_.cursor += want;
    }

    void compareHeader() const {
        const PacketHeader h = packet_->header();
        const std::size_t n = model_.length > 0 ? static_cast<std::size_t>(model_.length) : 0;
        const std::uint8_t* b = model_.buffer;
        // A field counts only if all its bytes lie within the length; otherwise it is expected to
        // be 0. With a length of 12 the sequence number at 10 is present and the acknowledgement
        // at 12 is not. The cursor plays no part.
        auto field16 = [&](std::size_t at) { return at + 2 <= n ? loadU16(b + at) : 0; };
        auto field32 = [&](std::size_t at) { return at + 4 <= n ? loadU32(b + at) : 0u; };
        if (h.version != field16(0) || h.reserved != field32(2) || h.sessionId != field32(6) ||
            h.seq != field16(10) || h.ack != field16(12) || h.command != field16(14) ||
            h.userId != field32(16))
            fail("a header field differs from the bytes received");
    }

    void check() const {
        const InPacket& p = *packet_;
        if (p.cursor != model_.cursor || p.length != model_.length) fail("InPacket state differs from the model");
        if (std::memcmp(p.buffer, model_.buffer, kN) != 0) fail("InPacket bytes differ from the model");
        if (p.remaining() != model_.remaining()) fail("InPacket remaining differs from the model");
        // Holds whatever length or cursor the input has set, and without relying on the model.
        if (p.remaining() > kN) fail("InPacket remaining passes the buffer's end");
    }

    std::unique_ptr<InPacket> packet_;
    InModel model_;
};

struct Harness {
    Source source;
    Harness() {
        // The cipher is set up before the key is given to it. The key is fixed, and both the path
        // under test and the reference table path encrypt with it, so their results can be
        // compared.
        initCipher(0);
        const std::uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        setCipherKey(key);
    }
    ~Harness() { freeCipher(); }
    // A copy would free the shared cipher a second time when destroyed.
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;
};

} // namespace

// Each operation is one byte: the top bit picks the packet, the rest the operation (modulo the
// number of operations on that packet); its operands follow it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built once, on the first input, and kept until the process ends, so the tables and the
    // source bytes are not made anew for each input.
    static const Harness harness;
    FuzzInput in(data, size);
    // Both packets are new for each input, so no buffer or cursor carries over from the one
    // before.
    OutSide out;
    InSide incoming;
    while (!in.empty()) {
        // At least one byte is consumed per round, so the loop ends with the input.
        const std::uint8_t op = in.u8();
        // For example, 0x81 is operation 1 on the incoming packet, 0x88 wraps to its operation 0,
        // and 0x09 wraps to operation 0 on the outgoing one.
        if (op & 0x80) incoming.run((op & 0x7f) % InSide::kOperations, in, harness.source);
        else out.run(op % OutSide::kOperations, in, harness.source);
    }
    return 0;
}
