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

#include "server/echo_server.h"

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
    // blocks name themselves by their two codes). More than one: the engine echoed the block
    // again, for instance after a late copy of a login had started its session afresh.
    std::uint32_t echoesOf(std::uint32_t id) const { return id < echoes_.size() ? echoes_[id] : 0; }
    std::uint64_t echoedAgain = 0;
    // The engine's counts, summed over its restarts.
    kestrune::server::EchoStats stats() const;

private:
    void make();
    void fromEngine(const std::uint8_t* bytes, std::size_t length);

    std::uint64_t seed_;
    std::uint8_t replyCode_;
    std::uint16_t firstSeq_;
    Send send_;
    Trace trace_;
    std::uint32_t incarnation_ = 0;
    std::unique_ptr<kestrune::server::EchoServer> engine_;
    kestrune::server::EchoStats before_; // of the engines that were restarted
    std::unordered_map<std::uint64_t, std::uint32_t> packetIds_;
    std::uint32_t nextPacketId_ = 1;
    std::vector<std::uint32_t> echoes_;
};

} // namespace sim
