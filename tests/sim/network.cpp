/*
 * Settles a datagram's fate at the moment it is sent and queues the surviving copies by delivery
 * time. send draws from the network's own random stream, then stamps each copy with an absolute
 * time and a running order number; pop hands out the earliest. Nothing here waits for that time to
 * come.
 */
#include "sim/network.h"

namespace sim {

Network::Network(const Scenario& scenario, std::uint64_t seed)
    : scenario_(scenario), random_(seed, 0x4e3700) {}

void Network::note(const char* what, Direction direction, std::uint64_t delayMs) {
    if (!trace_) return;
    std::string line = std::string("net ") + (direction == Direction::ToServer ? "->server " : "->client ") + what;
    if (delayMs) line += " " + std::to_string(delayMs) + " ms";
    trace_(line);
}

void Network::send(Direction direction, const std::uint8_t* bytes, std::size_t length,
                   std::uint32_t serverPacket, std::uint64_t nowMs) {
    ++sent;
    // The same draws whatever the outcome, so that one datagram's fate never shifts the next's.
    const bool lose = random_.chance(scenario_.loss);
    const bool twice = random_.chance(scenario_.duplication);
    const bool hold = random_.chance(scenario_.longDelay);
    if (isCut(direction)) {
        ++cutOff;
        note("cut off", direction);
        return;
    }
    if (lose) {
        ++lost;
        note("lost", direction);
        return;
    }
    if (twice) {
        ++duplicated;
        note("duplicated", direction);
    }
    for (int copy = 0; copy < (twice ? 2 : 1); ++copy) {
        std::uint64_t delay = scenario_.baseDelayMs + random_.below(scenario_.jitterMs + 1);
        if (random_.chance(scenario_.reordering)) delay += random_.range(1, scenario_.reorderMs);
        // Only the first copy is held, so the second of a duplicated datagram can overtake it. The
        // long delay replaces the one drawn above.
        if (hold && copy == 0) {
            ++delayedLong;
            delay = random_.range(1000, scenario_.longDelayMaxMs);
            note("held", direction, delay);
        }
        Datagram d;
        d.deliverAtMs = nowMs + delay;
        d.order = order_++;
        d.direction = direction;
        d.serverPacket = serverPacket;
        d.bytes.assign(bytes, bytes + length);
        queue_.push(std::move(d));
    }
}

Datagram Network::pop() {
    // top gives a const reference, hence the copy before pop destroys the element. The queue must
    // not be empty.
    Datagram d = queue_.top();
    queue_.pop();
    return d;
}

} // namespace sim
