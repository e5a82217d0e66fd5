// The operating system as the library sees it during a run: a clock that only the simulator
// moves, a generator that draws from the seed, and one datagram socket whose datagrams go into
// the simulated network and whose read notifications the simulator delivers from its own loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"
#include "sim/sim_random.h"

namespace sim {

// The two parties' addresses on the simulated network.
kestrune::platform::SocketAddress clientAddress(std::uint16_t port);
kestrune::platform::SocketAddress serverAddress();
constexpr char kServerHost[] = "10.0.0.1";
constexpr std::uint16_t kServerPort = 7000;

// What the client's socket may be given besides the server's datagrams.
enum class Oddity : std::uint8_t { None, Stranger, Short, OtherVersion, TooLong };

struct Received {
    std::vector<std::uint8_t> bytes;
    std::uint32_t serverPacket = 0;
    Oddity oddity = Oddity::None; // Stranger: from another address than the server's
};

class SimulatedPlatform final : public kestrune::platform::Clock,
                                public kestrune::platform::SocketStandIn,
                                public kestrune::platform::RandomStandIn {
public:
    using Outgoing = std::function<void(const std::uint8_t*, std::size_t,
                                        const kestrune::platform::SocketAddress&)>;

    // Installs itself as clock, sockets and generator; the destructor gives the system back.
    SimulatedPlatform(std::uint64_t seed, std::uint32_t tickStart, std::int64_t secondsStart,
                      Outgoing outgoing);
    ~SimulatedPlatform() override;
    SimulatedPlatform(const SimulatedPlatform&) = delete;
    SimulatedPlatform& operator=(const SimulatedPlatform&) = delete;

    // Clock
    std::uint32_t tickCount() override { return static_cast<std::uint32_t>(tickStart_ + nowMs_); }
    std::int64_t calendarSeconds() override {
        return secondsStart_ + static_cast<std::int64_t>(nowMs_ / 1000);
    }
    std::uint64_t nowMs() const { return nowMs_; }
    void advanceTo(std::uint64_t ms) {
        if (ms > nowMs_) nowMs_ = ms;
    }

    // SocketStandIn
    kestrune::platform::SocketHandle open(kestrune::platform::AsyncSocket* owner,
                                          const kestrune::platform::SocketAddress& local,
                                          unsigned eventMask, int* error) override;
    void close(kestrune::platform::AsyncSocket* owner, kestrune::platform::SocketHandle handle) override;
    int send(kestrune::platform::SocketHandle handle, const std::uint8_t* data, std::size_t length,
             const kestrune::platform::SocketAddress& to, int* error) override;
    int receive(kestrune::platform::SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                kestrune::platform::SocketAddress* from, int* error) override;
    std::uint16_t boundPort(kestrune::platform::SocketHandle handle) override;

    // RandomStandIn
    void fill(void* buffer, std::size_t size) override;

    // The library's socket, as the simulator drives it.
    bool socketOpen() const { return owner_ != nullptr; }
    std::uint16_t clientPort() const { return port_; }
    void deliver(Received datagram) { inbox_.push_back(std::move(datagram)); }
    bool datagramWaiting() const { return !inbox_.empty(); }
    const Received& nextWaiting() const { return inbox_.front(); }
    // One read notification, as the message loop gives it.
    void notifyRead();
    // What the library's last receive took, if it took anything during the last notification.
    const Received* lastTaken() const { return taken_ ? &lastTaken_ : nullptr; }

private:
    std::uint64_t nowMs_ = 0;
    std::uint32_t tickStart_;
    std::int64_t secondsStart_;
    Rng random_;
    Outgoing outgoing_;
    kestrune::platform::AsyncSocket* owner_ = nullptr;
    kestrune::platform::SocketHandle handle_ = kestrune::platform::kNoSocket;
    std::uint16_t port_ = 0;
    std::deque<Received> inbox_;
    Received lastTaken_;
    bool taken_ = false;
};

} // namespace sim
