// The send queue's links: packets taken out anywhere (an acknowledgement may name any queued
// packet, not only the head) leave the others linked both ways, in order, with the right ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "transport/packet_queue.h"

using namespace kestrune; // the library's internals under test

namespace {

using Seqs = std::vector<std::uint16_t>;

Seqs forwards(const PacketQueue& queue) {
    Seqs seqs;
    queue.forEach([&seqs](const OutPacket& p) { seqs.push_back(p.seq); });
    return seqs;
}

Seqs backwards(const PacketQueue& queue) {
    Seqs seqs;
    for (const OutPacket* p = queue.back(); p; p = p->queuePrev) seqs.push_back(p->seq);
    return Seqs(seqs.rbegin(), seqs.rend());
}

struct RemovalCase {
    const char* name;
    Seqs removed; // taken out in this order from a queue of 1, 2, 3, 4
    Seqs left;
};

void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class QueueRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(QueueRemoval, KeepsTheOthersLinkedInOrder) {
    const RemovalCase& c = GetParam();
    PacketQueue queue;
    OutPacket* packets[5] = {};
    for (std::uint16_t seq = 1; seq <= 4; ++seq) {
        packets[seq] = new OutPacket(5, seq);
        queue.pushBack(packets[seq]);
    }
    for (const std::uint16_t seq : c.removed) {
        queue.remove(packets[seq]);
        EXPECT_EQ(packets[seq]->queuePrev, nullptr);
        EXPECT_EQ(packets[seq]->queueNext, nullptr);
        delete packets[seq];
        EXPECT_EQ(forwards(queue), backwards(queue)) << "after taking out " << seq;
    }
    EXPECT_EQ(forwards(queue), c.left);
    EXPECT_EQ(queue.size(), c.left.size());
    EXPECT_EQ(queue.empty(), c.left.empty());
    EXPECT_EQ(queue.front() ? queue.front()->seq : 0, c.left.empty() ? 0 : c.left.front());
    EXPECT_EQ(queue.back() ? queue.back()->seq : 0, c.left.empty() ? 0 : c.left.back());

    // The queue goes on working at its back: a packet appended now follows what is left.
    queue.pushBack(new OutPacket(5, 9));
    Seqs expected = c.left;
    expected.push_back(9);
    EXPECT_EQ(forwards(queue), expected);
    EXPECT_EQ(backwards(queue), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, QueueRemoval,
    ::testing::Values(RemovalCase{"head", {1}, {2, 3, 4}},
                      RemovalCase{"second", {2}, {1, 3, 4}},
                      RemovalCase{"third", {3}, {1, 2, 4}},
                      RemovalCase{"tail", {4}, {1, 2, 3}},
                      RemovalCase{"middle_two", {2, 3}, {1, 4}},
                      RemovalCase{"tail_then_head", {4, 1}, {2, 3}},
                      RemovalCase{"all_from_the_middle_out", {3, 2, 4, 1}, {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(QueuePopFront, TakesTheHeadAndLeavesTheRestLinked) {
    PacketQueue queue;
    for (std::uint16_t seq = 1; seq <= 3; ++seq) queue.pushBack(new OutPacket(5, seq));
    std::unique_ptr<OutPacket> head(queue.popFront());
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->seq, 1);
    EXPECT_EQ(forwards(queue), (Seqs{2, 3}));
    EXPECT_EQ(backwards(queue), (Seqs{2, 3}));
    queue.clear();
    EXPECT_EQ(queue.popFront(), nullptr);
}

} // namespace
