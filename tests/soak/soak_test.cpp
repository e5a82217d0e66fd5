// A long run of the real library against a reference server on 127.0.0.1, through a seeded
// network that drops 20% of the datagrams, duplicates 10% and reorders 10% in both directions.
// Tens of thousands of data packets go each way while the manual clock steps one second per
// host sweep. The run checks that no server packet reaches the host twice, that every block
// arrives byte for byte as sent, that every client packet is acknowledged or given up with its
// time-out line, that the send queue ends empty, and that the heap holds the same at every
// drained checkpoint, however many packets have gone through.
//
// KESTRUNE_SOAK_SEED=<n> replays a run; KESTRUNE_SOAK_PACKETS=<n> sets the packets each way.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <random>
#include <vector>

#include "kestrune/kestrune.h"
#include "kestrune/message_loop.h"
#include "link/qor_link.h"
#include "heap/heap_counter.h"
#include "soak/line_tally.h"
#include "support/manual_clock.h"
#include "support/soak_content.h"
#include "support/soak_server.h"
#include "transport/udp_session.h"

namespace {

constexpr LossyLink::Rates kRates{0.20, 0.10, 0.10};
constexpr std::uint32_t kDefaultPackets = 30000;
// CI replays one known seed so that a red run means a change, not a draw; any other seed is
// one KESTRUNE_SOAK_SEED away.
constexpr std::uint64_t kDefaultSoakSeed = 20240611;
constexpr int kPhases = 4;
constexpr std::uint32_t kClientBurst = 40; // data packets the host sends per one-second step
constexpr std::uint32_t kUserId = 31337;
constexpr int kLoginAttempts = 5;
constexpr int kStepsPerLoginAttempt = 40;
constexpr int kDrainSteps = 60; // past the 30 s after which every client packet is settled

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// The host: checks every block against what the server was asked to send, and counts.
class SoakHost final : public CKestruneModule {
public:
    explicit SoakHost(std::uint32_t serverPackets) : delivered(serverPackets, 0) {}

    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        std::uint32_t index = 0;
        if (!soak::serverIndex(code1, code2, &index) || index >= delivered.size()) {
            ++wrongBlocks;
            return;
        }
        const soak::Block block = soak::serverBlock(index);
        soak::fillBlock(index, soak::kServerTag, expected_, block.length);
        if (!data || length != block.length || std::memcmp(data, expected_, length) != 0) ++wrongBlocks;
        if (delivered[index]++) ++doubleDeliveries;
        else ++distinctDeliveries;
    }
    void UDP_OnLoginReply(unsigned short code) override {
        ++loginReplies;
        lastLoginCode = code;
    }

    std::vector<std::uint8_t> delivered;
    std::uint64_t distinctDeliveries = 0;
    std::uint64_t doubleDeliveries = 0;
    std::uint64_t wrongBlocks = 0;
    int loginReplies = 0;
    unsigned lastLoginCode = 0;

private:
    std::uint8_t expected_[soak::kMaxServerBlock];
};

struct Checkpoint {
    std::uint64_t clientSent;
    std::uint64_t serverDelivered;
    heap::Usage heap;
};

class SoakRun {
public:
    // lostLogins: how many of the client's first login datagrams the network loses, on top of
    // the seeded losses; three (the packet and its two resends) make the first login give up.
    SoakRun(std::uint64_t seed, std::uint32_t packets, int lostLogins = 0)
        : packets_(packets),
          firstServerSeq_(static_cast<std::uint16_t>(65536 - packets / 2 - seed % 1000)),
          // The server's numbers run through 65535 about half way.
          server_(seed, kRates, firstServerSeq_, packets),
          host_(packets) {
        checkpoints_.reserve(kPhases); // the run's own records must not show up as growth
        server_.loseLogins(lostLogins);
    }

    int logins() const { return logins_; }

