// A long run of the real library against the reference server's engine on 127.0.0.1, through a seeded
// network that drops 20% of the datagrams, duplicates 10%, reorders 10% and delays each by 300 ms
// give or take 250 (so that datagrams overtake one another) in both directions.
// Tens of thousands of data packets go each way while the manual clock steps one second per
// host sweep. The run checks that no server packet reaches the host twice, that every block
// arrives byte for byte as sent, that every client packet is acknowledged or given up with its
// time-out line, that the send queue ends empty, and that the heap holds the same at every
// drained checkpoint, however many packets have gone through. The engine pushes data of its
// own here (its echo is off), numbered from near 65535 so that its numbers wrap half way, and
// checks every client data packet byte for byte against the datagram the client must have sent.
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

#include <memory>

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

constexpr std::uint64_t kStepMs = 1000;
constexpr std::uint8_t kLoginAccepted = 1;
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

server::LinkFaults faults() {
    server::LinkFaults f;
    f.loss = 0.20;
    f.duplicate = 0.10;
    f.reorder = 0.10;
    // Within one step, so that the step's tick lets them go in the order of their times and
    // datagrams overtake one another both ways.
    f.delayMs = 300;
    f.jitterMs = 250;
    return f;
}

server::EngineConfig config(std::uint16_t firstSeq) {
    server::EngineConfig c;
    c.replyCode = kLoginAccepted;
    c.echo = false;          // the server sends data of its own
    c.firstSeq = firstSeq;   // its numbers run through 65535 about half way
    c.resendMs = 2 * kStepMs; // packets older than two steps go again
    c.maxResends = 1'000'000; // until acknowledged, the login reply too
    return c;
}

// What the engine saw of the client: every client data packet checked against the datagram the
// client must have sent for it (header, codes, block, zero fill, encryption under the login
// key, which the library holds), and the acknowledgements of the server's packets.
class ClientCheck : public server::EngineObserver {
public:
    struct Stats {
        std::uint64_t clientDataDistinct = 0; // client data packets received, each counted once
        std::uint64_t clientDataCopies = 0;   // the same packet again (a resend or a duplicate)
        std::uint64_t clientDataWrong = 0;    // bytes other than the client was asked to send
        std::uint64_t clientUnexpected = 0;   // a number the run never sent
        std::uint64_t dataAcknowledged = 0;
    };

    explicit ClientCheck(std::uint32_t packets) : seen_(packets, 0) {}

    void onClientData(const server::Endpoint&, std::uint16_t seq, bool, const std::uint8_t* datagram,
                      std::size_t n) override {
        const std::uint32_t index = static_cast<std::uint16_t>(seq - loginSeq - 1);
        if (index >= seen_.size()) {
            ++stats.clientUnexpected;
            return;
        }
        const soak::Block block = soak::clientBlock(index);
        std::uint8_t plain[soak::kMaxClientBlock];
        soak::fillBlock(index, soak::kClientTag, plain, block.length);
        const auto expected = std::make_unique<OutPacket>(command::kData, seq);
        expected->writeHeader(sessionId, seq, command::kData, userId);
        expected->writeU16(block.code1);
        expected->writeU16(block.code2);
        expected->writeBlock(plain, static_cast<std::uint16_t>(block.length));
        const bool encrypted = encryptBody(*expected);
        if (!encrypted || expected->size() != n || std::memcmp(expected->data(), datagram, n) != 0) {
            ++stats.clientDataWrong;
        } else if (seen_[index]) {
            ++stats.clientDataCopies;
        } else {
            seen_[index] = 1;
            ++stats.clientDataDistinct;
        }
    }
    void onAcknowledged(const server::Endpoint&, std::uint16_t seq) override {
        if (seq == loginReplySeq) loggedIn = true;
        else ++stats.dataAcknowledged;
    }
    bool received(std::uint32_t index) const { return index < seen_.size() && seen_[index] != 0; }

    // The client's session as the run knows it.
    std::uint16_t loginSeq = 0;
    std::uint32_t sessionId = 0;
    std::uint32_t userId = 0;
    std::uint16_t loginReplySeq = 0;
    bool loggedIn = false;
    Stats stats;

private:
    std::vector<std::uint8_t> seen_;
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
          rig_(seed, faults(), config(firstServerSeq_)),
          check_(packets),
          host_(soak::kServerTag, packets) {
        checkpoints_.reserve(kPhases); // the run's own records must not show up as growth
        rig_.engine().setObserver(&check_);
        rig_.loseLogins(lostLogins);
    }

