// The same kind of long run against the tools' own server engine (kestrune-server's ServerEngine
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
#include "soak/engine_rig.h"
#include "common/line_tally.h"
#include "soak/soak_host.h"
#include "support/heap/heap_counter.h"
#include "support/manual_clock.h"
#include "support/soak_content.h"
#include "transport/udp_session.h"

using namespace kestrune; // the library's internals under test

namespace {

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

server::LinkFaults faults() {
    server::LinkFaults f;
    f.loss = 0.20;
    f.duplicate = 0.10;
    f.reorder = 0.10;
    f.holdMs = 100;
    return f;
}

server::EngineConfig config() {
    server::EngineConfig c;
    c.replyCode = 1;
    c.resendMs = kStepMs;
    c.maxResends = 100000; // until acknowledged
    return c;
}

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
    EngineRig rig(seed, faults(), config());
    ASSERT_NE(rig.port, 0);
    SoakHost host(soak::kClientTag, packets);
    std::vector<heap::Usage> checkpoints;
    checkpoints.reserve(kPhases);
    std::uint8_t scratch[soak::kMaxClientBlock];
    LineTally tally;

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
        rig.flush(); // nothing stays held across a step, nor at a checkpoint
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
    ASSERT_EQ(host.lastLoginCode, 1u);
    // The engine's decryptor takes its copy of the key schedule and clears the process-wide one,
    // which in kestrune-server's own process belongs to nobody; here it is the client's.
    setCipherKey(reinterpret_cast<const std::uint8_t*>(key));
    const auto settled = [&rig] { return !rig.engine().nextDue() || rig.engine().unacknowledged(rig.client()) == 0; };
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
        for (int s = 0; s < 120 && (queue() > 0 || !settled()); ++s) step();
        ASSERT_EQ(queue(), 0u) << "phase " << phase << ": the send queue did not empty";
        ASSERT_TRUE(settled()) << "phase " << phase << ": the server still resends";
        checkpoints.push_back(heap::usage());
    }

    std::uint64_t ackedNotEchoed = 0, unsettled = 0;
    for (std::uint32_t i = 0; i < sent; ++i) {
        const auto seq = static_cast<std::uint16_t>(loginSeq + 1 + i);
        if (tally.acked[seq] + tally.timedOut[seq] != 1) ++unsettled;
        if (tally.acked[seq] && !host.delivered[i]) ++ackedNotEchoed;
    }
    const server::EngineStats& engine = rig.engine().stats();
    const server::LossyLink::Counts& in = rig.toServer().counts();
    const server::LossyLink::Counts& out = rig.fromServer().counts();
    std::printf("echo soak seed %" PRIu64 ": %" PRIu64 " steps, %d login(s); %u data packets, %" PRIu64
                " acknowledged, %" PRIu64 " given up; %" PRIu64 " echoes delivered once, %" PRIu64
                " twice, %" PRIu64 " wrong; server: %" PRIu64 " resends, %" PRIu64 " copies, %" PRIu64
                " given up; %" PRIu64 " refused while busy, %" PRIu64 " too old\n",
                seed, steps, logins, sent, tally.ackedLines, tally.timeOutLines, host.once, host.twice,
                host.wrong, engine.resends, engine.copies, engine.givenUp, engine.busy, engine.tooOld);
    std::printf("  link in: %" PRIu64 " datagrams, %" PRIu64 " dropped, %" PRIu64 " duplicated, %" PRIu64
                " held back; link out: %" PRIu64 " dropped, %" PRIu64 " duplicated, %" PRIu64
                " held back; queue at most %zu\n",
                rig.received, in.dropped, in.duplicated, in.heldBack, out.dropped, out.duplicated,
                out.heldBack, peakQueue);
    for (const heap::Usage& u : checkpoints)
        std::printf("  checkpoint: %zu bytes in %zu blocks live\n", u.liveBytes, u.liveBlocks);
    std::fflush(stdout);

    EXPECT_EQ(host.twice, 0u) << "an echo reached the host twice";
    EXPECT_EQ(host.wrong, 0u) << "an echo differed from the block sent";
    EXPECT_EQ(unsettled, 0u) << "client packets neither acknowledged nor given up, or both";
    EXPECT_EQ(ackedNotEchoed, 0u) << "acknowledged blocks whose echo never arrived";
    EXPECT_EQ(engine.givenUp, 0u);
    EXPECT_EQ(engine.refusedData + engine.badPackets + engine.unknownSessions, 0u);
    EXPECT_EQ(tally.otherLines, 0u) << "unexpected line: " << tally.firstOtherLine;
    for (const heap::Usage& u : checkpoints)
        EXPECT_LE(u.liveBytes, checkpoints.front().liveBytes + kHeapSlack) << "the heap grew";
}

} // namespace
