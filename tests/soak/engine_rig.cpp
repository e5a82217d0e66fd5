#include "soak/engine_rig.h"

#include <vector>

#include "support/udp_peer.h"

namespace platform = kestrune::platform;
namespace server = kestrune::server;

EngineRig::EngineRig(std::uint64_t seed, const server::LinkFaults& faults,
                     const server::EngineConfig& config)
    : outgoing_("out", faults, seed + 1,
                [this](const server::Datagram& d) {
                    platform::sendTo(handle(), d.bytes.data(), d.bytes.size(), d.peer.socketAddress());
                },
                {}),
      engine_(config,
              [this](const server::Endpoint& to, const std::uint8_t* bytes, std::size_t n) {
                  sent(bytes, n);
                  outgoing_.pass(server::Datagram{to, std::vector<std::uint8_t>(bytes, bytes + n)}, now);
              },
              {}, seed),
      incoming_("in", faults, seed + 2,
                [this](const server::Datagram& d) { engine_.receive(d.peer, d.bytes.data(), d.bytes.size(), now); },
                {}) {
    startTestSockets();
    if (create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1"))
        port = platform::localPort(handle());
}

void EngineRig::sent(const std::uint8_t* bytes, std::size_t n) {
    if (n < kestrune::kHeaderSize) return;
    const server::Header header = server::parseHeader(bytes);
    if (header.command != kestrune::command::kServerData) return;
    if (lastDataSeq != 0 && header.seq < lastDataSeq && lastDataSeq - header.seq > 0x8000) dataWrapped = true;
    lastDataSeq = header.seq;
}

void EngineRig::tick() {
    incoming_.tick(now);
    engine_.tick(now);
    outgoing_.tick(now);
}

void EngineRig::flush() {
    // Incoming goes first: its datagrams can make the engine reply, and outgoing_ may hold those
    // replies until its own flush.
    incoming_.flush();
    outgoing_.flush();
}

void EngineRig::onReceive(int) {
    for (int taken = 0; taken < 256; ++taken) {
        platform::SocketAddress from;
        const int n = platform::receiveFrom(handle(), buffer_, sizeof buffer_, &from);
        if (n < 0) return;
        ++received;
        client_ = server::Endpoint::from(from);
        if (loginsToLose_ > 0 && n >= static_cast<int>(kestrune::kHeaderSize) &&
            server::parseHeader(buffer_).command == kestrune::command::kLogin) {
            --loginsToLose_;
            continue;
        }
        incoming_.pass(server::Datagram{client_, std::vector<std::uint8_t>(buffer_, buffer_ + n)}, now);
    }
}
