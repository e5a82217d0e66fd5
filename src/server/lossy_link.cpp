#include "server/lossy_link.h"

#include <algorithm>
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

std::uint64_t LossyLink::drawLatency() {
    if (faults_.jitterMs == 0) return faults_.delayMs;
    // Uniform in [delay - jitter, delay + jitter], whole milliseconds, never below 0.
    const std::uint64_t span = 2 * faults_.jitterMs + 1;
    const auto offset = static_cast<std::uint64_t>(random_.unit() * static_cast<double>(span));
    const std::uint64_t low = faults_.delayMs + (offset < span ? offset : span - 1);
    return low > faults_.jitterMs ? low - faults_.jitterMs : 0;
}

bool LossyLink::leavesAfter(const Delayed& a, const Delayed& b) {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
}

void LossyLink::send(Datagram datagram, std::uint64_t due) {
    if (faults_.delayMs == 0 && faults_.jitterMs == 0) {
        deliver_(datagram);
        return;
    }
    if (delayed_.size() >= faults_.maxDelayed) {
        ++counts_.overflowed;
        note("overflow", datagram);
        return;
    }
    ++counts_.delayed;
    delayed_.push_back(Delayed{due, nextOrder_++, std::move(datagram)});
    std::push_heap(delayed_.begin(), delayed_.end(), leavesAfter);
}

void LossyLink::deliverDue(std::uint64_t nowMs) {
    while (!delayed_.empty() && delayed_.front().due <= nowMs) {
        std::pop_heap(delayed_.begin(), delayed_.end(), leavesAfter);
        // Off the heap first: what the delivery sends back through this link joins it.
        Datagram arrived = std::move(delayed_.back().datagram);
        delayed_.pop_back();
        deliver_(arrived);
    }
}

void LossyLink::pass(Datagram datagram, std::uint64_t nowMs) {
    const bool lose = random_.unit() < faults_.loss;
    const bool twice = random_.unit() < faults_.duplicate;
    const bool holdBack = random_.unit() < faults_.reorder;
    const std::uint64_t latency = drawLatency();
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
        heldLatency_ = latency;
        return;
    }
    if (twice) {
        ++counts_.duplicated;
        note("dup", datagram);
        send(datagram, nowMs + latency);
    }
    send(std::move(datagram), nowMs + latency);
    // The held datagram goes after the one that overtook it.
    if (held_) release(nowMs);
}

void LossyLink::release(std::uint64_t nowMs) {
    // Out of the slot first: whatever the delivery sends back through this link may be held.
    Datagram late = std::move(*held_);
    held_.reset();
    note("release", late);
    send(std::move(late), nowMs + heldLatency_);
}

void LossyLink::tick(std::uint64_t nowMs) {
    if (held_ && nowMs >= heldUntil_) release(nowMs);
    deliverDue(nowMs);
}

void LossyLink::flush() {
    if (held_) release(heldUntil_);
    deliverDue(UINT64_MAX);
}

std::optional<std::uint64_t> LossyLink::nextDue() const {
    std::optional<std::uint64_t> due;
    if (held_) due = heldUntil_;
    if (!delayed_.empty() && (!due || delayed_.front().due < *due)) due = delayed_.front().due;
    return due;
}

} // namespace kestrune::server
