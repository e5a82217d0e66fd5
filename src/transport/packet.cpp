// Bounded writers and readers of the packet buffers. Every access checks the room it needs first,
// so no input, however short or long it claims to be, moves a cursor past the buffer's end.
#include "transport/packet.h"

#include <cstring>

#include "cipher/payload_cipher.h"

namespace kestrune {

namespace {

std::uint16_t loadU16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t loadU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

void storeU16(std::uint8_t* p, std::uint16_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

void storeU32(std::uint8_t* p, std::uint32_t value) {
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// A field of `size` bytes at `offset` lies wholly inside the first n bytes.
bool inside(std::size_t offset, std::size_t size, std::size_t n) { return offset + size <= n; }

} // namespace

// ---- header -----------------------------------------------------------------------------------

PacketHeader PacketHeader::parse(const std::uint8_t* bytes) { return parse(bytes, kHeaderSize); }

PacketHeader PacketHeader::parse(const std::uint8_t* bytes, std::size_t n) {
    PacketHeader h;
    if (bytes == nullptr) return h;
    if (n >= kHeaderSize) { // every datagram that gets this far: no field needs its own check
        h.version = loadU16(bytes + kVersionOffset);
        h.reserved = loadU32(bytes + kReservedOffset);
        h.sessionId = loadU32(bytes + kSessionIdOffset);
        h.seq = loadU16(bytes + kSeqOffset);
        h.ack = loadU16(bytes + kAckOffset);
        h.command = loadU16(bytes + kCommandOffset);
        h.userId = loadU32(bytes + kUserIdOffset);
        return h;
    }
    if (inside(kVersionOffset, 2, n)) h.version = loadU16(bytes + kVersionOffset);
    if (inside(kReservedOffset, 4, n)) h.reserved = loadU32(bytes + kReservedOffset);
    if (inside(kSessionIdOffset, 4, n)) h.sessionId = loadU32(bytes + kSessionIdOffset);
    if (inside(kSeqOffset, 2, n)) h.seq = loadU16(bytes + kSeqOffset);
    if (inside(kAckOffset, 2, n)) h.ack = loadU16(bytes + kAckOffset);
    if (inside(kCommandOffset, 2, n)) h.command = loadU16(bytes + kCommandOffset);
    if (inside(kUserIdOffset, 4, n)) h.userId = loadU32(bytes + kUserIdOffset);
    return h;
}

// ---- outgoing packet --------------------------------------------------------------------------

void OutPacket::writeU16(std::uint16_t value) {
    if (freeBytes() < 2) return;
    storeU16(buffer + cursor, value);
    cursor += 2;
}

void OutPacket::writeU32(std::uint32_t value) {
    if (freeBytes() < 4) return;
    storeU32(buffer + cursor, value);
    cursor += 4;
}

void OutPacket::writeBlock(const std::uint8_t* bytes, std::uint16_t n) {
    // The length and the bytes go in together or not at all: a reader must never find a length
    // whose bytes are missing.
    if (freeBytes() < static_cast<std::size_t>(n) + 2) return;
    // A block that promises bytes but has none to give is skipped like one that does not fit.
    if (bytes == nullptr && n > 0) return;
    storeU16(buffer + cursor, n);
    if (n > 0) std::memcpy(buffer + cursor + 2, bytes, n);
    cursor += static_cast<std::size_t>(n) + 2;
}

void OutPacket::writeHeader(std::uint32_t sessionId, std::uint16_t headerSeq,
                            std::uint16_t headerCommand, std::uint32_t userId) {
    if (cursor == 0) { // a new packet, as always: the header's fields in one run of stores
        std::uint8_t* const p = buffer;
        storeU16(p + PacketHeader::kVersionOffset, 1);
        storeU32(p + PacketHeader::kReservedOffset, 0);
        storeU32(p + PacketHeader::kSessionIdOffset, sessionId);
        storeU16(p + PacketHeader::kSeqOffset, headerSeq);
        storeU16(p + PacketHeader::kAckOffset, 0); // the client acknowledges with packets of its own
        storeU16(p + PacketHeader::kCommandOffset, headerCommand);
        storeU32(p + PacketHeader::kUserIdOffset, userId);
        cursor = bodyStart = kHeaderSize;
        return;
    }
    writeU16(1); // version
    writeU32(0); // reserved
    writeU32(sessionId);
    writeU16(headerSeq);
    writeU16(0); // ack: the client acknowledges with packets of its own, never in this field
    writeU16(headerCommand);
    writeU32(userId);
    bodyStart = cursor;
}

bool encryptBody(OutPacket& packet) {
    if (packet.cursor <= packet.bodyStart) {
        return true; // nothing to encrypt
    }
    // Refusing leaves the packet as it was; the sender must then not send it, or its body would
    // go out in clear.
    if (!cipherReady() || packet.cursor > kMaxDatagram) {
        return false;
    }
    const std::size_t length = packet.cursor - packet.bodyStart;
    const std::size_t filledLength = (length + kCipherBlockSize - 1) / kCipherBlockSize * kCipherBlockSize;
    if (filledLength > kMaxDatagram - packet.bodyStart) {
        return false; // the zero fill would pass the end of the buffer
    }
    const std::size_t end = packet.bodyStart + filledLength;
    if (end > packet.cursor) {
        std::memset(packet.buffer + packet.cursor, 0, end - packet.cursor);
        packet.cursor = end;
    }
    encryptBlocks(packet.buffer + packet.bodyStart, filledLength / kCipherBlockSize);
    return true;
}

// ---- incoming packet --------------------------------------------------------------------------

void InPacket::assign(const std::uint8_t* datagram, std::size_t n) {
    if (datagram == nullptr) n = 0;
    if (n > kMaxDatagram) n = kMaxDatagram;
    if (n > 0) std::memcpy(buffer, datagram, n);
    bytes = buffer;
    length = static_cast<std::int32_t>(n);
    cursor = kHeaderSize;
}

std::uint8_t InPacket::readU8() {
    if (remaining() < 1) return 0;
    return bytes[cursor++];
}

std::uint32_t InPacket::readU32() {
    if (remaining() < 4) return 0;
    const std::uint32_t value = loadU32(bytes + cursor);
    cursor += 4;
    return value;
}

std::uint8_t* InPacket::readBlock(std::uint16_t* n) {
    // An unreadable length reads as 0, and an empty block always fits: the caller gets the
    // current position with length 0, never null, in that case.
    const std::uint16_t blockLength = readU16();
    if (remaining() < blockLength) {
        *n = 0;
        return nullptr;
    }
    // cursor stays within the buffer (at most one past its last byte).
    std::uint8_t* block = bytes + (cursor < kMaxDatagram ? cursor : kMaxDatagram);
    cursor += blockLength;
    *n = blockLength;
    return block;
}

} // namespace kestrune
