#include "server/lossy_link.h"

#include <utility>

namespace kestrune::server {

std::uint64_t SeededRandom::next() {
    state_ += 0x9e3779b97f4a7c15u;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
}

double SeededRandom::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

namespace {

std::uint64_t streamSeed(std::uint64_t seed, const std::string& direction) {
    // Distinct, fixed streams per direction: what one direction draws never shifts the other.
    std::uint64_t mix = seed;
    for (const char c : direction) mix = mix * 1099511628211u + static_cast<unsigned char>(c);
    return mix;
}

} // namespace

LossyLink::LossyLink(std::string direction, const LinkFaults& faults, std::uint64_t seed,
                     Deliver deliver, Log log)
    : direction_(std::move(direction)), faults_(faults), random_(streamSeed(seed, direction_)),
      deliver_(std::move(deliver)), log_(std::move(log)) {}

void LossyLink::note(const char* what, const Datagram& datagram) {
    if (!log_) return;
    log_(std::string(what) + " " + direction_ + " " + datagram.peer.text() + " len " +
         std::to_string(datagram.bytes.size()));
}

void LossyLink::pass(Datagram datagram, std::uint64_t nowMs) {
    const bool lose = random_.unit() < faults_.loss;
    const bool twice = random_.unit() < faults_.duplicate;
    const bool holdBack = random_.unit() < faults_.reorder;
    ++counts_.passedIn;
    if (lose) {
        ++counts_.dropped;
        note("drop", datagram);
        return;
    }
    if (holdBack && !held_) {
        ++counts_.heldBack;
        note("hold", datagram);
        held_ = std::move(datagram);
        heldUntil_ = nowMs + faults_.holdMs;
        return;
    }
    deliver_(datagram);
    if (twice) {
        ++counts_.duplicated;
        note("dup", datagram);
        deliver_(datagram);
    }
    // The held datagram goes after the one that overtook it.
    if (held_) release();
}

void LossyLink::release() {
    // Out of the slot first: whatever the delivery sends back through this link may be held.
    Datagram late = std::move(*held_);
    held_.reset();
    note("release", late);
    deliver_(late);
}

void LossyLink::tick(std::uint64_t nowMs) {
    if (held_ && nowMs >= heldUntil_) release();
}

void LossyLink::flush() {
    if (held_) release();
}

std::optional<std::uint64_t> LossyLink::nextDue() const {
    if (!held_) return std::nullopt;
    return heldUntil_;
}

} // namespace kestrune::server
