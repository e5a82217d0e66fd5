#include "support/lossy_link.h"

#include <cstring>

LossyLink::LossyLink(std::uint64_t seed, Rates rates, Deliver deliver)
    : random_(seed), rates_(rates), deliver_(std::move(deliver)) {}

bool LossyLink::chance(double rate) {
    // 53 random bits as a fraction in [0, 1): the same on every platform for the same seed,
    // unlike the standard distributions, whose results the library implementations may differ in.
    const double fraction = static_cast<double>(random_() >> 11) * 0x1.0p-53;
    return fraction < rate;
}

void LossyLink::send(const std::uint8_t* bytes, std::size_t size) {
    ++counts_.passedIn;
    if (size > kMaxDatagram || chance(rates_.loss)) {
        ++counts_.dropped;
    } else {
        const bool twice = chance(rates_.duplication);
        if (twice) ++counts_.duplicated;
        copy(bytes, size);
        if (twice) copy(bytes, size);
    }
    releaseDue();
}

void LossyLink::copy(const std::uint8_t* bytes, std::size_t size) {
    if (chance(rates_.reordering)) {
        for (Slot& slot : slots_) {
            if (slot.used) continue;
            slot.used = true;
            // Counted down by this very datagram's releaseDue too, hence the + 1.
            slot.behind = 1 + 1 + static_cast<int>(random_() % kMaxHoldBehind);
            slot.order = nextOrder_++;
            slot.size = size;
            if (size > 0) std::memcpy(slot.bytes, bytes, size);
            ++counts_.heldBack;
            return;
        }
    }
    deliver(bytes, size);
}

void LossyLink::deliver(const std::uint8_t* bytes, std::size_t size) {
    ++counts_.delivered;
    deliver_(bytes, size);
}

void LossyLink::releaseDue() {
    for (Slot& slot : slots_)
        if (slot.used) --slot.behind;
    // Oldest first among those due; delivering may send again through this link (a server that
    // answers at once), so each release looks afresh.
    for (;;) {
        Slot* due = nullptr;
        for (Slot& slot : slots_)
            if (slot.used && slot.behind <= 0 && (!due || slot.order < due->order)) due = &slot;
        if (!due) return;
        release(*due);
    }
}

void LossyLink::release(Slot& slot) {
    // Out of the slot first: whatever the delivery sends through this link may take the slot.
    std::uint8_t bytes[kMaxDatagram];
    const std::size_t size = slot.size;
    if (size > 0) std::memcpy(bytes, slot.bytes, size);
    slot.used = false;
    deliver(bytes, size);
}

void LossyLink::flush() {
    for (;;) {
        Slot* oldest = nullptr;
        for (Slot& slot : slots_)
            if (slot.used && (!oldest || slot.order < oldest->order)) oldest = &slot;
        if (!oldest) return;
        release(*oldest);
    }
}

std::size_t LossyLink::held() const {
    std::size_t n = 0;
    for (const Slot& slot : slots_) n += slot.used ? 1 : 0;
    return n;
}
