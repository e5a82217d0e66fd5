#include "kestrune_loopback.h"

#include <benchmark/benchmark.h>

#include "kestrune/message_loop.h"
#include "link/qor_link.h"
#include "transport/udp_session.h"

using namespace kestrune; // the library's internals, measured here

namespace bench {

namespace {

constexpr std::uint32_t kUserId = 4242;
constexpr char kServerAddress[] = "127.0.0.1";
const std::uint8_t kKey[8] = {0x13, 0x34, 0x57, 0x79, 0x9b, 0xbc, 0xdf, 0xf1};

// Header fields travel high byte first: the bytes 0x12 0x34 read as 0x1234, whatever the byte
// order of the machine.
std::uint16_t load16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t load32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(load16(p)) << 16 | load16(p + 2);
}
void store16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void store32(std::uint8_t* p, std::uint32_t v) {
    store16(p, static_cast<std::uint16_t>(v >> 16));
    store16(p + 2, static_cast<std::uint16_t>(v));
}

} // namespace

// Runs inside dispatchClient(). It only counts, so that the benchmark can compare deliveries with
// iterations afterwards; the arguments are marked as used to keep the work of producing them.
void BenchHost::UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                               unsigned short code2) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(code1 ^ code2);
    ++received;
    receivedBytes += length;
}

// Each early return leaves ok_ false, which callers must check before using the object. The order
// is fixed by the protocol: login, reply, then the client's acknowledgement.
KestruneLoopback::KestruneLoopback() : host_(std::make_unique<BenchHost>()) {
    if (!server_.ok()) return;
    char address[sizeof kServerAddress];
    std::copy(std::begin(kServerAddress), std::end(kServerAddress), address);
    char key[8];
    std::copy(std::begin(kKey), std::end(kKey), key);
    host_->UDP_Login(address, server_.port(), kUserId, key);

    if (serverReceive() < static_cast<int>(kHeaderSize) || receivedCommand() != command::kLogin)
        return;
    // Must come before the first sendPacket(), which stamps this id into the header.
    sessionId_ = load32(in_ + PacketHeader::kSessionIdOffset);
    server_.aimAtLastSender();
    out_[kHeaderSize] = 1; // the reply code
    sendPacket(nextServerSeq(), receivedSeq(), command::kLoginReply, 1);
    // loginReply starts at -1, so the value 1 shows that the reply code written above really
    // reached the host's callback.
    if (!dispatchClient() || host_->loginReply != 1) return;
    if (serverReceive() != static_cast<int>(kHeaderSize) || receivedCommand() != command::kAck)
        return;
    // The reply's ack field named the login packet, so an empty queue shows that the client took
    // it as acknowledged and starts the benchmark with nothing outstanding.
    ok_ = clientQueueLength() == 0;
}

KestruneLoopback::~KestruneLoopback() = default;

std::uint16_t KestruneLoopback::receivedSeq() const { return load16(in_ + PacketHeader::kSeqOffset); }

std::uint16_t KestruneLoopback::receivedCommand() const {
    return load16(in_ + PacketHeader::kCommandOffset);
}

// Counts up before use, so the first packet carries 101. After 65535 the counter wraps to 0 and is
// moved on to 1.
std::uint16_t KestruneLoopback::nextServerSeq() {
    // 0 would mean "no sequence number", which the client does not acknowledge.
    if (++serverSeq_ == 0) serverSeq_ = 1;
    return serverSeq_;
}

void KestruneLoopback::sendPacket(std::uint16_t seq, std::uint16_t ack, std::uint16_t packetCommand,
                                  std::size_t bodyLength) {
    store16(out_ + PacketHeader::kVersionOffset, 1);
    store32(out_ + PacketHeader::kReservedOffset, 0);
    store32(out_ + PacketHeader::kSessionIdOffset, sessionId_);
    store16(out_ + PacketHeader::kSeqOffset, seq);
    store16(out_ + PacketHeader::kAckOffset, ack);
    store16(out_ + PacketHeader::kCommandOffset, packetCommand);
    store32(out_ + PacketHeader::kUserIdOffset, kUserId);
    server_.send(out_, kHeaderSize + bodyLength);
}

// The body is two codes, the length and the block: 6 bytes plus the block, so 106 for a block of
// 100. The caller must keep that, with the header, within kMaxDatagram.
void KestruneLoopback::sendData(std::uint16_t ack, const std::uint8_t* block, std::uint16_t length) {
    std::uint8_t* body = out_ + kHeaderSize;
    store16(body, 0x1234); // code 1
    store16(body + 2, 0x5678); // code 2
    store16(body + 4, length);
    std::copy(block, block + length, body + 6);
    sendPacket(nextServerSeq(), ack, command::kServerData, 6u + length);
}

void KestruneLoopback::sendKeepAliveReply(std::uint16_t ack) {
    sendPacket(0, ack, command::kKeepAliveReply, 0);
}

bool KestruneLoopback::dispatchClient() {
    for (int round = 0; round < 1000; ++round) {
        // The first call passes 0 and the later ones 1. A negative result ends the loop as a
        // failure, and 0 means nothing was delivered yet, so it tries again, up to 1000 calls.
        const int delivered = kestrune_dispatch(round == 0 ? 0 : 1);
        if (delivered < 0) return false;
        if (delivered > 0) return true;
    }
    return false;
}

std::size_t KestruneLoopback::clientQueueLength() const {
    // Without a link or a session the result is 0 as well, so an empty queue alone does not prove
    // that the client is logged in.
    const UdpSession* session = currentLink ? currentLink->firstSession() : nullptr;
    return session ? session->sendQueue.size() : 0;
}

} // namespace bench