    int logins() const { return logins_; }

    void run() {
        ASSERT_TRUE(rig_.ok());
        ASSERT_NO_FATAL_FAILURE(login());
        for (int phase = 1; phase <= kPhases; ++phase) {
            const std::uint32_t target = static_cast<std::uint32_t>(std::uint64_t{packets_} * phase / kPhases);
            allowed_ = target;
            const int bound = 20 * static_cast<int>((target - clientSent_) / kClientBurst + 100);
            for (int s = 0; s < bound && (clientSent_ < target || !allDataAcknowledged()); ++s) {
                sendBurst(target);
                step();
            }
            ASSERT_EQ(clientSent_, target) << "phase " << phase;
            ASSERT_TRUE(allDataAcknowledged()) << "phase " << phase << ": the server is stuck";
            drain();
            // Nothing may stay held back in the links at a checkpoint: a held datagram is heap.
            rig_.flush();
            pump();
            ASSERT_EQ(queue().size(), 0u) << "phase " << phase << ": the send queue did not empty";
            checkpoints_.push_back({clientSent_, host_.once, heap::usage()});
        }
    }

    void report(std::uint64_t seed) const;
    void check() const;

private:
    UdpSession& queueOwner() const { return *currentLink->firstSession(); }
    const PacketQueue& queue() const { return queueOwner().sendQueue; }

    void login() {
        check_.userId = kUserId;
        check_.loginReplySeq = firstServerSeq_;
        for (int attempt = 0; attempt < kLoginAttempts && !check_.loggedIn; ++attempt) {
            char host[] = "127.0.0.1";
            char key[8];
            std::memcpy(key, kKey, sizeof key);
            tally->startSession(); // outcomes count per session
            // And so do replies: a session whose reply came but whose acknowledgements were all
            // lost is logged in again, and the new session gets a reply of its own.
            host_.loginReplies = 0;
            host_.UDP_Login(host, rig_.port, kUserId, key);
            ++logins_;
            check_.sessionId = queueOwner().sessionId;
            check_.loginSeq = queueOwner().nextSeq;
            for (int s = 0; s < kStepsPerLoginAttempt && !check_.loggedIn; ++s) step();
        }
        ASSERT_TRUE(check_.loggedIn) << "no login got through in " << kLoginAttempts << " attempts";
        // The reply may still be held back on the link; once it is in, the window is seeded.
        for (int s = 0; s < 5 && host_.loginReplies == 0; ++s) step();
        ASSERT_EQ(host_.loginReplies, 1);
        ASSERT_EQ(host_.lastLoginCode, 1u);
        loginSeq_ = check_.loginSeq;
        // The engine's decryptor takes its copy of the key schedule and clears the process-wide
        // one, which in kestrune-server's own process belongs to nobody; here it is the client's.
        setCipherKey(kKey);
    }

    bool allDataAcknowledged() const {
        return nextIndex_ == allowed_ && rig_.engine().unacknowledged(rig_.client()) == 0;
    }

    // The server's own data, as much as its window takes.
    void feedServer() {
        std::uint8_t block[soak::kMaxServerBlock];
        while (nextIndex_ < allowed_) {
            const soak::Block b = soak::serverBlock(nextIndex_);
            soak::fillBlock(nextIndex_, soak::kServerTag, block, b.length);
            if (!rig_.engine().sendData(rig_.client(), b.code1, b.code2, block,
                                        static_cast<std::uint16_t>(b.length), rig_.now))
                return;
            ++nextIndex_;
        }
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
        rig_.now += kStepMs;
        rig_.tick();
        if (check_.loggedIn) feedServer();
        pump();
        rig_.flush();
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
        for (int s = 0; s < kDrainSteps && (queue().size() > 0 || !allDataAcknowledged()); ++s) step();
    }

