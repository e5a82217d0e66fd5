// The state of one run and the steps that make it, shared by the two halves of its code:
// simulation.cpp drives the parties (host, network, server), expectations.cpp checks after each
// step what the library did against what it must have done.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>
#include <string>
#include <vector>

#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "support/heap/heap_counter.h"
#include "support/wire_header.h"
#include "sim/network.h"
#include "sim/observed.h"
#include "sim/reference_window.h"
#include "sim/server_side.h"
#include "sim/simulated_platform.h"
#include "sim/simulation.h"
#include "sim/text_capture.h"
#include "transport/server_session.h"

namespace sim {

using namespace kestrune; // the library's internals, which the simulation drives

constexpr std::size_t kHeader = kHeaderSize;
constexpr std::int64_t kResendSeconds = kRetransmitSeconds;
constexpr std::uint32_t kSilenceMs = kSilenceLimitMs;
constexpr std::uint32_t kLongestBlock = kMaxDataBlock;
// "server information received, current" in GBK, between the user id and "Tick: ".
inline constexpr char kReceivedWords[] = "\xca\xd5\xb5\xbd\xb7\xfe\xce\xf1\xc6\xf7\xd0\xc5\xcf\xa2"
                                         "\xa3\xac\xb5\xb1\xc7\xb0";

using wire::Header;
using wire::u16;
using wire::u32;

// The header of a datagram of at least kHeader bytes, read by the tests' own reader.
inline Header headerOf(const std::vector<std::uint8_t>& b) { return wire::readHeader(b.data()); }

inline std::string describe(const std::vector<std::uint8_t>& b) {
    if (b.size() < kHeader) return "short datagram of " + std::to_string(b.size()) + " bytes";
    const Header h = headerOf(b);
    char text[160];
    std::snprintf(text, sizeof text, "cmd %u session %u seq %u ack %u len %zu", h.command, h.session, h.seq,
                  h.ack, b.size());
    return text;
}

// The bytes of block `id`, made again wherever they are needed instead of kept.
inline std::uint8_t blockByte(std::uint32_t id, std::size_t i) {
    return static_cast<std::uint8_t>(mix64(std::uint64_t{id} << 16 ^ i) >> 24);
}

// The blocks the host sent: their lengths, the login they were sent under, and whether they came
// back already.
struct Blocks {
    std::vector<std::uint16_t> length;
    std::vector<std::uint32_t> epoch;
    std::vector<std::uint8_t> delivered; // how often
};

class Host final : public CKestruneModule {
public:
    explicit Host(Observed& observed) : observed_(observed) {}
    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override {
        heap::Scope harness(heap::Owner::Rest);
        Event e{Seen::Data, {}, {}, code1, code2, data == nullptr};
        if (data) e.bytes.assign(data, data + length);
        observed_.add(std::move(e));
    }
    void UDP_OnLoginReply(unsigned short code) override {
        heap::Scope harness(heap::Owner::Rest);
        observed_.add(Event{Seen::LoginReply, {}, {}, code, 0, false});
    }

private:
    Observed& observed_;
};

// A client packet the library must hold in its send queue: the queue as it must be, kept beside
// the library's own.
struct Queued {
    std::uint16_t seq;
    std::uint16_t command;
    std::uint64_t firstMs;
    std::int64_t lastSentSeconds;
    int dueSweeps;
    std::uint64_t longestGapMs; // between two sweeps in its lifetime
    std::vector<std::uint8_t> bytes;
};

enum class Step { ClientRead, Network, ServerTick, Sweep, Host, Partition, Restart };

class Simulation {
public:
    Simulation(const Scenario& scenario, const std::function<void(const std::string&)>& trace)
        : s_(scenario), trace_(trace), hostRandom_(scenario.seed, 0x4057),
          eventRandom_(scenario.seed, 0xe7e47), network_(scenario, scenario.seed) {}

    RunResult run();

private:
    // ---- the parties ------------------------------------------------------------------------
    void onLibrarySend(const std::uint8_t* bytes, std::size_t length,
                       const kestrune::platform::SocketAddress& to);
    void deliverFromNetwork();
    Received oddCopy(const std::vector<std::uint8_t>& real);
    void hostAction();
    void sweep();
    void sendBlocks(int count);
    void login();
    void logout();
    void netCut();
    void partitionChange();
    void restartServer();
    void clientRead();

    // ---- checking ---------------------------------------------------------------------------
    void fail(const std::string& kind, const std::string& detail);
    // The next event of the step, or null when there is none.
    const Event* next();
    bool expectLine(Seen kind, const std::string& text);
    const Event* expectSent(std::uint16_t command, const char* what);
    bool checkOutgoing(const Event& e);
    void checkRead(const Received& datagram);
    void checkData(const Event& e, const std::vector<std::uint8_t>& datagram, std::uint32_t serverPacket);
    void checkQueueMatches(bool order);
    void finishStep();
    std::string receivedText(std::uint32_t tick) const;
    ServerSession* session() const { return currentServerSession(); }

    void note(const std::string& line) {
        if (trace_) {
            char stamp[48];
            std::snprintf(stamp, sizeof stamp, "%10.3f s  ", static_cast<double>(now()) / 1000.0);
            trace_(stamp + line);
        }
    }
    std::uint64_t now() const { return platform_->nowMs(); }
    void traceEvent(const Event& e) {
        switch (e.kind) {
        case Seen::Sent: note("  client sends " + describe(e.bytes)); break;
        case Seen::Data:
            note("  host gets block " + std::to_string(std::uint32_t{e.code2} << 16 | e.code1) + " of " +
                 std::to_string(e.bytes.size()) + " bytes");
            break;
        case Seen::LoginReply: note("  host gets login reply " + std::to_string(e.code1)); break;
        default: note("  library: " + e.text); break;
        }
    }

    const Scenario& s_;
    const std::function<void(const std::string&)>& trace_;
    Rng hostRandom_;
    Rng eventRandom_;
    Network network_;
    Observed observed_;
    std::unique_ptr<SimulatedPlatform> platform_;
    std::unique_ptr<LibraryTexts> texts_;
    std::unique_ptr<Host> host_;
    std::unique_ptr<ServerSide> server_;

    RunResult result_;
    std::uint64_t step_ = 0;
    std::size_t cursor_ = 0; // into observed_.events

    // the host
    bool loggedIn_ = false;
    bool everLoggedIn_ = false;
    std::uint64_t nextHostMs_ = 0;
    std::uint64_t nextSweepMs_ = 0;
    std::uint64_t lastSweepMs_ = 0;
    Blocks blocks_;

    // the network's troubles
    std::uint64_t nextPartitionMs_ = 0;
    bool partitioned_ = false;
    std::uint64_t nextRestartMs_ = 0;

    // what the library must be doing
    std::deque<Queued> queue_;
    std::uint32_t session_ = 0;
    std::uint32_t epoch_ = 0;
    std::uint16_t lastSeq_ = 0;
    std::unordered_set<std::uint16_t> acceptedSeqs_; // server numbers accepted this session
    std::uint16_t highestAccepted_ = 0;             // the last one, to count wraps
    ReferenceWindow window_;
    std::vector<bool> serverPacketAccepted_;
    std::uint32_t lastAcceptTick_ = 0;
    std::size_t libraryBaseline_ = 0;
};

} // namespace sim
