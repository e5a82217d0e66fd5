// The in-memory network between the library's socket and the server engine: every datagram is
// lost, delivered once or twice, delayed (a little, or up to tens of seconds, which reorders it),
// or cut off by a partition, each by the run's own rates. Nothing here touches a socket or a
// clock: time is whatever the simulator says it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <vector>

#include "sim/scenario.h"
#include "sim/sim_random.h"

namespace sim {

enum class Direction : std::uint8_t { ToServer, ToClient };

struct Datagram {
    std::uint64_t deliverAtMs = 0;
    std::uint64_t order = 0; // ties in time go in the order they were sent
    Direction direction = Direction::ToServer;
    std::uint32_t serverPacket = 0; // which numbered server packet this is a copy of, 0: none
    std::vector<std::uint8_t> bytes;
};

class Network {
public:
    using Trace = std::function<void(const std::string&)>;

    Network(const Scenario& scenario, std::uint64_t seed);

    void send(Direction direction, const std::uint8_t* bytes, std::size_t length,
              std::uint32_t serverPacket, std::uint64_t nowMs);
    bool empty() const { return queue_.empty(); }
    std::uint64_t nextAtMs() const { return queue_.top().deliverAtMs; }
    Datagram pop();

    void cut(Direction direction, bool off) { cut_[static_cast<int>(direction)] = off; }
    bool isCut(Direction direction) const { return cut_[static_cast<int>(direction)]; }
    void setTrace(Trace trace) { trace_ = std::move(trace); }

    std::uint64_t sent = 0, lost = 0, duplicated = 0, delayedLong = 0, cutOff = 0;

private:
    struct Later {
        bool operator()(const Datagram& a, const Datagram& b) const {
            return a.deliverAtMs != b.deliverAtMs ? a.deliverAtMs > b.deliverAtMs : a.order > b.order;
        }
    };
    void note(const char* what, Direction direction, std::uint64_t delayMs = 0);

    const Scenario& scenario_;
    Rng random_;
    std::priority_queue<Datagram, std::vector<Datagram>, Later> queue_;
    std::uint64_t order_ = 0;
    bool cut_[2] = {false, false};
    Trace trace_;
};

} // namespace sim
