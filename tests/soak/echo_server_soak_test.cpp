// The same kind of long run against the tools' own server engine (kestrune-server's EchoServer
// and LossyLink, 20% loss, 10% duplication and 10% reordering each way): every client data block
// goes to the server, is decrypted there with the server's own cipher code, and comes back as
// server data. The echo must reach the host exactly once and byte for byte as the host sent it,
// for every packet the server acknowledged; every client packet is acknowledged or given up;
// the server gives up nothing; the send queue ends empty; the heap stays flat (up to the
// server's bounded history of recent client numbers).
//
// KESTRUNE_SOAK_SEED=<n> replays a run; KESTRUNE_SOAK_PACKETS=<n> sets the number of packets.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "cipher/payload_cipher.h"
#include "kestrune/kestrune.h"
#include "kestrune/message_loop.h"
#include "link/qor_link.h"
#include "server/echo_server.h"
#include "server/lossy_link.h"
#include "heap/heap_counter.h"
#include "soak/line_tally.h"
#include "support/manual_clock.h"
#include "support/soak_content.h"
#include "support/udp_peer.h"
#include "transport/udp_session.h"

namespace {

namespace platform = kestrune::platform;
namespace server = kestrune::server;

constexpr std::uint32_t kDefaultPackets = 30000;
// CI replays one known seed so that a red run means a change, not a draw; any other seed is
// one KESTRUNE_SOAK_SEED away.
constexpr std::uint64_t kDefaultSoakSeed = 20240611;
constexpr int kPhases = 4;
constexpr std::uint32_t kBurst = 20;
constexpr std::uint64_t kStepMs = 1000;
// The server engine keeps the last 4096 client numbers: its history may differ by a block of its
// queue between two checkpoints, and that is all the heap may move by.
constexpr std::size_t kHeapSlack = 1024;

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The server engine on a real loopback socket, both directions through the tools' lossy link.
class EchoRig : public platform::AsyncSocket {
public:
    explicit EchoRig(std::uint64_t seed)
        : outgoing_("out", faults(), seed + 1,
                    [this](const server::Datagram& d) {
                        platform::sendTo(handle(), d.bytes.data(), d.bytes.size(), d.peer.socketAddress());
                    },
                    [this](const std::string& line) { count(line, &outDropped, &outDuplicated, &outHeld); }),
          echo_(config(), [this](const server::Endpoint& to, const std::vector<std::uint8_t>& bytes) {
                    outgoing_.pass(server::Datagram{to, bytes}, now);
                },
                [this](const std::string& line) { countServer(line); }, seed),
          incoming_("in", faults(), seed + 2,
                    [this](const server::Datagram& d) { echo_.receive(d.peer, d.bytes.data(), d.bytes.size(), now); },
                    [this](const std::string& line) { count(line, &inDropped, &inDuplicated, &inHeld); }) {
        startTestSockets();
        if (create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"))
            port = platform::localPort(handle());
    }

    void tick() {
        incoming_.tick(now);
        echo_.tick(now);
        outgoing_.tick(now);
    }
    bool settled() const { return !echo_.nextDue().has_value(); }

    std::uint16_t port = 0;
    std::uint64_t now = 0;
    std::uint64_t received = 0, inDropped = 0, inDuplicated = 0, inHeld = 0;
    std::uint64_t outDropped = 0, outDuplicated = 0, outHeld = 0;
    std::uint64_t resends = 0, givenUp = 0, copies = 0, refused = 0;

protected:
    void onReceive(int) override {
        for (int taken = 0; taken < 256; ++taken) {
            platform::SocketAddress from;
            const int n = platform::receiveFrom(handle(), buffer_, sizeof buffer_, &from);
            if (n < 0) return;
            ++received;
            incoming_.pass(server::Datagram{server::Endpoint::from(from),
                                            std::vector<std::uint8_t>(buffer_, buffer_ + n)},
                           now);
        }
    }

private:
    static server::LinkFaults faults() {
        server::LinkFaults f;
        f.loss = 0.20;
        f.duplicate = 0.10;
        f.reorder = 0.10;
        f.holdMs = 100;
        return f;
    }
    static server::EchoConfig config() {
        server::EchoConfig c;
        c.replyCode = 1;
        c.resendMs = kStepMs;
        c.maxResends = 100000; // until acknowledged
        return c;
    }
    static bool startsWith(const std::string& line, const char* word) {
        return line.compare(0, std::strlen(word), word) == 0;
    }
    static void count(const std::string& line, std::uint64_t* dropped, std::uint64_t* duplicated,
                      std::uint64_t* held) {
        if (startsWith(line, "drop ")) ++*dropped;
        else if (startsWith(line, "dup ")) ++*duplicated;
        else if (startsWith(line, "hold ")) ++*held;
    }
    void countServer(const std::string& line) {
        if (startsWith(line, "resend ")) ++resends;
        else if (startsWith(line, "give-up ")) ++givenUp;
        else if (startsWith(line, "duplicate ")) ++copies;
        else if (line.find("refused") != std::string::npos || startsWith(line, "bad-packet") ||
                 startsWith(line, "unknown-session"))
            ++refused;
    }

    server::LossyLink outgoing_;
    server::EchoServer echo_;
    server::LossyLink incoming_;
    std::uint8_t buffer_[4096];
};

class EchoHost final : public CKestruneModule {
public:
    explicit EchoHost(std::uint32_t packets) : delivered(packets, 0) {}

    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        const std::uint32_t index = static_cast<std::uint32_t>(code2 & 0x0fff) << 16 | code1;
        if ((code2 & 0xf000) != soak::kClientTag || index >= delivered.size()) {
            ++wrong;
            return;
        }
        const soak::Block block = soak::clientBlock(index);
        soak::fillBlock(index, soak::kClientTag, expected_, block.length);
        if (!data || length != block.length || std::memcmp(data, expected_, length) != 0) ++wrong;
        if (delivered[index]++) ++twice;
        else ++once;
    }
    void UDP_OnLoginReply(unsigned short code) override {
        ++loginReplies;
        lastCode = code;
    }