    std::uint32_t packets_;
    std::uint16_t firstServerSeq_;
    static constexpr std::uint8_t kKey[8] = {0x0e, 0x32, 0x12, 0x32, 0x6a, 0x6d, 0x0d, 0x73};
    ManualClock clock_{0xfff00000u, 1'750'000'000};
    EngineRig rig_;
    ClientCheck check_;
    SoakHost host_;
    std::uint32_t allowed_ = 0;
    std::uint32_t nextIndex_ = 0;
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
    const server::EngineStats& engine = rig_.engine().stats();
    EXPECT_EQ(host_.twice, 0u) << "a server packet reached the host twice";
    EXPECT_EQ(host_.wrong, 0u) << "a block differed from what the server sent";
    EXPECT_EQ(host_.once, packets_) << "every server packet is acknowledged, so delivered";
    EXPECT_EQ(host_.loginReplies, 1);
    EXPECT_EQ(check_.stats.clientDataWrong, 0u) << "a client body differed from what was sent";
    EXPECT_EQ(check_.stats.clientUnexpected + engine.badPackets + engine.unknownSessions +
                  engine.refusedData + engine.tooOld + engine.busy,
              0u)
        << "the server met packets it cannot place";
    EXPECT_EQ(netCuts_, 0u) << "the server talks every second; silence was reported";

    // Every client packet: acknowledged or given up, exactly once; acknowledged ones arrived.
    std::uint64_t unsettled = 0, twice = 0, ackedUnseen = 0;
    for (std::uint32_t i = 0; i < clientSent_; ++i) {
        const auto seq = static_cast<std::uint16_t>(loginSeq_ + 1 + i);
        const int outcomes = t.acked[seq] + t.timedOut[seq];
        if (outcomes == 0) ++unsettled;
        if (outcomes > 1) ++twice;
        if (t.acked[seq] && !check_.received(i)) ++ackedUnseen;
    }
    EXPECT_EQ(unsettled, 0u) << "client packets neither acknowledged nor given up";
    EXPECT_EQ(twice, 0u) << "client packets settled twice";
    EXPECT_EQ(ackedUnseen, 0u) << "client packets acknowledged that the server never received";
    EXPECT_EQ(t.acked[loginSeq_], 1) << "the login packet";
    EXPECT_EQ(t.otherLines, 0u) << "unexpected line: " << t.firstOtherLine;
    if (logins_ == 1) {
        EXPECT_EQ(t.foreignSessionLines, 0u);
    }

    const server::LossyLink::Counts& in = rig_.toServer().counts();
    const server::LossyLink::Counts& out = rig_.fromServer().counts();
    EXPECT_GT(in.delayed, 0u);
    EXPECT_GT(out.delayed, 0u);
    EXPECT_EQ(in.overflowed + out.overflowed, 0u) << "the link's delay queue overflowed";

    EXPECT_TRUE(packets_ < 2000 || rig_.dataWrapped) << "the server's numbers were meant to wrap";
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
    const ClientCheck::Stats& s = check_.stats;
    const server::EngineStats& engine = rig_.engine().stats();
    const server::LossyLink::Counts& in = rig_.toServer().counts();
    const server::LossyLink::Counts& out = rig_.fromServer().counts();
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
                packets_, host_.once, host_.twice, engine.resends, t.duplicateLines);
    std::printf("  link to server:   %" PRIu64 " in, %" PRIu64 " dropped (%.1f%%), %" PRIu64
                " duplicated (%.1f%%), %" PRIu64 " reordered, %" PRIu64 " delayed\n",
                in.passedIn, in.dropped, 100.0 * in.dropped / in.passedIn, in.duplicated,
                100.0 * in.duplicated / (in.passedIn - in.dropped), in.heldBack, in.delayed);
    std::printf("  link from server: %" PRIu64 " in, %" PRIu64 " dropped (%.1f%%), %" PRIu64
                " duplicated (%.1f%%), %" PRIu64 " reordered, %" PRIu64 " delayed\n",
                out.passedIn, out.dropped, 100.0 * out.dropped / out.passedIn, out.duplicated,
                100.0 * out.duplicated / (out.passedIn - out.dropped), out.heldBack, out.delayed);
    std::printf("  server numbers from %u%s to %u\n", static_cast<unsigned>(firstServerSeq_),
                rig_.dataWrapped ? " through 65535" : "", static_cast<unsigned>(rig_.lastDataSeq));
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
    LineTally tally;
    run.tally = &tally;
    heap::resetPeak();
    run.run();
    run.report(seed);
    // The link's own losses may cost a further login now and then; the given-up ones came first.
    EXPECT_GE(run.logins(), kGivenUpLogins + 1);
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
    LineTally tally;
    run.tally = &tally;
    heap::resetPeak();
    run.run();
    run.report(seed);
    if (!HasFatalFailure()) run.check();
}

} // namespace
