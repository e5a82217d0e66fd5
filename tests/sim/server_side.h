// The tools' server engine as one party of the simulated network: it can be restarted (a new
// engine that knows no session), its numbers can start just below 65535, and every numbered
// packet it sends is given an identity that its resends and the network's copies share, so that
// the checker can tell one server packet reaching the host twice from two packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/server_engine.h"

namespace sim {

class ServerSide {
public:
    // Bytes for the client, with the identity of the server packet they carry (0: unnumbered).
    using Send = std::function<void(const std::uint8_t*, std::size_t, std::uint32_t)>;
    using Trace = std::function<void(const std::string&)>;

    // trace, when set, gets every line of the engine's log.
    ServerSide(std::uint64_t seed, std::uint8_t replyCode, std::uint16_t firstSeq, Send send, Trace trace);
    ~ServerSide();

    void receive(const std::uint8_t* bytes, std::size_t length, std::uint16_t clientPort,
                 std::uint64_t nowMs);
    void tick(std::uint64_t nowMs);
    std::optional<std::uint64_t> nextDue() const;
    // A new engine: every session, pending packet and number forgotten.
    void restart();

    std::uint32_t incarnation() const { return incarnation_; }
    // How many distinct server packets have carried the echo of client block `id` (the host's
    // blocks name themselves by their two codes), over every engine of the run.
    std::uint32_t echoesOf(std::uint32_t id) const { return id < echoes_.size() ? echoes_[id] : 0; }
    // A block one engine echoed under a second number since the last call: the engine handled a
    // client packet twice (as a late copy of a login that started its session afresh once made
    // it do). A failure of the engine.
    std::optional<std::uint32_t> takeEchoedTwice() {
        const std::optional<std::uint32_t> block = echoedTwice_;
        echoedTwice_.reset();
        return block;
    }
    // Blocks echoed again by a restarted engine, which knows nothing of the first echo: a late
    // copy of the login can start the session on the new engine, and the client's resends of
    // its data are then new to it. What a real server restart does too; counted, not a failure.
    std::uint64_t echoedAfterRestart = 0;
    // The engine's counts, summed over its restarts.
    kestrune::server::EngineStats stats() const;

private:
    void make();
    void fromEngine(const std::uint8_t* bytes, std::size_t length);

    std::uint64_t seed_;
    std::uint8_t replyCode_;
    std::uint16_t firstSeq_;
    Send send_;
    Trace trace_;
    std::uint32_t incarnation_ = 0;
    std::unique_ptr<kestrune::server::ServerEngine> engine_;
    kestrune::server::EngineStats before_; // of the engines that were restarted
    std::unordered_map<std::uint64_t, std::uint32_t> packetIds_;
    std::uint32_t nextPacketId_ = 1;
    std::vector<std::uint32_t> echoes_;
    std::vector<std::uint32_t> echoedBy_; // the incarnation of each block's last echo, plus 1
    std::optional<std::uint32_t> echoedTwice_;
};

} // namespace sim
