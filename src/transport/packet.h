// The wire format: the 20-byte header, and the outgoing and incoming packet buffers with their
// bounded writers and readers. Numbers are big-endian on the wire; a write that does not fit is
// skipped, a read past the received bytes gives 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/secure_wipe.h"
#include "transport/protocol.h"

namespace kestrune {

struct PacketHeader {
    static constexpr std::size_t kVersionOffset = 0;
    static constexpr std::size_t kReservedOffset = 2;
    static constexpr std::size_t kSessionIdOffset = 6;
    static constexpr std::size_t kSeqOffset = 10;
    static constexpr std::size_t kAckOffset = 12;
    static constexpr std::size_t kCommandOffset = 14;
    static constexpr std::size_t kUserIdOffset = 16;

    std::uint16_t version = 0;
    std::uint32_t reserved = 0;
    std::uint32_t sessionId = 0;
    std::uint16_t seq = 0;
    std::uint16_t ack = 0;
    std::uint16_t command = 0;
    std::uint32_t userId = 0;

    // Reads the fields one at a time from at least kHeaderSize bytes.
    static PacketHeader parse(const std::uint8_t* bytes);
    // The same from the first n bytes only: a field that does not lie wholly inside them is 0.
    static PacketHeader parse(const std::uint8_t* bytes, std::size_t n);
};

class OutPacket {
public:
    // A packet for a command and sequence number; cursor and body start at offset 0 until
    // writeHeader has run.
    OutPacket(std::uint16_t packetCommand, std::uint16_t packetSeq)
        : command(packetCommand), seq(packetSeq) {}
    // A login packet carries the key in clear: it leaves nothing of it behind in freed memory.
    ~OutPacket() {
        if (command == command::kLogin) kestrune::platform::secureWipe(buffer, sizeof buffer);
    }
    OutPacket(const OutPacket&) = delete;
    OutPacket& operator=(const OutPacket&) = delete;

    void writeU16(std::uint16_t value);
    void writeU32(std::uint32_t value);
    void writeBlock(const std::uint8_t* bytes, std::uint16_t n);
    void writeHeader(std::uint32_t sessionId, std::uint16_t headerSeq, std::uint16_t headerCommand,
                     std::uint32_t userId);

    const std::uint8_t* data() const { return buffer; }
    std::size_t size() const { return cursor; }
    std::size_t freeBytes() const { return cursor < kMaxDatagram ? kMaxDatagram - cursor : 0; }

    std::uint8_t buffer[kMaxDatagram];
    std::size_t cursor = 0; // offset of the next write: the datagram's length
    std::int32_t retryCount = 0;
    std::int64_t expiry = 0;
    std::uint32_t firstSentTick = 0; // tick count of the first send, for the round-trip time
    std::uint16_t command;
    std::uint16_t seq;
    std::size_t bodyStart = 0;

    // Links of the send queue, kept in the packet so that queueing allocates nothing.
    OutPacket* queuePrev = nullptr;
    OutPacket* queueNext = nullptr;
};

// Zero-fills the body to whole cipher blocks and encrypts it in place. False, with the packet
// unchanged, when the body cannot be encrypted (no cipher tables, or no room for the fill): such
// a packet must not be sent, since its body would leave in clear.
bool encryptBody(OutPacket& packet);

class InPacket {
public:
    InPacket() = default;
    // Reads a received datagram where it lies (no copy): cursor at the body. The bytes must
    // outlive the packet; n is at most kMaxDatagram.
    InPacket(std::uint8_t* datagram, std::size_t n)
        : bytes(datagram), length(static_cast<std::int32_t>(n < kMaxDatagram ? n : kMaxDatagram)) {}
    InPacket(const InPacket&) = delete;
    InPacket& operator=(const InPacket&) = delete;

    // Copies a datagram of up to kMaxDatagram bytes into buffer and reads it there: cursor at the body.
    void assign(const std::uint8_t* datagram, std::size_t n);

    // The header fields that lie inside the received bytes; the others read as 0.
    PacketHeader header() const {
        return PacketHeader::parse(bytes, length > 0 ? static_cast<std::size_t>(length) : 0);
    }

    std::uint8_t readU8();
    std::uint16_t readU16() { // inline: two of them on every data packet
        if (remaining() < 2) return 0;
        const auto value = static_cast<std::uint16_t>(bytes[cursor] << 8 | bytes[cursor + 1]);
        cursor += 2;
        return value;
    }
    std::uint32_t readU32();
    // A position inside the datagram and its length; null and 0 when the length field promises more
    // than remains. Nothing is copied.
    std::uint8_t* readBlock(std::uint16_t* n);

    // Bytes from the cursor to the end of the received data, never beyond the buffer.
    std::size_t remaining() const {
        const std::size_t end =
            length > 0 ? std::min(static_cast<std::size_t>(length), kMaxDatagram) : 0;
        return cursor < end ? end - cursor : 0;
    }

    // Where assign puts a datagram; a packet made on received bytes reads them in place.
    std::uint8_t buffer[kMaxDatagram];
    std::uint8_t* bytes = buffer;
    std::size_t cursor = kHeaderSize;
    std::int32_t length = 0;
};

} // namespace kestrune
