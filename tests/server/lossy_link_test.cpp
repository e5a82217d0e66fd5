/*
 * Exercises a simulated link that drops, doubles, holds back and delays datagrams. The link has no
 * clock of its own here: pass hands it a datagram with the current time in milliseconds, tick
 * releases what has come due, nextDue names the earliest time something waits for, and flush
 * releases everything at once. What comes out goes to a delivery callback, and losses and
 * overflows go to a log callback as text. The random choices follow from a seed, so whole runs can
 * be compared.
 */
#include "server/lossy_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <utility>

namespace kestrune::server {
namespace {

struct Recorder {
    std::vector<std::uint8_t> delivered; // first byte of each datagram
    std::vector<std::string> log;
};

// Both callbacks hold a reference to the recorder, so it must outlive the link.
LossyLink makeLink(Recorder& recorder, const LinkFaults& faults, std::uint64_t seed = 1) {
    return LossyLink(
        "in", faults, seed,
        [&recorder](const Datagram& datagram) { recorder.delivered.push_back(datagram.bytes[0]); },
        [&recorder](const std::string& line) { recorder.log.push_back(line); });
}

Datagram datagram(std::uint8_t tag) {
    Datagram d;
    d.peer.address[0] = 127;
    d.peer.address[3] = 1;
    d.peer.port = 5000;
    d.bytes = {tag, 0, 0};
    return d;
}

TEST(LossyLink, PassesEverythingInOrderWithoutFaults) {
    Recorder recorder;
    LossyLink link = makeLink(recorder, LinkFaults{});
    for (std::uint8_t i = 0; i < 50; ++i) link.pass(datagram(i), 0);
    ASSERT_EQ(recorder.delivered.size(), 50u);
    for (std::uint8_t i = 0; i < 50; ++i) EXPECT_EQ(recorder.delivered[i], i);
    EXPECT_TRUE(recorder.log.empty());
    EXPECT_FALSE(link.nextDue());
}

TEST(LossyLink, CertainLossDropsAndCertainDuplicationDoubles) {
    Recorder lossy;
    LinkFaults loss;
    loss.loss = 1;
    LossyLink dropping = makeLink(lossy, loss);
    dropping.pass(datagram(1), 0);
    EXPECT_TRUE(lossy.delivered.empty());
    EXPECT_EQ(lossy.log, std::vector<std::string>{"drop in 127.0.0.1:5000 len 3"});

    Recorder doubled;
    LinkFaults dup;
    dup.duplicate = 1;
    LossyLink doubling = makeLink(doubled, dup);
    doubling.pass(datagram(1), 0);
    doubling.pass(datagram(2), 0);
    // Each copy leaves right after its original, before the next datagram is passed.
    EXPECT_EQ(doubled.delivered, (std::vector<std::uint8_t>{1, 1, 2, 2}));
}

TEST(LossyLink, AHeldDatagramFollowsItsSuccessorOrItsTimeLimit) {
    Recorder recorder;
    LinkFaults faults;
    faults.reorder = 1;
    faults.holdMs = 50;
    LossyLink link = makeLink(recorder, faults);
    link.pass(datagram(1), 1000); // held
    // The time limit counts from the moment of holding: 1000 + 50 = 1050.
    EXPECT_EQ(link.nextDue(), std::optional<std::uint64_t>(1050));
    link.pass(datagram(2), 1010); // only one is held at a time: this one passes, then 1
    EXPECT_EQ(recorder.delivered, (std::vector<std::uint8_t>{2, 1}));

    link.pass(datagram(3), 2000); // held again
    // One millisecond short of the limit 2000 + 50, so nothing may leave yet; the tick at exactly
    // 2050 releases it.
    link.tick(2049);
    EXPECT_EQ(recorder.delivered.size(), 2u);
    link.tick(2050);
    EXPECT_EQ(recorder.delivered, (std::vector<std::uint8_t>{2, 1, 3}));
    EXPECT_FALSE(link.nextDue());
}

TEST(LossyLink, TheSameSeedReplaysTheSameDecisions) {
    LinkFaults faults;
    faults.loss = 0.3;
    faults.duplicate = 0.2;
    faults.reorder = 0.2;
    auto run = [&faults](std::uint64_t seed) {
        Recorder recorder;
        LossyLink link = makeLink(recorder, faults, seed);
        for (std::uint8_t i = 0; i < 200; ++i) link.pass(datagram(i), i);
        // Far past the last pass at 199, so that a datagram still held at the end can come out
        // before the runs are compared.
        link.tick(10'000);
        return recorder.delivered;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
    // Roughly the loss asked for: 200 datagrams, 30 %.
    const std::vector<std::uint8_t> delivered = run(42);
    // The set folds duplicates together, so this counts the tags that never arrived, about 60 of
    // 200. The bounds are wide enough for chance, and the fixed seed keeps the result the same on
    // each run.
    const std::size_t lost = 200 - std::set<std::uint8_t>(delivered.begin(), delivered.end()).size();
    EXPECT_GT(lost, 30u);
    EXPECT_LT(lost, 90u);
}

// What a delaying link delivered: each datagram's tag and the time it came out.
struct Arrivals {
    std::vector<std::pair<std::uint8_t, std::uint64_t>> seen;
    // The callback stamps each arrival with this value, so a test must set it before the pass or
    // tick that may deliver.
    std::uint64_t now = 0;
};

LossyLink timedLink(Arrivals& arrivals, const LinkFaults& faults, std::uint64_t seed = 1) {
    return LossyLink(
        "out", faults, seed,
        [&arrivals](const Datagram& d) { arrivals.seen.emplace_back(d.bytes[0], arrivals.now); },
        LossyLink::Log());
}

// One datagram a millisecond from time 0, the clock then moved to each next due time until
// nothing is left on the way: what came out, and when.
Arrivals sendEveryMs(const LinkFaults& faults, int datagrams, std::uint64_t seed = 1) {
    Arrivals arrivals;
    LossyLink link = timedLink(arrivals, faults, seed);
    for (int i = 0; i < datagrams; ++i) {
        arrivals.now = static_cast<std::uint64_t>(i);
        // The tag is the sending time cut to one byte, so tags stay unique only up to 256
        // datagrams.
        link.pass(datagram(static_cast<std::uint8_t>(i)), arrivals.now);
        link.tick(arrivals.now);
    }
    // Bounded: a link that does not let go of what is due must fail here, not hang.
    for (int turn = 0; link.nextDue() && turn < 100'000; ++turn) {
        // Jumps straight to the next due time, so each datagram is stamped with the time it was
        // due.
        arrivals.now = *link.nextDue();
        link.tick(arrivals.now);
    }
    return arrivals;
}

TEST(LossyLink, ADelayedDatagramLeavesWhenItsTimeComesInTheOrderItCame) {
    LinkFaults faults;
    faults.delayMs = 100;
    Arrivals arrivals;
    LossyLink link = timedLink(arrivals, faults);
    link.pass(datagram(1), 0);
    link.pass(datagram(2), 10);
    link.pass(datagram(3), 10);
    EXPECT_EQ(link.nextDue(), std::optional<std::uint64_t>(100));
    EXPECT_EQ(link.delayedNow(), 3u);
    link.tick(99);
    EXPECT_TRUE(arrivals.seen.empty());
    arrivals.now = 100;
    link.tick(100);
    EXPECT_EQ(link.nextDue(), std::optional<std::uint64_t>(110));
    arrivals.now = 110;
    link.tick(110);
    using Seen = std::vector<std::pair<std::uint8_t, std::uint64_t>>;
    // Datagrams 2 and 3 are both due at 110; for equal times the order of arrival decides.
    EXPECT_EQ(arrivals.seen, (Seen{{1, 100}, {2, 110}, {3, 110}}));
    EXPECT_FALSE(link.nextDue());
    // This count is a running total and stays at 3 after the datagrams have left, unlike
    // delayedNow, which gives those waiting at the moment.
    EXPECT_EQ(link.counts().delayed, 3u);
}

TEST(LossyLink, JitterSpreadsEachDelayBothWaysAndLetsLaterDatagramsOvertake) {
    struct Case {
        std::uint64_t delay, jitter;
    };
    // The latencies allowed are 20 to 180, 0 to 60 (10 - 50 is cut off at 0), 0 to 30, and exactly
    // 250.
    for (const Case c : {Case{100, 80}, Case{10, 50}, Case{0, 30}, Case{250, 0}}) {
        SCOPED_TRACE("delay " + std::to_string(c.delay) + " jitter " + std::to_string(c.jitter));
        LinkFaults faults;
        faults.delayMs = c.delay;
        faults.jitterMs = c.jitter;
        const int n = 250;
        const Arrivals arrivals = sendEveryMs(faults, n);
        ASSERT_EQ(arrivals.seen.size(), static_cast<std::size_t>(n));
        // The values are unsigned, so a plain 10 - 50 would wrap to a huge number instead of
        // stopping at 0.
        const std::uint64_t low = c.delay > c.jitter ? c.delay - c.jitter : 0;
        const std::uint64_t high = c.delay + c.jitter;
        std::uint64_t shortest = UINT64_MAX, longest = 0, previous = 0;
        bool overtaken = false;
        std::uint8_t lastTag = 0;
        for (const auto& [tag, at] : arrivals.seen) {
            const std::uint64_t latency = at - tag; // sent at time tag
            shortest = std::min(shortest, latency);
            longest = std::max(longest, latency);
            EXPECT_GE(at, previous) << "a datagram left before one due earlier";
            // Tags rise with the sending time, so a smaller tag after a larger one means that the
            // later datagram came out first.
            overtaken = overtaken || tag < lastTag;
            previous = at;
            lastTag = tag;
        }
        EXPECT_GE(shortest, low);
        EXPECT_LE(longest, high);
        // Both ends of the range are reached (or nearly: 250 draws), not only one side of it.
        EXPECT_LE(shortest, low + c.jitter / 4);
        EXPECT_GE(longest, high - c.jitter / 4);
        EXPECT_EQ(overtaken, c.jitter > 0);
    }
}

TEST(LossyLink, TheSameSeedReplaysTheSameDelaysAndFaults) {
    LinkFaults faults;
    faults.loss = 0.1;
    faults.duplicate = 0.1;
    faults.reorder = 0.1;
    faults.holdMs = 5;
    faults.delayMs = 40;
    faults.jitterMs = 30;
    const auto run = [&faults](std::uint64_t seed) { return sendEveryMs(faults, 200, seed).seen; };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
}

TEST(LossyLink, AHeldDatagramIsDelayedFromItsRelease) {
    LinkFaults faults;
    faults.reorder = 1;
    faults.delayMs = 50;
    Arrivals arrivals;
    LossyLink link = timedLink(arrivals, faults);
    link.pass(datagram(1), 0);  // held
    link.pass(datagram(2), 10); // passes, then 1 goes after it
    EXPECT_EQ(link.counts().heldBack, 1u);
    arrivals.now = 60;
    link.tick(60);
    using Seen = std::vector<std::pair<std::uint8_t, std::uint64_t>>;
    // Datagram 1 is released at 10 and due at 10 + 50 = 60, behind datagram 2. Had its delay
    // counted from its arrival at 0, it would be due at 50 and come out first.
    EXPECT_EQ(arrivals.seen, (Seen{{2, 60}, {1, 60}}));
}

TEST(LossyLink, AtMostMaxDelayedWaitAndTheOneMoreIsDroppedAndCounted) {
    Recorder recorder;
    LinkFaults faults;
    faults.delayMs = 10;
    faults.maxDelayed = 3;
    LossyLink link = makeLink(recorder, faults);
    for (std::uint8_t i = 1; i <= 5; ++i) link.pass(datagram(i), 0);
    EXPECT_EQ(link.delayedNow(), 3u);
    EXPECT_EQ(link.counts().overflowed, 2u);
    // Datagrams 4 and 5 find the three places taken. The newcomer is dropped, not one that already
    // waits.
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"overflow in 127.0.0.1:5000 len 3",
                                                      "overflow in 127.0.0.1:5000 len 3"}));
    link.tick(10);
    EXPECT_EQ(recorder.delivered, (std::vector<std::uint8_t>{1, 2, 3}));
    // Once they have left there is room again.
    link.pass(datagram(6), 10);
    // Datagram 6 would be due at 20; flush lets it go without the clock getting there.
    link.flush();
    EXPECT_EQ(recorder.delivered, (std::vector<std::uint8_t>{1, 2, 3, 6}));
    EXPECT_EQ(link.counts().overflowed, 2u);
}

TEST(LossyLink, FlushLetsEveryDelayedDatagramGoInTheOrderOfItsTime) {
    LinkFaults faults;
    faults.delayMs = 1000;
    faults.jitterMs = 900;
    Arrivals flushed;
    LossyLink link = timedLink(flushed, faults);
    for (std::uint8_t i = 0; i < 50; ++i) link.pass(datagram(i), i);
    link.flush();
    EXPECT_FALSE(link.nextDue());
    // The same datagrams through the clock: the same order.
    const Arrivals timed = sendEveryMs(faults, 50);
    // Both links use the default seed and the same sending times, so they draw the same delays.
    // Only the tags are compared, since flushed.now stays at 0 during the flush.
    ASSERT_EQ(flushed.seen.size(), timed.seen.size());
    for (std::size_t i = 0; i < timed.seen.size(); ++i)
        EXPECT_EQ(flushed.seen[i].first, timed.seen[i].first) << "at " << i;
}

TEST(SeededRandom, IsUniformInTheUnitInterval) {
    SeededRandom random(7);
    double sum = 0;
    for (int i = 0; i < 10000; ++i) {
        const double u = random.unit();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        sum += u;
    }
    // The mean of 10000 uniform draws has a standard deviation of about 0.003, so 0.02 leaves
    // ample room.
    EXPECT_NEAR(sum / 10000, 0.5, 0.02);
}

} // namespace
} // namespace kestrune::server