    void run() {
        ASSERT_TRUE(server_.ok());
        ASSERT_NO_FATAL_FAILURE(login());
        for (int phase = 1; phase <= kPhases; ++phase) {
            const std::uint32_t target = static_cast<std::uint32_t>(std::uint64_t{packets_} * phase / kPhases);
            server_.allowData(target);
            const int bound = 20 * static_cast<int>((target - clientSent_) / kClientBurst + 100);
            for (int s = 0; s < bound && (clientSent_ < target || !server_.allDataAcknowledged()); ++s) {
                sendBurst(target);
                step();
            }
            ASSERT_EQ(clientSent_, target) << "phase " << phase;
            ASSERT_TRUE(server_.allDataAcknowledged()) << "phase " << phase << ": the server is stuck";
            drain();
            ASSERT_EQ(queue().size(), 0u) << "phase " << phase << ": the send queue did not empty";
            checkpoints_.push_back({clientSent_, host_.distinctDeliveries, heap::usage()});
        }
    }

    void report(std::uint64_t seed) const;
    void check() const;

private:
    UdpSession& queueOwner() const { return *currentLink->firstSession(); }
    const PacketQueue& queue() const { return queueOwner().sendQueue; }

    void login() {
        for (int attempt = 0; attempt < kLoginAttempts && !server_.loggedIn(); ++attempt) {
            char host[] = "127.0.0.1";
            char key[8] = {0x0e, 0x32, 0x12, 0x32, 0x6a, 0x6d, 0x0d, 0x73};
            tally->startSession(); // outcomes count per session
            host_.UDP_Login(host, server_.port(), kUserId, key);
            ++logins_;
            for (int s = 0; s < kStepsPerLoginAttempt && !server_.loggedIn(); ++s) step();
        }
        ASSERT_TRUE(server_.loggedIn()) << "no login got through in " << kLoginAttempts << " attempts";
        // The reply may still be held back on the link; once it is in, the window is seeded.
        for (int s = 0; s < 5 && host_.loginReplies == 0; ++s) step();
        ASSERT_EQ(host_.loginReplies, 1);
        ASSERT_EQ(host_.lastLoginCode, 1u);
        loginSeq_ = server_.clientLoginSeq();
    }

    void sendBurst(std::uint32_t target) {
        for (std::uint32_t k = 0; k < kClientBurst && clientSent_ < target; ++k) {
            const std::uint32_t i = clientSent_++;
            const soak::Block block = soak::clientBlock(i);
            soak::fillBlock(i, soak::kClientTag, scratch_, block.length);
            host_.UDP_SendDataToServer(scratch_, static_cast<unsigned short>(block.length), block.code1, block.code2);
        }
    }

    // Until two rounds in a row find nothing: loopback delivers while the sender is still in
    // sendto, so an empty round means nothing is on its way.
    static void pump() {
        for (int idle = 0, round = 0; idle < 2 && round < 10000; ++round)
            idle = kestrune_dispatch(0) == 0 ? idle + 1 : 0;
    }

    // One second of the host's life: the server's turn, the held-back datagrams, the sweep.
    void step() {
        pump();
        server_.step();
        pump();
        server_.flushLinks();
        pump();
        clock_.advanceSeconds(1);
        clock_.advanceMs(1000);
        host_.UDP_CheckSendQueue();
        pump();
        ++steps_;
        if (queue().size() > peakQueue_) peakQueue_ = queue().size();
        if (host_.UDP_NetCut()) ++netCuts_;
    }

    void drain() {
        for (int s = 0; s < kDrainSteps && (queue().size() > 0 || !server_.allDataAcknowledged()); ++s) step();
    }

