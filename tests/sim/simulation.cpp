// The parties of a run and its loop: the host's calls, the network, the server engine, the
// partitions and restarts, one event a step.
#include "sim/simulation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/run_state.h"

using namespace kestrune; // the library's internals under test

namespace sim {

// Reached through the callback run() gives the platform. The datagram is recorded as a Sent event
// first, so that the method that made the host's call can then look it up and check it. The 0 is
// the packet identity, which only server packets have.
void Simulation::onLibrarySend(const std::uint8_t* bytes, std::size_t length,
                               const kestrune::platform::SocketAddress& to) {
    observed_.add(Event{Seen::Sent, {}, std::vector<std::uint8_t>(bytes, bytes + length), 0, 0, false});
    if (!to.sameEndpoint(serverAddress())) fail("wrong-peer", "a datagram went elsewhere than to the server");
    network_.send(Direction::ToServer, bytes, length, 0, now());
    ++result_.datagrams;
}

// Makes the host's call, checks the datagram it caused, then starts the checker's model of the new
// session from that datagram's session id and number. Later methods compare the library with this
// model, so it changes only once the packet has passed its checks.
void Simulation::login() {
    note("host logs in");
    {
        // The inner braces close the library's heap scope before the checker builds vectors and
        // strings of its own; logout() compares the library's live bytes with an exact baseline.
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
    // After the 20-byte header come a length of 8, the eight key bytes, a 32-bit zero and a 16-bit
    // 1, at offsets 20, 22, 30 and 34. The last four of the 40 bytes are not examined.
    if (b.size() != 40 || u16(&b[20]) != 8 || std::memcmp(&b[22], s_.key, 8) != 0 || u32(&b[30]) != 0 ||
        u16(&b[34]) != 1) {
        return fail("bad-login", "login datagram " + describe(b));
    }
    if (h.session == 0) return fail("bad-login", "session id 0");
    queue_.clear(); // what the last session still had ends unsent
    session_ = h.session;
    lastSeq_ = h.seq;
    // What was accepted from the server belongs to one session, so it is forgotten here. The new
    // epoch_ is stamped on every block sent from now on, which sets them apart from blocks of
    // earlier logins.
    acceptedSeqs_.clear();
    highestAccepted_ = 0;
    window_.reset();
    ++epoch_;
    // The login is queued like any other packet: sweep() expects it to be sent again, byte for
    // byte, until it leaves the queue.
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
    // The cast makes the expected number wrap as the 16-bit field does: after 65535 comes 0, not
    // 65536.
    if (e->bytes.size() != 20 || h.seq != static_cast<std::uint16_t>(lastSeq_ + 1))
        return fail("bad-logout", "logout datagram " + describe(e->bytes));
    lastSeq_ = h.seq;
    // The logout packet itself is not queued, so later sweeps must neither repeat it nor resend
    // anything left from the session.
    queue_.clear();
    loggedIn_ = false;
    note("  library heap " + std::to_string(heap::usageOf(heap::Owner::Library).liveBytes) + " bytes");
    // The comparison is exact: whatever a session allocated must be gone by now, and the host is
    // left with what it held right after construction.
    if (heap::usageOf(heap::Owner::Library).liveBytes != libraryBaseline_) {
        fail("memory", "after logout the library holds " + std::to_string(heap::usageOf(heap::Owner::Library).liveBytes) +
                           " bytes, its baseline is " + std::to_string(libraryBaseline_));
    }
}

void Simulation::sendBlocks(int count) {
    if (count > 1) note("host sends a burst of " + std::to_string(count) + " blocks");
    for (int k = 0; k < count; ++k) {
        // A block's id is its index in the parallel vectors of blocks_, so the three push_backs
        // below must stay together.
        const auto id = static_cast<std::uint32_t>(blocks_.length.size());
        const std::uint64_t kind = hostRandom_.below(10);
        // Half of the blocks have 0 to 64 bytes, three in ten have 65 to 500, and two in ten run
        // from 501 up to the longest allowed.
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
            // The id travels in the block's two codes, low half first: block 70000 is sent with
            // codes 4464 and 1, since 65536 + 4464 = 70000.
            host_->UDP_SendDataToServer(data, length, static_cast<unsigned short>(id & 0xffff),
                                        static_cast<unsigned short>(id >> 16));
        }
        ++result_.blocksSent;
        const Event* e = expectSent(5, "a data packet");
        if (!e) return;
        const Header h = headerOf(e->bytes);
        // Six bytes go before the data and the sum is rounded up to a multiple of 8: a length of 0
        // or 2 gives a body of 8, a length of 3 gives 16.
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
    // Unsigned subtraction keeps the span right when the 32-bit tick wraps: from 0xffffff00 to
    // 0x00000100 is 512 ms. Silence of exactly kSilenceMs does not yet count as silent.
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

// Replays the resend rules on the checker's own queue and demands the library's lines and
// datagrams in the same order. Since a resent packet goes to the back with the current second, the
// queue stays ordered by last sending, and the loop can stop at the first packet not due.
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
        // The first two due sweeps resend and the third gives up, so a packet is sent three times
        // in all, counting the first sending.
        if (++q.dueSweeps > 2) {
            if (!expectLine(Seen::TransportLine, "packet " + std::to_string(q.seq) + " time out")) return;
            ++result_.givenUp;
            continue;
        }
        if (!expectLine(Seen::TransportLine, "retransmit packet " + std::to_string(q.seq))) return;
        const Event* e = next();
        // A resend must repeat the stored bytes exactly, number and encrypted body included.
        // next() only looks at the event; advancing cursor_ below marks it as consumed.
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
        // The bound grows with the longest gap between sweeps the packet has seen, so a pausing
        // host is not taken for a stuck queue. With gaps of 5 s the limit is 30 + 15 + 2 = 47 s.
        q.longestGapMs = std::max(q.longestGapMs, gap);
        if (s_.kind() && now() - q.firstMs > 30'000 + 3 * q.longestGapMs + 2'000) {
            return fail("liveness", "packet " + std::to_string(q.seq) + " still queued " +
                                        std::to_string((now() - q.firstMs) / 1000) + " s after it was first sent");
        }
    }
}

void Simulation::clientRead() {
    if (trace_) {
        // Indexed by the value of Oddity, so the texts must keep the order of that enum.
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

// Spoils a copy of a real server datagram in one of four ways; the range starts at 1 to leave out
// None. A Stranger keeps its bytes, since only its sender's address is odd. The copy carries
// packet identity 0.
Received Simulation::oddCopy(const std::vector<std::uint8_t>& real) {
    Received odd{real, 0, static_cast<Oddity>(eventRandom_.range(1, 4))};
    switch (odd.oddity) {
    case Oddity::Short: odd.bytes.resize(eventRandom_.below(20)); break;
    // XOR with 2 to 255 always changes the byte, and never by its lowest bit alone.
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
        // The odd copy is queued ahead of the real datagram, which still arrives. It must also be
        // made first, because the next line moves the bytes away.
        if (eventRandom_.chance(s_.oddDatagram)) platform_->deliver(oddCopy(d.bytes));
        platform_->deliver(Received{std::move(d.bytes), d.serverPacket, Oddity::None});
    }
}

void Simulation::partitionChange() {
    if (!partitioned_) {
        partitioned_ = true;
        ++result_.partitions;
        const std::uint64_t which = eventRandom_.below(3); // to the server, to the client, or both
        // 0 cuts only the way to the server, 1 only the way to the client, 2 both.
        // nextPartitionMs_ then holds the time of healing; once healed, it holds the next
        // beginning.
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
    // The weights divide [0, total) into consecutive stretches, and each failed test subtracts its
    // own. With data 60 and burst 10, a pick of 65 leaves 5 and sends a burst. What remains at the
    // end is the early sweep, which is also the result if all weights are 0.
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

RunResult Simulation::run() {
    // The platform comes first, so that the host is built on the simulated clock, socket and
    // generator; the text capture comes next, so that it hears the host's construction.
    platform_ = std::make_unique<SimulatedPlatform>(
        s_.seed, s_.tickStart, s_.secondsStart,
        [this](const std::uint8_t* b, std::size_t n, const kestrune::platform::SocketAddress& to) {
            onLibrarySend(b, n, to);
        });
    texts_ = std::make_unique<LibraryTexts>(observed_);
    if (trace_) {
        observed_.watch = [this](const Event& e) { traceEvent(e); };
        network_.setTrace([this](const std::string& line) { note(line); });
        note(s_.describe());
    }
    {
        heap::Scope library(heap::Owner::Library);
        host_ = std::make_unique<Host>(observed_);
    }
    // Taken after the host is built, so the baseline includes what the library holds for as long
    // as the host lives.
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
    // UINT64_MAX never wins the strict comparison in the loop, so a trouble that is switched off
    // never comes up.
    nextPartitionMs_ = (s_.troubles & kPartition) ? eventRandom_.range(1000, 2ull * s_.partitionEveryMs) : UINT64_MAX;
    nextRestartMs_ = (s_.troubles & kRestart) ? eventRandom_.range(1000, 2ull * s_.restartEveryMs) : UINT64_MAX;

    for (step_ = 0; step_ < s_.steps && result_.ok; ++step_) {
        // The earliest thing due; on a tie, in this order.
        Step what = Step::Host;
        std::uint64_t at = nextHostMs_;
        auto consider = [&](Step candidate, std::uint64_t when) {
            // Strictly earlier wins, so a tie goes to the candidate considered first: host and
            // sweep both due at 500 gives the host.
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
        // A waiting datagram goes before every timed event and takes no simulated time, so the
        // inbox is emptied one read a step before the clock moves on.
        if (platform_->datagramWaiting()) {
            what = Step::ClientRead;
            at = now();
        } else if (eventRandom_.chance(s_.spuriousRead)) {
            what = Step::ClientRead; // nothing waits: the receive fails and nothing else happens
            at = now();
        }
        // The clock moves before the handler runs, so now() is the event's own time. It never
        // moves back: an event already overdue is handled at the present time.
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
                // The maximum keeps a host action that was already planned for later than the
                // pause. The network, the server and client reads go on meanwhile.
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
    // The server's counts must be read before server_ is destroyed below.
    result_.serverGaveUp = server_->stats().givenUp;
    result_.serverEchoedAfterRestart = server_->echoedAfterRestart;
    result_.simulatedMs = now();

    server_.reset();
    {
        heap::Scope library(heap::Owner::Library);
        // The host goes while the text capture and the platform still stand, so that finishStep()
        // can check what its destruction wrote or sent; the platform, whose socket the library
        // uses, goes last.
        host_.reset();
    }
    finishStep();
    texts_.reset();
    platform_.reset();
    return result_;
}

RunResult runSimulation(const Scenario& scenario, const std::function<void(const std::string&)>& trace) {
    Simulation simulation(scenario, trace);
    return simulation.run();
}

} // namespace sim
