/*
 * Hosts the server engine inside the simulator and hands every datagram it emits to the send
 * callback with an identity number, so that a resend can be told from a new packet. Datagrams and
 * time enter through receive and tick, and the engine's output comes back through fromEngine. A
 * restart replaces the engine, while packet identities, echo records and summed statistics outlive
 * it.
 */
#include "sim/server_side.h"

#include <cstring>

#include "cipher/payload_cipher.h"
#include "server/wire.h"
#include "sim/sim_random.h"
#include "sim/simulated_platform.h"

using namespace kestrune; // the library's internals under test

namespace sim {

namespace server = kestrune::server;

namespace {

// In the simulator the engine shares the process, and with it the library's one key schedule,
// which the engine's decryptor uses as scratch space. Whatever an engine call does to it is
// undone after the call: the real server is another process.
class KeepClientKey {
public:
    KeepClientKey() {
        if (payloadCipher().keySchedule) std::memcpy(saved_, payloadCipher().keySchedule, sizeof saved_);
    }
    ~KeepClientKey() {
        if (payloadCipher().keySchedule) std::memcpy(payloadCipher().keySchedule, saved_, sizeof saved_);
    }
    KeepClientKey(const KeepClientKey&) = delete;
    KeepClientKey& operator=(const KeepClientKey&) = delete;

private:
    std::uint8_t saved_[16][8] = {};
};

} // namespace

ServerSide::ServerSide(std::uint64_t seed, std::uint8_t replyCode, std::uint16_t firstSeq, Send send,
                       Trace trace)
    : seed_(seed), replyCode_(replyCode), firstSeq_(firstSeq), send_(std::move(send)), trace_(std::move(trace)) {
    make();
}

ServerSide::~ServerSide() {
    KeepClientKey keep;
    // Destroyed here, not as a member after this body, so that the guard is still alive to restore
    // the key schedule afterwards.
    engine_.reset();
}

void ServerSide::make() {
    KeepClientKey keep;
    server::EngineConfig config;
    config.replyCode = replyCode_;
    // 0 leaves the engine's own default in place.
    if (firstSeq_ != 0) config.firstSeq = firstSeq_;
    server::ServerEngine::Log log;
    if (trace_) log = [this](const std::string& line) { trace_("server: " + line); };
    // The callbacks capture this, so the object must stay at one address while the engine lives.
    // The incarnation in the seed gives a restarted engine a different random stream.
    engine_ = std::make_unique<server::ServerEngine>(
        config, [this](const server::Endpoint&, const std::uint8_t* bytes, std::size_t n) { fromEngine(bytes, n); },
        std::move(log), seed_ * 1000003u + incarnation_);
}

void ServerSide::restart() {
    KeepClientKey keep;
    // Must come before the reset, because stats() reads the live engine. It already includes the
    // earlier total, hence assignment: 3 from before plus 2 now makes 5.
    before_ = stats();
    engine_.reset();
    ++incarnation_;
    make();
}

void ServerSide::fromEngine(const std::uint8_t* bytes, std::size_t length) {
    // Stays 0 for a datagram that is too short or has no sequence number.
    std::uint32_t id = 0;
    if (length >= kHeaderSize) {
        const server::Header header = server::parseHeader(bytes);
        if (header.seq != 0) {
            // Resends are the same bytes: one identity for all of them. A session started afresh
            // reuses its numbers, so the number alone does not tell two packets apart.
            std::uint64_t key = mix64(incarnation_);
            for (std::size_t i = 0; i < length; ++i) key = mix64(key ^ bytes[i]);
            auto found = packetIds_.find(key);
            if (found == packetIds_.end()) {
                found = packetIds_.emplace(key, nextPacketId_++).first;
                // Reached only for a packet not seen before, so resends do not count as further
                // echoes.
                if (header.command == kestrune::command::kServerData && length >= kHeaderSize + 4) {
                    const std::uint32_t block = std::uint32_t{server::readU16(bytes + 22)} << 16 |
                                                server::readU16(bytes + 20);
                    if (block >= echoes_.size()) {
                        echoes_.resize(block + 1024);
                        echoedBy_.resize(block + 1024);
                    }
                    // The mark is the incarnation plus one, which leaves 0 for a block no server
                    // has echoed. A block echoed under incarnation 0 holds mark 1; a different
                    // packet with it under incarnation 0 is a double echo, while under incarnation
                    // 1 the mark differs from 2 and it counts as echoed after a restart.
                    if (echoedBy_[block] == incarnation_ + 1) {
                        // Later repeats do not overwrite the block recorded first.
                        if (!echoedTwice_) echoedTwice_ = block;
                    } else if (echoes_[block] > 0) {
                        ++echoedAfterRestart;
                    }
                    echoedBy_[block] = incarnation_ + 1;
                    ++echoes_[block];
                }
            }
            id = found->second;
        }
    }
    send_(bytes, length, id);
}

server::EngineStats ServerSide::stats() const {
    server::EngineStats sum = before_;
    const server::EngineStats& now = engine_->stats();
    sum.givenUp += now.givenUp;
    sum.resends += now.resends;
    sum.expired += now.expired;
    sum.withheld += now.withheld;
    sum.busy += now.busy;
    sum.copies += now.copies;
    sum.unknownSessions += now.unknownSessions;
    return sum;
}

void ServerSide::receive(const std::uint8_t* bytes, std::size_t length, std::uint16_t clientPort,
                         std::uint64_t nowMs) {
    KeepClientKey keep;
    engine_->receive(server::Endpoint::from(clientAddress(clientPort)), bytes, length, nowMs);
}

void ServerSide::tick(std::uint64_t nowMs) {
    KeepClientKey keep;
    engine_->tick(nowMs);
}

std::optional<std::uint64_t> ServerSide::nextDue() const { return engine_->nextDue(); }

} // namespace sim
