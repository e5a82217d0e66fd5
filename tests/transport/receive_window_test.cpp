// The 32-packet receive window on its own: which incoming numbers it takes as new, how its base
// and bits move, its wrap past 65535, and which refused numbers it knows to have come before.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "transport/receive_window.h"

using namespace kestrune; // the library's internals under test

namespace {

// ---- which numbers are new, as a table of arrivals -------------------------------------------

struct Arrival {
    std::uint16_t seq;
    bool accepted;
    // Both values after the arrival are checked for refused numbers too; in that case they repeat
    // the state before it, because a refusal must not move the window.
    std::uint16_t expectedAfter;
    // Bit k stands for the number expectedAfter + k: with base 10, packet 12 sets bit(2). Bit 0
    // stays clear in every row, since the base is the number still missing and taking it moves the
    // base on.
    std::uint32_t bitsAfter;
};

struct WindowCase {
    const char* name;
    // With 0 the test builds a default window and does not look at bits.
    std::uint16_t expected; // 0: nothing numbered seen yet
    std::uint32_t bits;
    std::vector<Arrival> arrivals;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, AcceptsEachNumberOnceInsideTheWindow) {
    const WindowCase& c = GetParam();
    ReceiveWindow window = c.expected == 0 ? ReceiveWindow() : ReceiveWindow::at(c.expected, c.bits);
    // One window lives through the whole row, so the state expected after one arrival is the
    // starting point of the next, and the order of arrivals matters.
    for (const Arrival& a : c.arrivals) {
        // Adds the packet number to any failure below, which would otherwise name only the row.
        SCOPED_TRACE("packet " + std::to_string(a.seq));
        EXPECT_EQ(window.accept(a.seq), a.accepted);
        EXPECT_EQ(window.expectedSeq(), a.expectedAfter);
        EXPECT_EQ(window.windowBits(), a.bitsAfter);
    }
}

// The window has 32 bits, so k has to stay within 0 to 31; shifting by 32 would be undefined.
constexpr std::uint32_t bit(unsigned k) { return 1u << k; }

// With base 100 the window spans 100 to 131: 131 sets bit 31, 132 is beyond the top and 99 below
// the base. Taking 100 moves the base to 101, so 131 slides down to bit 30. When 101, 102 and 104
// are already held, taking 100 moves the base to 103 and leaves 104 at bit 1. Taking 65535 at the
// base wraps it to 0, the unseeded state. A number from the lower half, up to 0x7fff, may then
// seed the window, while one from 0x8000 up is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, Window,
    ::testing::Values(
        WindowCase{"in_order", 10, 0, {{10, true, 11, 0}, {11, true, 12, 0}, {12, true, 13, 0}}},
        WindowCase{"out_of_order_fills_bits_then_advances",
                   10, 0, {{12, true, 10, bit(2)}, {11, true, 10, bit(2) | bit(1)}, {10, true, 13, 0}}},
        WindowCase{"edges_of_the_window",
                   100, 0,
                   {{131, true, 100, bit(31)},
                    {132, false, 100, bit(31)},
                    {99, false, 100, bit(31)},
                    {100, true, 101, bit(30)}}},
        WindowCase{"base_advances_past_every_consecutive_number",
                   100, 0,
                   {{101, true, 100, bit(1)},
                    {102, true, 100, bit(1) | bit(2)},
                    {104, true, 100, bit(1) | bit(2) | bit(4)},
                    {100, true, 103, bit(1)},
                    {103, true, 105, 0}}},
        WindowCase{"duplicate_inside_the_window", 10, 0, {{12, true, 10, bit(2)}, {12, false, 10, bit(2)}}},
        WindowCase{"duplicate_below_the_base", 10, 0, {{10, true, 11, 0}, {10, false, 11, 0}}},
        WindowCase{"first_number_seeds_the_window", 0, 0,
                   {{40000, true, 40001, 0}, {40000, false, 40001, 0}}},
        WindowCase{"base_wraps_to_unseeded_and_the_next_number_seeds_it",
                   65535, 0, {{65535, true, 0, 0}, {7, true, 8, 0}}},
        WindowCase{"wrapped_numbers_are_refused_until_the_base_wraps", 65530, 0, {{3, false, 65530, 0}}},
        WindowCase{"run_across_65535_leaves_no_bits",
                   65530, 0,
                   {{65535, true, 65530, bit(5)},
                    {65531, true, 65530, bit(5) | bit(1)},
                    {65530, true, 65532, bit(3)},
                    {65533, true, 65532, bit(3) | bit(1)},
                    {65532, true, 65534, bit(1)},
                    {65534, true, 0, 0},
                    {2, true, 3, 0}}},
        WindowCase{"window_top_past_65535_holds_only_real_numbers",
                   65504, 0, {{65535, true, 65504, bit(31)}, {1, false, 65504, bit(31)}}},
        WindowCase{"seeding_with_65535_leaves_the_window_unseeded", 0, 0,
                   {{65535, true, 0, 0}, {3, true, 4, 0}}},
        WindowCase{"late_copies_from_before_the_wrap_do_not_seed_the_window",
                   65534, 0,
                   {{65534, true, 65535, 0},
                    {65535, true, 0, 0},
                    {65535, false, 0, 0},
                    {65504, false, 0, 0},
                    {1, true, 2, 0},
                    {65535, false, 2, 0}}},
        WindowCase{"numbers_in_the_lower_half_seed_the_window_after_the_wrap",
                   65535, 0, {{65535, true, 0, 0}, {0x8000, false, 0, 0}, {0x7fff, true, 0x8000, 0}}},
        WindowCase{"a_number_below_the_run_that_wrapped_does_not_seed_the_window_either", 0, 0,
                   {{65535, true, 0, 0}, {65534, false, 0, 0}, {65535, false, 0, 0}, {3, true, 4, 0}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---- which refused numbers came in before -----------------------------------------------------

// Only these are acknowledged again when a copy comes (ServerSession); a number the window
// refuses without having seen it must never be, or the server would take it as delivered.
struct CopyCase {
    const char* name;
    std::vector<std::uint16_t> arrivals; // into a fresh window: the first one seeds it
    // Each pair holds a number and whether it has come in, asked once all arrivals are done.
    std::vector<std::pair<std::uint16_t, bool>> receivedBefore;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// from, then every number up to (not including) to, counting through the wrap and skipping 0.
std::vector<std::uint16_t> run(std::uint16_t from, std::uint16_t to) {
    std::vector<std::uint16_t> numbers;
    // The loop ends on equality rather than on order because to may be smaller than from. The sum
    // is computed as int, so the cast is what wraps 65535 to 0: run(65535, 3) gives 65535, 1, 2.
    // Equal ends give an empty run.
    for (std::uint16_t n = from; n != to; n = static_cast<std::uint16_t>(n + 1))
        if (n != 0) numbers.push_back(n);
    return numbers;
}

class ReceivedBefore : public ::testing::TestWithParam<CopyCase> {};

TEST_P(ReceivedBefore, KnowsExactlyTheNumbersThatCameIn) {
    ReceiveWindow window;
    // The results are dropped on purpose, since an arrival may be refused: 199 after the seed 200
    // is, and must then count as never received.
    for (std::uint16_t seq : GetParam().arrivals) window.accept(seq);
    for (const auto& [seq, expected] : GetParam().receivedBefore) {
        SCOPED_TRACE("packet " + std::to_string(seq));
        EXPECT_EQ(window.receivedBefore(seq), expected);
    }
}

// After 100, 101, 102 and 105 the base is 103, so 134 is the last number inside the window and 135
// the first beyond it; neither has come in. The two quarter cases mark where the wrapped run is
// forgotten: with base 0xbfff, 65535 lies 0x4000 above it, a quarter of the 65536 values, and is
// still known. One step later, with base 0xc000, the distance is 0x3fff and the answer becomes
// false.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivedBefore,
    ::testing::Values(
        CopyCase{"fresh_window_knows_nothing", {}, {{1, false}, {100, false}, {65535, false}}},
        CopyCase{"run_from_the_seed_and_bits_above_the_base",
                 {100, 101, 102, 105},
                 {{99, false}, {100, true}, {102, true}, {103, false}, {104, false}, {105, true},
                  {134, false}, {135, false}}},
        CopyCase{"nothing_before_the_seed", {200, 199}, {{199, false}, {200, true}}},
        CopyCase{"the_run_that_wrapped", {65534, 65535},
                 {{65535, true}, {65534, true}, {65533, false}, {1, false}}},
        CopyCase{"the_whole_of_a_long_run_that_wrapped", run(30000, 0),
                 {{65535, true}, {0x8000, true}, {0x7fff, true}, {30000, true}, {29999, false}, {1, false}}},
        CopyCase{"the_run_before_the_wrap_is_known_after_a_new_seed", {65534, 65535, 5},
                 {{5, true}, {4, false}, {65535, true}, {65534, true}, {65533, false}}},
        CopyCase{"the_wrapped_run_is_known_while_a_quarter_of_the_range_above_the_base", run(65535, 0xbfff),
                 {{65535, true}, {0xbffe, true}, {0xbfff, false}}},
        CopyCase{"knowledge_of_the_wrapped_run_ends_a_quarter_of_the_range_below_it", run(65535, 0xc000),
                 {{65535, false}, {0xbfff, true}, {0xc000, false}}},
        CopyCase{"numbers_below_the_run_that_wrapped_never_came_in", run(65500, 0),
                 {{65499, false}, {65500, true}, {0x8000, false}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---- after the wrap: copies of the run that wrapped, and the server's own numbers again -------

// The run from `seed` has come in whole up to 65535 and the window waits for a seed; then the
// steps arrive, each number from `first` to `last` in turn. A copy is refused and acknowledged
// again (received before); a number refused as outside was never received, or may be one of
// the server's own too far ahead, and is not acknowledged.
enum class Verdict { New, Copy, Outside };

// Both ends are included, so {5, 5} is a single packet and {1, 3} is three. Every number of the
// step must get the same verdict.
struct Step {
    std::uint16_t first;
    std::uint16_t last;
    Verdict verdict;
};

struct WrapCase {
    const char* name;
    // First number of the run that wrapped. It decides what counts as a copy: after a run from
    // 100, 150 is one while 50 is not.
    std::uint16_t seed;
    std::vector<Step> steps;
    const char* why;
};

// Printing the reason next to the name lets a failing row explain itself without a look at the
// table.
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name << ": " << c.why; }

class AfterTheWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(AfterTheWrap, CopiesOfTheWrappedRunNeverSeedAndTheServersNumbersComeIn) {
    const WrapCase& c = GetParam();
    SCOPED_TRACE(c.why);
    ReceiveWindow window;
    // The counter is 32 bits wide because a 16-bit one could never exceed 65535 and the loop would
    // not end. The same holds for the step loop, where one step runs up to 65535.
    for (std::uint32_t s = c.seed; s <= 65535; ++s) ASSERT_TRUE(window.accept(static_cast<std::uint16_t>(s)));
    // The steps make sense only from the unseeded state after the wrap, so the test stops here if
    // the base is anything else.
    ASSERT_EQ(window.expectedSeq(), 0);
    for (const Step& step : c.steps) {
        for (std::uint32_t s = step.first; s <= step.last; ++s) {
            const auto seq = static_cast<std::uint16_t>(s);
            SCOPED_TRACE("packet " + std::to_string(seq));
            // Each verdict depends on the numbers taken before it, so the first wrong one ends the
            // test instead of causing a chain of failures.
            ASSERT_EQ(window.accept(seq), step.verdict == Verdict::New);
            if (step.verdict != Verdict::New) {
                // accept refuses Copy and Outside alike; receivedBefore is what tells them apart,
                // and it is asked only after a refusal.
                EXPECT_EQ(window.receivedBefore(seq), step.verdict == Verdict::Copy);
            }
        }
    }
}

// Short names for the verdicts keep the table rows below readable.
constexpr Verdict New = Verdict::New;
constexpr Verdict Copy = Verdict::Copy;
constexpr Verdict Outside = Verdict::Outside;

// Three things decide a row. While the window is unseeded, numbers from the seed up are copies,
// and below it only the lower half may seed: after a run from 40000, 20000 seeds but 39999 is
// outside. A run from 1 is the exception, as 1 must be able to seed again. Once seeded, distance
// counts: with base 4, 30005 is 30001 above, more than a quarter of the range, hence a copy, while
// 150 is only 146 above and stays outside. Numbers inside the new window are new even if the old
// run held them, as 5 is after 1 to 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, AfterTheWrap,
    ::testing::Values(
        WrapCase{"seed_5_copy_of_the_seed_first", 5, {{5, 5, Copy}, {1, 3, New}, {5, 5, New}},
                 "5 came before the wrap: it may not seed, so the server's 1 to 5 come in"},
        WrapCase{"seed_5_replay_after_the_seed_first", 5, {{3000, 3000, Copy}, {1, 4, New}},
                 "3000 came before the wrap: seeding there would refuse the server's 1 for good"},
        WrapCase{"seed_5_replay_after_the_seed_once_seeded", 5, {{1, 3, New}, {40000, 40000, Copy}},
                 "40000 lies far above the new base: a copy, acknowledged again"},
        WrapCase{"seed_100_replay_after_the_seed_first", 100, {{150, 150, Copy}, {1, 3, New}},
                 "150 came before the wrap: refused as a copy until a number below 100 seeds"},
        WrapCase{"seed_100_replay_before_the_seed", 100, {{50, 50, New}, {1, 3, Outside}, {51, 51, New}},
                 "50 never came: it may be the server's own, so it seeds, as any first number does"},
        WrapCase{"seed_100_replay_close_above_the_new_base", 100, {{1, 3, New}, {150, 150, Outside}},
                 "150 came, but could be the server's own sent ahead: refused, not acknowledged"},
        WrapCase{"seed_100_the_servers_numbers_come_round_past_the_old_seed", 100,
                 {{1, 200, New}, {100, 100, Copy}},
                 "once 1 has seeded, the ordinary window takes the server's 100 and on again"},
        WrapCase{"seed_30000_replay_after_the_seed_first", 30000, {{30005, 30005, Copy}, {1, 3, New}},
                 "the replayed 30005 is not delivered twice and the server's 1, 2, 3 come in"},
        WrapCase{"seed_30000_replay_after_the_seed_once_seeded", 30000, {{1, 3, New}, {30005, 30005, Copy}},
                 "30005 lies a quarter of the range above the new base: a copy, acknowledged again"},
        WrapCase{"seed_30000_number_just_below_the_seed", 30000, {{29999, 29999, New}, {30000, 30000, New}},
                 "29999 never came: it seeds, and from there the ordinary window decides, as for any seed"},
        WrapCase{"seed_40000_replay_after_the_seed_first", 40000, {{40001, 40001, Copy}, {1, 3, New}},
                 "40001 came before the wrap: a copy"},
        WrapCase{"seed_40000_replay_before_the_seed_in_the_upper_half", 40000, {{39999, 39999, Outside}, {1, 3, New}},
                 "39999 never came, and no first number after a wrap stands in the upper half"},
        WrapCase{"seed_40000_replay_before_the_seed_in_the_lower_half", 40000, {{20000, 20000, New}, {1, 1, Outside}},
                 "20000 never came: it seeds, and the server's 1 is then refused as when it is lost"},
        WrapCase{"seed_65000_late_copy_of_65535_first", 65000, {{65535, 65535, Copy}, {1, 3, New}},
                 "the server resends 65535 when our acknowledgement is lost: a copy"},
        WrapCase{"seed_65000_replay_before_the_seed", 65000, {{64999, 64999, Outside}, {1, 3, New}},
                 "64999 never came and stands in the upper half: refused, not acknowledged"},
        WrapCase{"seed_65000_replay_of_the_seed_once_seeded", 65000, {{1, 3, New}, {65000, 65000, Copy}},
                 "65000 came before the wrap, far above the new base: a copy"},
        WrapCase{"seed_1_the_server_number_1_seeds", 1, {{2, 2, Copy}, {1, 3, New}},
                 "a run from 1 received every number: 1, the server's first after its wrap, seeds"},
        WrapCase{"a_later_wrap_puts_its_run_in_place", 30000,
                 {{10, 65535, New}, {20, 20, Copy}, {30005, 30005, Copy}, {5, 5, New}},
                 "after the run from 10 wrapped, 20 is a copy and 5 seeds"}),
    [](const auto& tc) { return std::string(tc.param.name); });

} // namespace
