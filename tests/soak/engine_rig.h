// The reference server's engine (kestrune-server's ServerEngine) on a real loopback socket, both
// directions through the tools' seeded LossyLink, on a clock the run moves by hand. The soak
// runs drive it step by step and read its statistics and what it sent.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "server/server_engine.h"
#include "server/lossy_link.h"

class EngineRig : public kestrune::platform::AsyncSocket {
public:
    EngineRig(std::uint64_t seed, const kestrune::server::LinkFaults& faults,
              const kestrune::server::EngineConfig& config);

    bool ok() const { return port != 0; }
    kestrune::server::ServerEngine& engine() { return engine_; }
    const kestrune::server::ServerEngine& engine() const { return engine_; }
    const kestrune::server::LossyLink& toServer() const { return incoming_; }
    const kestrune::server::LossyLink& fromServer() const { return outgoing_; }
    // The client's endpoint, known once its first datagram came in.
    const kestrune::server::Endpoint& client() const { return client_; }

    // Resends and releases what is due at now.
    void tick();
    // Lets every held-back datagram go.
    void flush();
    // The next n login datagrams from the client are lost before they reach the link.
    void loseLogins(int n) { loginsToLose_ = n; }

    std::uint16_t port = 0;
    std::uint64_t now = 0;
    std::uint64_t received = 0;
    // The server's data packets as they left the engine: the last number, and whether the
    // numbers have passed 65535.
    std::uint16_t lastDataSeq = 0;
    bool dataWrapped = false;

protected:
    void onReceive(int errorCode) override;

private:
    void sent(const std::uint8_t* bytes, std::size_t n);

    kestrune::server::LossyLink outgoing_;
    kestrune::server::ServerEngine engine_;
    kestrune::server::LossyLink incoming_;
    kestrune::server::Endpoint client_;
    int loginsToLose_ = 0;
    std::uint8_t buffer_[4096];
};
