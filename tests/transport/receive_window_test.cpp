// The 32-packet receive window on its own: which incoming numbers it takes as new, how its base
// and bits move, its wrap past 65535, and which refused numbers it knows to have come before.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "transport/receive_window.h"

namespace {

// ---- which numbers are new, as a table of arrivals -------------------------------------------

struct Arrival {
    std::uint16_t seq;
    // What accept must return: true for a number taken as new.
    bool accepted;
    // The base, the lowest number still awaited; 0 when the next acceptable number is to seed the
    // window.
    std::uint16_t expectedAfter;
    // Bit k stands for the number expectedAfter + k, so the same packet moves to a lower bit as
    // the base advances.
    std::uint32_t bitsAfter;
};

struct WindowCase {
    const char* name;
    std::uint16_t expected; // 0: nothing numbered seen yet
    // Used only when expected is not 0; a fresh window starts without bits.
    std::uint32_t bits;
    // Fed to one window in this order, each step building on the state the previous one left.
    std::vector<Arrival> arrivals;
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.name; }

// A base of 0 arises in two ways that behave differently. A fresh window lets any non-zero number
// seed it, 40000 for example. A window whose base has run past 65535 is seeded only by the lower
// half, up to 0x7fff; higher numbers are refused as late copies from before the wrap. The window
// therefore has to remember more than its base and bits.
class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, AcceptsEachNumberOnceInsideTheWindow) {
    const WindowCase& c = GetParam();
    // An expected value of 0 takes the default constructor, giving a window that has seen nothing,
    // not one that has wrapped.
    ReceiveWindow window = c.expected == 0 ? ReceiveWindow() : ReceiveWindow::at(c.expected, c.bits);
    for (const Arrival& a : c.arrivals) {
        SCOPED_TRACE("packet " + std::to_string(a.seq));
        EXPECT_EQ(window.accept(a.seq), a.accepted);
        EXPECT_EQ(window.expectedSeq(), a.expectedAfter);
        EXPECT_EQ(window.windowBits(), a.bitsAfter);
    }
}

// k must stay below 32, the width of the type; a larger shift is undefined.
constexpr std::uint32_t bit(unsigned k) { return 1u << k; }

// With base 100, number 131 is the last inside (bit 31) and 132 is outside. Taking 100 moves the
// base to 101, so 131 drops to bit 30. When 101, 102 and 104 are already in, taking 100 jumps the
// base to 103 and leaves 104 at bit 1; 103 then carries it to 105. The window does not reach
// across the wrap: with base 65530, number 3 is refused until 65535 has been passed.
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
    // Numbers to ask about once the arrivals are in, each with the answer expected.
    std::vector<std::pair<std::uint16_t, bool>> receivedBefore;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

// from, then every number up to (not including) to, counting through the wrap and skipping 0.
std::vector<std::uint16_t> run(std::uint16_t from, std::uint16_t to) {
    std::vector<std::uint16_t> numbers;
    // The 16-bit counter wraps by itself, and comparing with != lets a run cross the wrap:
    // run(65535, 0x4000) gives 65535, then 1 to 0x3fff. With < that run would be empty. Equal ends
    // give an empty run.
    for (std::uint16_t n = from; n != to; n = static_cast<std::uint16_t>(n + 1))
        if (n != 0) numbers.push_back(n);
    return numbers;
}

class ReceivedBefore : public ::testing::TestWithParam<CopyCase> {};

// Being below the base is not enough to count as received. After 200 seeds the window, 199 is
// refused although it never came in, so the window has to know where its run began as well as
// where it ends.
TEST_P(ReceivedBefore, KnowsExactlyTheNumbersThatCameIn) {
    ReceiveWindow window;
    // The verdict is ignored on purpose: some cases include a number that is refused, and it must
    // not be remembered as received.
    for (std::uint16_t seq : GetParam().arrivals) window.accept(seq);
    for (const auto& [seq, expected] : GetParam().receivedBefore) {
        SCOPED_TRACE("packet " + std::to_string(seq));
        EXPECT_EQ(window.receivedBefore(seq), expected);
    }
}

// After 100, 101, 102 and 105 the base is 103 with 105 at bit 2, so 103 and 104 are gaps. After a
// wrap the run is remembered only down to 0x8000: 0x7fff did arrive in the run from 30000, yet the
// answer is false, because that number may now belong to a new packet. Once the base has climbed
// to 0x4000, even 65535 is no longer reported.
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
        CopyCase{"the_upper_half_of_a_long_run_that_wrapped", run(30000, 0),
                 {{65535, true}, {0x8000, true}, {0x7fff, false}, {1, false}}},
        CopyCase{"the_run_before_the_wrap_is_known_after_a_new_seed", {65534, 65535, 5},
                 {{5, true}, {4, false}, {65535, true}, {65534, true}, {65533, false}}},
        CopyCase{"knowledge_of_the_wrap_ends_at_the_first_quarter", run(65535, 0x4000),
                 {{65535, false}, {0x3fff, true}, {0x4000, false}}},
        CopyCase{"numbers_below_the_run_that_wrapped_never_came_in", run(65500, 0),
                 {{65499, false}, {65500, true}, {0x8000, false}}}),
    [](const auto& tc) { return std::string(tc.param.name); });

} // namespace