    std::vector<std::uint8_t> delivered;
    std::uint64_t once = 0, twice = 0, wrong = 0;
    int loginReplies = 0;
    unsigned lastCode = 0;

private:
    std::uint8_t expected_[soak::kMaxClientBlock];
};

void pump() {
    for (int idle = 0, round = 0; idle < 2 && round < 10000; ++round)
        idle = kestrune_dispatch(0) == 0 ? idle + 1 : 0;
}

TEST(Soak, EchoServerEngineThroughItsLossyLinkEchoesEveryAcknowledgedBlockOnce) {
    const std::uint64_t seed = environmentNumber("KESTRUNE_SOAK_SEED", kDefaultSoakSeed);
    const auto packets = static_cast<std::uint32_t>(environmentNumber("KESTRUNE_SOAK_PACKETS", kDefaultPackets));
    std::printf("echo soak seed %" PRIu64 " (KESTRUNE_SOAK_SEED=%" PRIu64 " replays this run), %u packets\n",
                seed, seed, packets);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    ASSERT_GE(packets, 1u);
    ASSERT_LE(packets, 40000u) << "neither side's numbers may wrap";

    ManualClock clock(0x10000000u, 1'760'000'000);
    EchoRig rig(seed);
    ASSERT_NE(rig.port, 0);
    EchoHost host(packets);
    std::vector<heap::Usage> checkpoints;
    checkpoints.reserve(kPhases);
    std::uint8_t scratch[soak::kMaxClientBlock];
    LineTally tally(std::cout);

    std::uint64_t steps = 0;
    std::size_t peakQueue = 0;
    auto queue = [] { return currentLink->firstSession()->sendQueue.size(); };
    auto step = [&] {
        pump();
        rig.tick();
        pump();
        rig.now += kStepMs;
        rig.tick(); // what the link held back goes now
        pump();
        clock.advanceSeconds(1);
        clock.advanceMs(1000);
        host.UDP_CheckSendQueue();
        pump();
        ++steps;
        if (queue() > peakQueue) peakQueue = queue();
    };

    char address[] = "127.0.0.1";
    char key[8] = {0x1f, 0x2e, 0x3d, 0x4c, 0x5b, 0x6a, 0x79, 0x08};
    int logins = 0;
    for (; logins < 5 && host.loginReplies == 0; ++logins) {
        tally.startSession(); // outcomes count per session
        host.UDP_Login(address, rig.port, 99, key);
        for (int s = 0; s < 40 && host.loginReplies == 0; ++s) step();
    }
    ASSERT_EQ(host.loginReplies, 1) << "the login did not get through";
    ASSERT_EQ(host.lastCode, 1u);
    // The engine's decryptor takes its copy of the key schedule and clears the process-wide one,
    // which in kestrune-server's own process belongs to nobody; here it is the client's.
    setCipherKey(reinterpret_cast<const std::uint8_t*>(key));
    const std::uint16_t loginSeq = currentLink->firstSession()->nextSeq;

    std::uint32_t sent = 0;
    for (int phase = 1; phase <= kPhases; ++phase) {
        const auto target = static_cast<std::uint32_t>(std::uint64_t{packets} * phase / kPhases);
        while (sent < target) {
            for (std::uint32_t k = 0; k < kBurst && sent < target; ++k, ++sent) {
                const soak::Block block = soak::clientBlock(sent);
                soak::fillBlock(sent, soak::kClientTag, scratch, block.length);
                host.UDP_SendDataToServer(scratch, static_cast<unsigned short>(block.length), block.code1,
                                          block.code2);
            }
            step();
        }
        for (int s = 0; s < 120 && (queue() > 0 || !rig.settled()); ++s) step();
        ASSERT_EQ(queue(), 0u) << "phase " << phase << ": the send queue did not empty";
        ASSERT_TRUE(rig.settled()) << "phase " << phase << ": the server still resends";
        checkpoints.push_back(heap::usage());
    }

    std::uint64_t ackedNotEchoed = 0, unsettled = 0;
    for (std::uint32_t i = 0; i < sent; ++i) {
        const auto seq = static_cast<std::uint16_t>(loginSeq + 1 + i);
        if (tally.acked[seq] + tally.timedOut[seq] != 1) ++unsettled;
        if (tally.acked[seq] && !host.delivered[i]) ++ackedNotEchoed;
    }
    std::printf("echo soak seed %" PRIu64 ": %" PRIu64 " steps, %d login(s); %u data packets, %" PRIu64
                " acknowledged, %" PRIu64 " given up; %" PRIu64 " echoes delivered once, %" PRIu64
                " twice, %" PRIu64 " wrong; server: %" PRIu64 " resends, %" PRIu64 " copies, %" PRIu64
                " given up\n",
                seed, steps, logins, sent, tally.ackedLines, tally.timeOutLines, host.once, host.twice,
                host.wrong, rig.resends, rig.copies, rig.givenUp);
    std::printf("  link in: %" PRIu64 " datagrams, %" PRIu64 " dropped, %" PRIu64 " duplicated, %" PRIu64
                " held back; link out: %" PRIu64 " dropped, %" PRIu64 " duplicated, %" PRIu64
                " held back; queue at most %zu\n",
                rig.received, rig.inDropped, rig.inDuplicated, rig.inHeld, rig.outDropped,
                rig.outDuplicated, rig.outHeld, peakQueue);
    for (const heap::Usage& u : checkpoints)
        std::printf("  checkpoint: %zu bytes in %zu blocks live\n", u.liveBytes, u.liveBlocks);
    std::fflush(stdout);

    EXPECT_EQ(host.twice, 0u) << "an echo reached the host twice";
    EXPECT_EQ(host.wrong, 0u) << "an echo differed from the block sent";
    EXPECT_EQ(unsettled, 0u) << "client packets neither acknowledged nor given up, or both";
    EXPECT_EQ(ackedNotEchoed, 0u) << "acknowledged blocks whose echo never arrived";
    EXPECT_EQ(rig.givenUp, 0u);
    EXPECT_EQ(rig.refused, 0u);
    EXPECT_EQ(tally.otherLines, 0u) << "unexpected line: " << tally.firstOtherLine;
    for (const heap::Usage& u : checkpoints)
        EXPECT_LE(u.liveBytes, checkpoints.front().liveBytes + kHeapSlack) << "the heap grew";
}

} // namespace
