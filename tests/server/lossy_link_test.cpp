#include "server/lossy_link.h"

#include <gtest/gtest.h>

#include <set>

namespace kestrune::server {
namespace {

struct Recorder {
    std::vector<std::uint8_t> delivered; // first byte of each datagram
    std::vector<std::string> log;
};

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
    EXPECT_EQ(doubled.delivered, (std::vector<std::uint8_t>{1, 1, 2, 2}));
}

TEST(LossyLink, AHeldDatagramFollowsItsSuccessorOrItsTimeLimit) {
    Recorder recorder;
    LinkFaults faults;
    faults.reorder = 1;
    faults.holdMs = 50;
    LossyLink link = makeLink(recorder, faults);
    link.pass(datagram(1), 1000); // held
    EXPECT_EQ(link.nextDue(), std::optional<std::uint64_t>(1050));
    link.pass(datagram(2), 1010); // only one is held at a time: this one passes, then 1
    EXPECT_EQ(recorder.delivered, (std::vector<std::uint8_t>{2, 1}));

    link.pass(datagram(3), 2000); // held again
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
        link.tick(10'000);
        return recorder.delivered;
    };
    EXPECT_EQ(run(42), run(42));
    EXPECT_NE(run(42), run(43));
    // Roughly the loss asked for: 200 datagrams, 30 %.
    const std::vector<std::uint8_t> delivered = run(42);
    const std::size_t lost = 200 - std::set<std::uint8_t>(delivered.begin(), delivered.end()).size();
    EXPECT_GT(lost, 30u);
    EXPECT_LT(lost, 90u);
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
    EXPECT_NEAR(sum / 10000, 0.5, 0.02);
}

} // namespace
} // namespace kestrune::server