    std::uint32_t packets_;
    std::uint16_t firstServerSeq_;
    ManualClock clock_{0xfff00000u, 1'750'000'000};
    SoakServer server_;
    SoakHost host_;
    std::uint32_t clientSent_ = 0;
    std::uint16_t loginSeq_ = 0;
    int logins_ = 0;
    std::uint64_t steps_ = 0;
    std::size_t peakQueue_ = 0;
    std::uint64_t netCuts_ = 0;
    std::vector<Checkpoint> checkpoints_;
    std::uint8_t scratch_[soak::kMaxClientBlock];

public:
    LineTally* tally = nullptr;
};

void SoakRun::check() const {
    const LineTally& t = *tally;
    EXPECT_EQ(host_.doubleDeliveries, 0u) << "a server packet reached the host twice";
    EXPECT_EQ(host_.wrongBlocks, 0u) << "a block differed from what the server sent";
    EXPECT_EQ(host_.distinctDeliveries, packets_) << "every server packet is acknowledged, so delivered";
    EXPECT_EQ(host_.loginReplies, 1);
    EXPECT_EQ(server_.stats().clientDataWrong, 0u) << "a client body differed from what was sent";
    EXPECT_EQ(server_.stats().clientUnexpected, 0u);
    EXPECT_EQ(netCuts_, 0u) << "the server talks every second; silence was reported";

    // Every client packet: acknowledged or given up, exactly once; acknowledged ones arrived.
    std::uint64_t unsettled = 0, twice = 0, ackedUnseen = 0;
    for (std::uint32_t i = 0; i < clientSent_; ++i) {
        const auto seq = static_cast<std::uint16_t>(loginSeq_ + 1 + i);
        const int outcomes = t.acked[seq] + t.timedOut[seq];
        if (outcomes == 0) ++unsettled;
        if (outcomes > 1) ++twice;
        if (t.acked[seq] && !server_.receivedClientData(i)) ++ackedUnseen;
    }
    EXPECT_EQ(unsettled, 0u) << "client packets neither acknowledged nor given up";
    EXPECT_EQ(twice, 0u) << "client packets settled twice";
    EXPECT_EQ(ackedUnseen, 0u) << "client packets acknowledged that the server never received";
    EXPECT_EQ(t.acked[loginSeq_], 1) << "the login packet";
    EXPECT_EQ(t.otherLines, 0u) << "unexpected line: " << t.firstOtherLine;
    if (logins_ == 1) {
        EXPECT_EQ(t.foreignSessionLines, 0u);
    }

    EXPECT_TRUE(packets_ < 2000 || server_.wrapped()) << "the server's numbers were meant to wrap";
    ASSERT_EQ(checkpoints_.size(), static_cast<std::size_t>(kPhases));
    for (const Checkpoint& c : checkpoints_) {
        EXPECT_EQ(c.heap.liveBytes, checkpoints_.front().heap.liveBytes)
            << "live heap bytes after " << c.clientSent << " client packets";
        EXPECT_EQ(c.heap.liveBlocks, checkpoints_.front().heap.liveBlocks)
            << "live heap blocks after " << c.clientSent << " client packets";
    }
}

void SoakRun::report(std::uint64_t seed) const {
    const LineTally& t = *tally;
    const SoakServer::Stats& s = server_.stats();
    const LossyLink::Counts& in = server_.toServer().counts();
    const LossyLink::Counts& out = server_.fromServer().counts();
    std::printf("soak seed %" PRIu64 ": %" PRIu64 " steps (%" PRIu64 " s of manual time), %d login(s)\n", seed, steps_,
                steps_, logins_);
    std::printf("  client -> server: %u data packets; %" PRIu64 " acknowledged, %" PRIu64
                " given up after two resends, %" PRIu64 " resends; server received %" PRIu64
                " distinct (+%" PRIu64 " copies), %" PRIu64 " with wrong bytes\n",
                clientSent_, t.ackedLines, t.timeOutLines, t.retransmitLines, s.clientDataDistinct,
                s.clientDataCopies, s.clientDataWrong);
    std::printf("  server -> client: %u data packets; %" PRIu64 " delivered once, %" PRIu64
                " twice, %" PRIu64 " resends by the server, %" PRIu64
                " copies refused by the window\n",
                packets_, host_.distinctDeliveries, host_.doubleDeliveries, s.dataResent, t.duplicateLines);
    std::printf("  link to server:   %" PRIu64 " in, %" PRIu64 " dropped (%.1f%%), %" PRIu64
                " duplicated (%.1f%%), %" PRIu64 " reordered\n",
                in.passedIn, in.dropped, 100.0 * in.dropped / in.passedIn, in.duplicated,
                100.0 * in.duplicated / (in.passedIn - in.dropped), in.heldBack);
    std::printf("  link from server: %" PRIu64 " in, %" PRIu64 " dropped (%.1f%%), %" PRIu64
                " duplicated (%.1f%%), %" PRIu64 " reordered\n",
                out.passedIn, out.dropped, 100.0 * out.dropped / out.passedIn, out.duplicated,
                100.0 * out.duplicated / (out.passedIn - out.dropped), out.heldBack);
    std::printf("  server numbers from %u%s to %u\n", static_cast<unsigned>(firstServerSeq_),
                server_.wrapped() ? " through 65535" : "", static_cast<unsigned>(server_.lastSeq()));
    std::printf("  send queue: at most %zu packets, empty at every checkpoint; peak heap %zu bytes\n",
                peakQueue_, heap::peakBytes());
    for (const Checkpoint& c : checkpoints_)
        std::printf("  checkpoint after %" PRIu64 " client / %" PRIu64 " server packets: %zu bytes in %zu blocks live\n",
                    c.clientSent, c.serverDelivered, c.heap.liveBytes, c.heap.liveBlocks);
    std::fflush(stdout);
}

// When logins are given up at the start (as when delivery lags), another login follows, and
// every check holds for the session that carried the data. Each given-up login leaves the
// time-out of its login packet under a number that the data of the last session may use again.
TEST(Soak, LoginsGivenUpAtTheStartThenEverythingHoldsForTheLastSession) {
    constexpr int kGivenUpLogins = 3; // each login packet with its two resends
    const std::uint64_t seed = environmentNumber("KESTRUNE_SOAK_SEED", kDefaultSoakSeed);
    auto packets = static_cast<std::uint32_t>(environmentNumber("KESTRUNE_SOAK_PACKETS", kDefaultPackets));
    if (packets > 16000) packets = 16000;
    std::printf("soak seed %" PRIu64 " (KESTRUNE_SOAK_SEED=%" PRIu64 " replays this run), %u packets each way, "
                "%d logins given up\n", seed, seed, packets, kGivenUpLogins);
    std::fflush(stdout);
    ASSERT_GE(packets, 1u);

    SoakRun run(seed, packets, 3 * kGivenUpLogins);
    LineTally tally(std::cout);
    run.tally = &tally;
    heap::resetPeak();
    run.run();
    run.report(seed);
    EXPECT_EQ(run.logins(), kGivenUpLogins + 1);
    if (!HasFatalFailure()) run.check();
}

TEST(Soak, LossyLinkBothWaysDeliversOnceSettlesEveryPacketAndHoldsMemoryFlat) {
    const std::uint64_t seed = environmentNumber("KESTRUNE_SOAK_SEED", kDefaultSoakSeed);
    const auto packets = static_cast<std::uint32_t>(environmentNumber("KESTRUNE_SOAK_PACKETS", kDefaultPackets));
    std::printf("soak seed %" PRIu64 " (KESTRUNE_SOAK_SEED=%" PRIu64 " replays this run), %u packets each way\n",
                seed, seed, packets);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    ASSERT_GE(packets, 1u);
    ASSERT_LE(packets, 40000u) << "client numbers must not wrap within one login";

    SoakRun run(seed, packets);
    LineTally tally(std::cout);
    run.tally = &tally;
    heap::resetPeak();
    run.run();
    run.report(seed);
    if (!HasFatalFailure()) run.check();
}

} // namespace
