// One direction of a bad network, seeded so that a run replays exactly: each datagram passed in is
// dropped, or delivered once or twice, and any copy may be held back and released only after
// later datagrams, so that it arrives out of order. It allocates nothing per datagram: held
// copies live in a fixed set of slots (a copy that finds them full goes out at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>

class LossyLink {
public:
    struct Rates {
        double loss = 0;        // share of datagrams dropped
        double duplication = 0; // share of the rest delivered twice
        double reordering = 0;  // share of copies held back behind later datagrams
    };
    struct Counts {
        std::uint64_t passedIn = 0;
        std::uint64_t dropped = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t heldBack = 0;
        std::uint64_t delivered = 0;
    };
    using Deliver = std::function<void(const std::uint8_t* bytes, std::size_t size)>;

    static constexpr std::size_t kMaxDatagram = 2048;
    static constexpr std::size_t kHoldSlots = 16;
    static constexpr int kMaxHoldBehind = 3; // a held copy is released after 1 to 3 later ones

    LossyLink(std::uint64_t seed, Rates rates, Deliver deliver);

    // A datagram longer than kMaxDatagram is dropped (counted as such).
    void send(const std::uint8_t* bytes, std::size_t size);
    // Delivers every held copy, oldest first.
    void flush();

    std::size_t held() const;
    const Counts& counts() const { return counts_; }
    const Rates& rates() const { return rates_; }

private:
    struct Slot {
        bool used = false;
        int behind = 0; // later datagrams still to pass before this one goes
        std::uint64_t order = 0;
        std::size_t size = 0;
        std::uint8_t bytes[kMaxDatagram];
    };

    bool chance(double rate);
    void copy(const std::uint8_t* bytes, std::size_t size);
    void deliver(const std::uint8_t* bytes, std::size_t size);
    void releaseDue();
    void release(Slot& slot);

    std::mt19937_64 random_;
    Rates rates_;
    Deliver deliver_;
    Counts counts_;
    std::uint64_t nextOrder_ = 0;
    Slot slots_[kHoldSlots];
};
