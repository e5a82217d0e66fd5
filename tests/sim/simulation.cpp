#include "sim/simulation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <unordered_set>
#include <vector>

#include "kestrune/kestrune.h"
#include "link/qor_link.h"
#include "support/heap/heap_counter.h"
#include "sim/network.h"
#include "sim/observed.h"
#include "sim/reference_window.h"
#include "sim/server_side.h"
#include "sim/simulated_platform.h"
#include "sim/text_capture.h"
#include "transport/server_session.h"

namespace sim {

namespace {

constexpr std::size_t kHeader = 20;
constexpr std::int64_t kResendSeconds = 10;
constexpr std::uint32_t kSilenceMs = 600000;
constexpr std::uint32_t kLongestBlock = 994;
// "server information received, current" in GBK, between the user id and "Tick: ".
constexpr char kReceivedWords[] = "\xca\xd5\xb5\xbd\xb7\xfe\xce\xf1\xc6\xf7\xd0\xc5\xcf\xa2"
                                  "\xa3\xac\xb5\xb1\xc7\xb0";

std::uint16_t u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t u32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

struct Header {
    std::uint16_t version, seq, ack, command;
    std::uint32_t reserved, session, user;
};

Header headerOf(const std::vector<std::uint8_t>& b) {
    return Header{u16(&b[0]), u16(&b[10]), u16(&b[12]), u16(&b[14]), u32(&b[2]), u32(&b[6]), u32(&b[16])};
}

std::string describe(const std::vector<std::uint8_t>& b) {
    if (b.size() < kHeader) return "short datagram of " + std::to_string(b.size()) + " bytes";
    const Header h = headerOf(b);
    char text[160];
    std::snprintf(text, sizeof text, "cmd %u session %u seq %u ack %u len %zu", h.command, h.session, h.seq,
                  h.ack, b.size());
    return text;
}

// The bytes of block `id`, made again wherever they are needed instead of kept.
std::uint8_t blockByte(std::uint32_t id, std::size_t i) {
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
    std::unique_ptr<TextCapture> capture_;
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

void Simulation::fail(const std::string& kind, const std::string& detail) {
    if (!result_.ok) return;
    result_.ok = false;
    result_.violation = Violation{step_, now(), kind, detail};
    note("VIOLATION " + kind + ": " + detail);
}

const Event* Simulation::next() {
    return cursor_ < observed_.events.size() ? &observed_.events[cursor_] : nullptr;
}

bool Simulation::expectLine(Seen kind, const std::string& text) {
    const Event* e = next();
    if (!e || e->kind != kind || e->text != text) {
        fail("wrong-line", "expected \"" + text + "\", got " +
                               (e ? (e->kind == Seen::Sent ? "a datagram (" + describe(e->bytes) + ")"
                                                           : "\"" + e->text + "\"")
                                  : std::string("nothing")));
        return false;
    }
    ++cursor_;
    return true;
}

bool Simulation::checkOutgoing(const Event& e) {
    const std::vector<std::uint8_t>& b = e.bytes;
    if (b.size() < kHeader || b.size() > 1024) {
        fail("bad-datagram", "the library sent " + std::to_string(b.size()) + " bytes");
        return false;
    }
    const Header h = headerOf(b);
    if (h.version != 1 || h.reserved != 0 || h.ack != 0 || h.user != s_.userId) {
        fail("bad-header", "the library sent " + describe(b));
        return false;
    }
    if (h.command != 2 && h.session != session_) {
        fail("wrong-session-sent", "expected session " + std::to_string(session_) + ", sent " + describe(b));
        return false;
    }
    return true;
}

const Event* Simulation::expectSent(std::uint16_t command, const char* what) {
    const Event* e = next();
    if (!e || e->kind != Seen::Sent) {
        fail("missing-datagram", std::string("expected ") + what + ", got " +
                                     (e ? "\"" + e->text + "\"" : std::string("nothing")));
        return nullptr;
    }
    if (!checkOutgoing(*e)) return nullptr;
    if (headerOf(e->bytes).command != command) {
        fail("wrong-datagram", std::string("expected ") + what + ", sent " + describe(e->bytes));
        return nullptr;
    }
    ++cursor_;
    return e;
}

std::string Simulation::receivedText(std::uint32_t tick) const {
    return "[UDP] " + std::to_string(s_.userId) + " " + kReceivedWords + "Tick: " + std::to_string(tick);
}

void Simulation::checkQueueMatches(bool order) {
    ServerSession* live = session();
    if (!live) return fail("no-session", "the link has no server session");
    if (live->sendQueue.size() != queue_.size()) {
        return fail("queue-size", "the send queue holds " + std::to_string(live->sendQueue.size()) +
                                      " packets where " + std::to_string(queue_.size()) + " are due to be there");
    }
    if (!order) return;
    std::size_t i = 0;
    bool same = true;
    live->sendQueue.forEach([&](const OutPacket& p) {
        if (same && (p.seq != queue_[i].seq || p.retryCount > 2)) same = false;
        ++i;
    });
    if (!same) fail("queue-order", "the send queue's packets or their counts differ from what was sent");
}

// ---- sending ------------------------------------------------------------------------------------

void Simulation::onLibrarySend(const std::uint8_t* bytes, std::size_t length,
                               const kestrune::platform::SocketAddress& to) {
    observed_.add(Event{Seen::Sent, {}, std::vector<std::uint8_t>(bytes, bytes + length), 0, 0, false});
    if (!to.sameEndpoint(serverAddress())) fail("wrong-peer", "a datagram went elsewhere than to the server");
    network_.send(Direction::ToServer, bytes, length, 0, now());
    ++result_.datagrams;
}

void Simulation::login() {
    note("host logs in");
    {
        heap::Scope library(heap::Owner::Library);
        char host[sizeof kServerHost];
        std::memcpy(host, kServerHost, sizeof host);
        char key[8];
        std::memcpy(key, s_.key, sizeof key);
        host_->UDP_Login(host, kServerPort, s_.userId, key);
    }
    ++result_.logins;
    const Event* e = expectSent(2, "the login packet");
    if (!e) return;
    const std::vector<std::uint8_t>& b = e->bytes;
    const Header h = headerOf(b);
    if (b.size() != 40 || u16(&b[20]) != 8 || std::memcmp(&b[22], s_.key, 8) != 0 || u32(&b[30]) != 0 ||
        u16(&b[34]) != 1) {
        return fail("bad-login", "login datagram " + describe(b));
    }
    if (h.session == 0) return fail("bad-login", "session id 0");
    queue_.clear(); // what the last session still had ends unsent
    session_ = h.session;
    lastSeq_ = h.seq;
    acceptedSeqs_.clear();
    highestAccepted_ = 0;
    window_.reset();
    ++epoch_;
    queue_.push_back(Queued{h.seq, 2, now(), platform_->calendarSeconds(), 0, 0, b});
    loggedIn_ = everLoggedIn_ = true;
}

void Simulation::logout() {
    note("host logs out");
    {
        heap::Scope library(heap::Owner::Library);
        host_->UDP_Logout();
    }
    ++result_.logouts;
    const Event* e = expectSent(3, "the logout packet");
    if (!e) return;
    const Header h = headerOf(e->bytes);
    if (e->bytes.size() != 20 || h.seq != static_cast<std::uint16_t>(lastSeq_ + 1))
        return fail("bad-logout", "logout datagram " + describe(e->bytes));
    lastSeq_ = h.seq;
    queue_.clear();
    loggedIn_ = false;
    note("  library heap " + std::to_string(heap::usageOf(heap::Owner::Library).liveBytes) + " bytes");
    if (heap::usageOf(heap::Owner::Library).liveBytes != libraryBaseline_) {
        fail("memory", "after logout the library holds " + std::to_string(heap::usageOf(heap::Owner::Library).liveBytes) +
                           " bytes, its baseline is " + std::to_string(libraryBaseline_));
    }
}

void Simulation::sendBlocks(int count) {
    if (count > 1) note("host sends a burst of " + std::to_string(count) + " blocks");
    for (int k = 0; k < count; ++k) {
        const auto id = static_cast<std::uint32_t>(blocks_.length.size());
        const std::uint64_t kind = hostRandom_.below(10);
        const auto length = static_cast<std::uint16_t>(
            kind < 5 ? hostRandom_.range(0, 64) : kind < 8 ? hostRandom_.range(65, 500) : hostRandom_.range(501, kLongestBlock));
        std::uint8_t data[kLongestBlock];
        for (std::size_t i = 0; i < length; ++i) data[i] = blockByte(id, i);
        if (count == 1) note("host sends block " + std::to_string(id) + " of " + std::to_string(length) + " bytes");
        blocks_.length.push_back(length);
        blocks_.epoch.push_back(epoch_);
        blocks_.delivered.push_back(0);
        {
            heap::Scope library(heap::Owner::Library);
            host_->UDP_SendDataToServer(data, length, static_cast<unsigned short>(id & 0xffff),
                                        static_cast<unsigned short>(id >> 16));
        }
        ++result_.blocksSent;
        const Event* e = expectSent(5, "a data packet");
        if (!e) return;
        const Header h = headerOf(e->bytes);
        const std::size_t body = (6u + length + 7u) / 8u * 8u;
        if (h.seq != static_cast<std::uint16_t>(lastSeq_ + 1) || e->bytes.size() != kHeader + body)
            return fail("bad-data", "block of " + std::to_string(length) + " bytes sent as " + describe(e->bytes));
        lastSeq_ = h.seq;
        queue_.push_back(Queued{h.seq, 5, now(), platform_->calendarSeconds(), 0, 0, e->bytes});
    }
}

void Simulation::netCut() {
    note("host asks whether the server is silent");
    bool cut = false;
    {
        heap::Scope library(heap::Owner::Library);
        cut = host_->UDP_NetCut();
    }
    ++result_.netCuts;
    const std::uint32_t tick = platform_->tickCount();
    const std::uint32_t span = tick - lastAcceptTick_;
    const bool silent = span > kSilenceMs;
    note(std::string("  answer: ") + (cut ? "yes" : "no"));
    if (cut != silent) {
        return fail("netcut", "silence of " + std::to_string(span) + " ms answered " + (cut ? "yes" : "no"));
    }
    if (silent) {
        char text[160];
        std::snprintf(text, sizeof text, "[UDP] dwTimeSpan: %u, timeout: %u, curTick: %u, lastTick:%u", span,
                      kSilenceMs, tick, lastAcceptTick_);
        expectLine(Seen::DebuggerText, text);
    }
}

void Simulation::sweep() {
    note("host sweeps");
    {
        heap::Scope library(heap::Owner::Library);
        host_->UDP_CheckSendQueue();
    }
    ++result_.sweeps;
    const std::int64_t seconds = platform_->calendarSeconds();
    const std::uint64_t gap = now() - lastSweepMs_;
    lastSweepMs_ = now();
    // The sweep as it must go: from the front, every packet due is sent again and moved to the
    // back, or given up when it is due for the third time.
    while (!queue_.empty() && queue_.front().lastSentSeconds + kResendSeconds <= seconds) {
        Queued q = std::move(queue_.front());
        queue_.pop_front();
        if (++q.dueSweeps > 2) {
            if (!expectLine(Seen::TransportLine, "packet " + std::to_string(q.seq) + " time out")) return;
            ++result_.givenUp;
            continue;
        }
        if (!expectLine(Seen::TransportLine, "retransmit packet " + std::to_string(q.seq))) return;
        const Event* e = next();
        if (!e || e->kind != Seen::Sent || e->bytes != q.bytes)
            return fail("resend-changed", "packet " + std::to_string(q.seq) + " was not sent again as first sent");
        ++cursor_;
        ++result_.resent;
        q.lastSentSeconds = seconds;
        queue_.push_back(std::move(q));
    }
    checkQueueMatches(true);
    // Liveness: three sendings ten seconds apart, each waiting for the next sweep, and the packet
    // is acknowledged or given up.
    for (Queued& q : queue_) {
        q.longestGapMs = std::max(q.longestGapMs, gap);
        if (s_.kind() && now() - q.firstMs > 30'000 + 3 * q.longestGapMs + 2'000) {
            return fail("liveness", "packet " + std::to_string(q.seq) + " still queued " +
                                        std::to_string((now() - q.firstMs) / 1000) + " s after it was first sent");
        }
    }
}

// ---- receiving ----------------------------------------------------------------------------------

void Simulation::checkData(const Event& e, const std::vector<std::uint8_t>& d, std::uint32_t serverPacket) {
    (void)serverPacket;
    const std::uint16_t code1 = d.size() >= 22 ? u16(&d[20]) : 0;
    const std::uint16_t code2 = d.size() >= 24 ? u16(&d[22]) : 0;
    const std::uint16_t length = d.size() >= 26 ? u16(&d[24]) : 0;
    const bool fits = d.size() >= 26u + length;
    if (e.code1 != code1 || e.code2 != code2 || e.null != !fits ||
        (fits && (e.bytes.size() != length || !std::equal(e.bytes.begin(), e.bytes.end(), d.begin() + 26)))) {
        return fail("changed-block", "the host was handed other codes or bytes than the datagram carries");
    }
    const std::uint32_t id = std::uint32_t{code2} << 16 | code1;
    if (id >= blocks_.length.size()) return fail("unknown-block", "block " + std::to_string(id) + " was never sent");
    // The library hands each server packet over once at most; a block comes more often only when
    // the server sent it again under a new number.
    if (++blocks_.delivered[id] > server_->echoesOf(id)) {
        return fail("delivered-twice", "block " + std::to_string(id) + " reached the host " +
                                           std::to_string(blocks_.delivered[id]) + " times, the server echoed it " +
                                           std::to_string(server_->echoesOf(id)));
    }
    if (blocks_.epoch[id] != epoch_) {
        return fail("earlier-session", "block " + std::to_string(id) + " of login " + std::to_string(blocks_.epoch[id]) +
                                           " delivered during login " + std::to_string(epoch_));
    }
    bool same = e.bytes.size() == blocks_.length[id];
    for (std::size_t i = 0; same && i < e.bytes.size(); ++i) same = e.bytes[i] == blockByte(id, i);
    if (!same) return fail("changed-block", "block " + std::to_string(id) + " came back changed");
    ++result_.blocksDelivered;
}

void Simulation::checkRead(const Received& datagram) {
    const std::vector<std::uint8_t>& d = datagram.bytes;
    switch (datagram.oddity) {
    case Oddity::None: break;
    case Oddity::Stranger: return; // dropped without a word
    case Oddity::TooLong: return;  // a failed receive, reported to nobody
    case Oddity::Short: expectLine(Seen::TransportLine, "packet size is too small"); return;
    case Oddity::OtherVersion: expectLine(Seen::TransportLine, "malformed packet."); return;
    }
    if (d.size() < kHeader) return fail("short-datagram", "the server sent " + std::to_string(d.size()) + " bytes");
    const Header h = headerOf(d);
    if (h.session != session_) {
        ++result_.foreign;
        expectLine(Seen::TransportLine, "packet does not belong to this session.");
        return;
    }
    if (h.ack != 0) {
        const auto found = std::find_if(queue_.begin(), queue_.end(), [&](const Queued& q) { return q.seq == h.ack; });
        if (found != queue_.end()) {
            if (!expectLine(Seen::TransportLine, "packet " + std::to_string(h.ack) + " is ACKed")) return;
            queue_.erase(found);
            ++result_.acknowledged;
        } else if (!expectLine(Seen::TransportLine, "ACK packet " + std::to_string(h.ack) + " is ignored")) {
            return;
        }
    }
    const Event* e = next();
    const bool mustAccept = h.seq == 0 || window_.accept(h.seq);
    const bool refused = h.seq != 0 && e && e->kind == Seen::TransportLine;
    if (refused == mustAccept) {
        return fail(refused ? "refused-new" : "accepted-outside-window",
                    "server packet " + describe(d) + (refused ? " refused, the window must take it"
                                                              : " accepted, the window must refuse it"));
    }
    if (refused) {
        if (!expectLine(Seen::TransportLine, "packet " + std::to_string(h.seq) + " is duplicated")) return;
        ++result_.refusedCopies;
        // A copy of a login reply or data packet accepted before is acknowledged again (the
        // server resends because our acknowledgement was lost, and must learn that it came);
        // nothing else that is refused is acknowledged. After the numbers have wrapped, what the
        // window still knows of the numbers before the wrap is less clear-cut: there the second
        // acknowledgement may or may not come.
        const bool copy = acceptedSeqs_.count(h.seq) && (h.command == 2 || h.command == 6);
        const Event* ack = next();
        const bool acknowledged = ack && ack->kind == Seen::Sent;
        if (acknowledged && !copy)
            return fail("ack-unreceived", "packet " + std::to_string(h.seq) + " acknowledged but never accepted");
        if (!acknowledged && copy && !window_.wrapped())
            return fail("copy-unacknowledged", "a copy of accepted packet " + std::to_string(h.seq) + " not acknowledged again");
        if (acknowledged) {
            const Event* sent = expectSent(1, "an acknowledgement");
            if (sent && headerOf(sent->bytes).seq != h.seq)
                fail("wrong-ack", "acknowledged " + describe(sent->bytes) + " for seq " + std::to_string(h.seq));
        }
        return;
    }
    // Accepted.
    const std::uint32_t tick = platform_->tickCount();
    if (!expectLine(Seen::DebuggerText, receivedText(tick))) return;
    lastAcceptTick_ = tick;
    if (h.seq != 0) {
        if (datagram.serverPacket >= serverPacketAccepted_.size()) serverPacketAccepted_.resize(datagram.serverPacket + 1024);
        if (serverPacketAccepted_[datagram.serverPacket])
            return fail("accepted-twice", "server packet " + describe(d) + " accepted a second time");
        serverPacketAccepted_[datagram.serverPacket] = true;
        acceptedSeqs_.insert(h.seq);
        if (h.seq < 0x400 && highestAccepted_ >= 0xfc00) ++result_.serverWraps;
        highestAccepted_ = h.seq;
    }
    if (h.command == 4) return;
    const Event* cb = next();
    if (h.command == 2) {
        const std::uint16_t code = d.size() > kHeader ? d[kHeader] : 0;
        if (!cb || cb->kind != Seen::LoginReply || cb->code1 != code) return fail("login-reply", "login reply not handed over as received");
        ++cursor_;
    } else if (h.command == 6) {
        if (!cb || cb->kind != Seen::Data) return fail("data-missing", "accepted data " + describe(d) + " not handed over");
        ++cursor_;
        checkData(*cb, d, datagram.serverPacket);
        if (!result_.ok) return;
    } else {
        expectLine(Seen::ErrorLine, "unknown cmd " + std::to_string(h.command));
        return;
    }
    const Event* sent = expectSent(1, "the acknowledgement");
    if (!sent) return;
    const Header a = headerOf(sent->bytes);
    if (a.seq != h.seq || sent->bytes.size() != kHeader)
        fail("wrong-ack", "acknowledged " + describe(sent->bytes) + " for seq " + std::to_string(h.seq));
}

void Simulation::clientRead() {
    if (trace_) {
        static const char* const kOdd[] = {"", "from a stranger: ", "too short: ", "of another version: ",
                                           "too long: "};
        if (!platform_->datagramWaiting()) {
            note("client is told to read, with nothing waiting");
        } else {
            const Received& next = platform_->nextWaiting();
            note(std::string("client reads ") + kOdd[static_cast<int>(next.oddity)] + describe(next.bytes));
        }
    }
    platform_->notifyRead();
    if (const Received* taken = platform_->lastTaken()) checkRead(*taken);
}

// ---- the other parties ---------------------------------------------------------------------------

Received Simulation::oddCopy(const std::vector<std::uint8_t>& real) {
    Received odd{real, 0, static_cast<Oddity>(eventRandom_.range(1, 4))};
    switch (odd.oddity) {
    case Oddity::Short: odd.bytes.resize(eventRandom_.below(20)); break;
    case Oddity::OtherVersion: odd.bytes[1] ^= static_cast<std::uint8_t>(eventRandom_.range(2, 255)); break;
    case Oddity::TooLong: odd.bytes.resize(eventRandom_.range(1025, 2000), 0xab); break;
    default: break;
    }
    return odd;
}

void Simulation::deliverFromNetwork() {
    Datagram d = network_.pop();
    if (d.direction == Direction::ToServer) {
        note("server receives " + describe(d.bytes));
        server_->receive(d.bytes.data(), d.bytes.size(), platform_->clientPort(), now());
    } else {
        if (eventRandom_.chance(s_.oddDatagram)) platform_->deliver(oddCopy(d.bytes));
        platform_->deliver(Received{std::move(d.bytes), d.serverPacket, Oddity::None});
    }
}

void Simulation::partitionChange() {
    if (!partitioned_) {
        partitioned_ = true;
        ++result_.partitions;
        const std::uint64_t which = eventRandom_.below(3); // to the server, to the client, or both
        network_.cut(Direction::ToServer, which != 1);
        network_.cut(Direction::ToClient, which != 0);
        nextPartitionMs_ = now() + eventRandom_.range(1000, s_.partitionMaxMs);
        note("partition begins");
    } else {
        partitioned_ = false;
        network_.cut(Direction::ToServer, false);
        network_.cut(Direction::ToClient, false);
        nextPartitionMs_ = now() + eventRandom_.range(1000, 2ull * s_.partitionEveryMs);
        note("partition heals");
    }
}

void Simulation::restartServer() {
    server_->restart();
    ++result_.restarts;
    nextRestartMs_ = now() + eventRandom_.range(1000, 2ull * s_.restartEveryMs);
    note("server restarts");
}

void Simulation::hostAction() {
    // The gap to the next action; now and then the host stops calling for a while.
    nextHostMs_ = now() + hostRandom_.range(1, 2ull * s_.hostGapMs);
    if (!everLoggedIn_ || (!loggedIn_ && hostRandom_.chance(0.3))) return login();
    const std::uint64_t total = s_.weightData + s_.weightBurst + s_.weightKeepAlive + s_.weightRelogin +
                                s_.weightLogout + s_.weightNetCut + s_.weightEarlySweep;
    std::uint64_t pick = hostRandom_.below(total);
    if (pick < s_.weightData) return sendBlocks(1);
    pick -= s_.weightData;
    if (pick < s_.weightBurst) return sendBlocks(static_cast<int>(hostRandom_.range(33, 100)));
    pick -= s_.weightBurst;
    if (pick < s_.weightKeepAlive) {
        note("host sends a keep-alive");
        {
            heap::Scope library(heap::Owner::Library);
            host_->UDP_SendKeepActive();
        }
        const Event* e = expectSent(4, "a keep-alive");
        if (!e) return;
        const Header h = headerOf(e->bytes);
        if (e->bytes.size() != kHeader || h.seq != static_cast<std::uint16_t>(lastSeq_ + 1))
            return fail("bad-keepalive", describe(e->bytes));
        lastSeq_ = h.seq;
        queue_.push_back(Queued{h.seq, 4, now(), platform_->calendarSeconds(), 0, 0, e->bytes});
        return;
    }
    pick -= s_.weightKeepAlive;
    if (pick < s_.weightRelogin) return login();
    pick -= s_.weightRelogin;
    if (pick < s_.weightLogout) return logout();
    pick -= s_.weightLogout;
    if (pick < s_.weightNetCut) return netCut();
    return sweep();
}

void Simulation::finishStep() {
    if (result_.ok && cursor_ < observed_.events.size()) {
        const Event& e = observed_.events[cursor_];
        switch (e.kind) {
        case Seen::Sent: fail("unexpected-datagram", describe(e.bytes)); break;
        case Seen::TransportLine:
        case Seen::ErrorLine:
        case Seen::DebuggerText:
        case Seen::MessageBox: fail("unexpected-line", "\"" + e.text + "\""); break;
        case Seen::LoginReply:
        case Seen::Data: fail("unexpected-callback", "a callback outside an accepted packet"); break;
        }
    }
    std::string unfinished;
    if (result_.ok && capture_->takeUnfinished(&unfinished)) fail("unfinished-line", "\"" + unfinished + "\"");
    if (result_.ok && everLoggedIn_ && host_) checkQueueMatches(false);
    observed_.clear();
    cursor_ = 0;
}

RunResult Simulation::run() {
    platform_ = std::make_unique<SimulatedPlatform>(
        s_.seed, s_.tickStart, s_.secondsStart,
        [this](const std::uint8_t* b, std::size_t n, const kestrune::platform::SocketAddress& to) {
            onLibrarySend(b, n, to);
        });
    capture_ = std::make_unique<TextCapture>(observed_);
    if (trace_) {
        observed_.watch = [this](const Event& e) { traceEvent(e); };
        network_.setTrace([this](const std::string& line) { note(line); });
        note(s_.describe());
    }
    {
        heap::Scope library(heap::Owner::Library);
        host_ = std::make_unique<Host>(observed_);
    }
    libraryBaseline_ = heap::usageOf(heap::Owner::Library).liveBytes;
    lastAcceptTick_ = platform_->tickCount();
    server_ = std::make_unique<ServerSide>(
        s_.seed, s_.replyCode, s_.serverFirstSeq,
        [this](const std::uint8_t* b, std::size_t n, std::uint32_t id) {
            if (trace_) note("server sends " + describe(std::vector<std::uint8_t>(b, b + n)));
            network_.send(Direction::ToClient, b, n, id, now());
        },
        trace_ ? ServerSide::Trace([this](const std::string& line) { note(line); }) : ServerSide::Trace());
    finishStep(); // construction writes nothing

    nextSweepMs_ = s_.sweepMs;
    lastSweepMs_ = 0;
    nextPartitionMs_ = (s_.troubles & kPartition) ? eventRandom_.range(1000, 2ull * s_.partitionEveryMs) : UINT64_MAX;
    nextRestartMs_ = (s_.troubles & kRestart) ? eventRandom_.range(1000, 2ull * s_.restartEveryMs) : UINT64_MAX;

    for (step_ = 0; step_ < s_.steps && result_.ok; ++step_) {
        // The earliest thing due; on a tie, in this order.
        Step what = Step::Host;
        std::uint64_t at = nextHostMs_;
        auto consider = [&](Step candidate, std::uint64_t when) {
            if (when < at) {
                at = when;
                what = candidate;
            }
        };
        consider(Step::Sweep, everLoggedIn_ ? nextSweepMs_ : UINT64_MAX);
        if (const auto due = server_->nextDue()) consider(Step::ServerTick, *due);
        if (!network_.empty()) consider(Step::Network, network_.nextAtMs());
        consider(Step::Partition, nextPartitionMs_);
        consider(Step::Restart, nextRestartMs_);
        if (platform_->datagramWaiting()) {
            what = Step::ClientRead;
            at = now();
        } else if (eventRandom_.chance(s_.spuriousRead)) {
            what = Step::ClientRead; // nothing waits: the receive fails and nothing else happens
            at = now();
        }
        platform_->advanceTo(at);
        switch (what) {
        case Step::ClientRead: clientRead(); break;
        case Step::Network: deliverFromNetwork(); break;
        case Step::ServerTick: server_->tick(now()); break;
        case Step::Sweep:
            sweep();
            nextSweepMs_ = now() + s_.sweepMs;
            if (hostRandom_.chance(s_.lateSweep)) {
                // The host is busy elsewhere: no sweep and no call for a while.
                const std::uint64_t pause = hostRandom_.range(1000, s_.latePauseMaxMs);
                nextSweepMs_ += pause;
                nextHostMs_ = std::max(nextHostMs_, now() + pause);
                note("host pauses for " + std::to_string(pause / 1000) + " s");
            }
            break;
        case Step::Host: hostAction(); break;
        case Step::Partition: partitionChange(); break;
        case Step::Restart: restartServer(); break;
        }
        finishStep();
    }
    result_.steps = step_;
    result_.serverGaveUp = server_->stats().givenUp;
    result_.serverEchoedAgain = server_->echoedAgain;
    result_.simulatedMs = now();

    server_.reset();
    {
        heap::Scope library(heap::Owner::Library);
        host_.reset();
    }
    finishStep();
    capture_.reset();
    platform_.reset();
    return result_;
}

} // namespace

RunResult runSimulation(const Scenario& scenario, const std::function<void(const std::string&)>& trace) {
    Simulation simulation(scenario, trace);
    return simulation.run();
}

} // namespace sim
