// After each step: what the library did (datagrams, texts, callbacks, in order) against what it
// must have done, from the datagrams alone and the send queue as it must be.
#include <algorithm>
#include <cstdio>

#include "sim/run_state.h"

using namespace kestrune; // the library's internals under test

namespace sim {

// Checks what the library did in a step, event by event, against what the received datagrams and
// the modelled queue call for. All checks share one cursor into the observed events: expectLine
// and expectSent move it past an event that fits, checkRead uses them to follow a single datagram
// from its oddity to its acknowledgement, and finishStep reports what is left over and then clears
// events and cursor. The first mismatch is stored with its step and time and later ones are
// dropped, so a check that fails must return at once: the cursor still stands on the offending
// event.
void Simulation::fail(const std::string& kind, const std::string& detail) {
    if (!result_.ok) return;
    result_.ok = false;
    result_.violation = Violation{step_, now(), kind, detail};
    note("VIOLATION " + kind + ": " + detail);
}

// Peeks without consuming. The pointer leads into observed_.events, so it must not outlive the
// clear in finishStep; null means the library did nothing more in this step.
const Event* Simulation::next() {
    return cursor_ < observed_.events.size() ? &observed_.events[cursor_] : nullptr;
}

// The text must match to the last character. On a mismatch the cursor stays put, and a caller with
// more to check has to stop on false, or it would compare the same event with the wrong
// expectation.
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
    // The size is tested before headerOf, so that a header is decoded only from a datagram long
    // enough to hold one.
    if (b.size() < kHeader || b.size() > kMaxDatagram) {
        fail("bad-datagram", "the library sent " + std::to_string(b.size()) + " bytes");
        return false;
    }
    const Header h = headerOf(b);
    // The ack field of a client datagram must be 0: the client acknowledges with a separate
    // command 1 datagram that names the number in seq.
    if (h.version != 1 || h.reserved != 0 || h.ack != 0 || h.user != s_.userId) {
        fail("bad-header", "the library sent " + describe(b));
        return false;
    }
    // Command 2 may carry any session number; every other command must name the current one.
    if (h.command != 2 && h.session != session_) {
        fail("wrong-session-sent", "expected session " + std::to_string(session_) + ", sent " + describe(b));
        return false;
    }
    return true;
}

// Consumes the next event only when it is a well-formed datagram with this command, and returns it
// so that the caller can check its seq. After null the failure is already recorded; `what` serves
// only the message.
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

// The tick is part of the expected line, so it has to equal the one the library read when it took
// the packet in; a difference of 1 already fails expectLine.
std::string Simulation::receivedText(std::uint32_t tick) const {
    return "[UDP] " + std::to_string(s_.userId) + " " + kReceivedWords + "Tick: " + std::to_string(tick);
}

// Compares the library's send queue with the model in queue_. With `order` false only the sizes
// are compared; with true, each packet's number and retry count as well.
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
        // Indexing queue_ alongside the walk relies on the equal sizes established above. Retry
        // counts 0, 1 and 2 pass, 3 does not. After the first difference `same` stays false and
        // the rest is no longer compared.
        if (same && (p.seq != queue_[i].seq || p.retryCount > 2)) same = false;
        ++i;
    });
    if (!same) fail("queue-order", "the send queue's packets or their counts differ from what was sent");
}

void Simulation::checkData(const Event& e, const std::vector<std::uint8_t>& d, std::uint32_t serverPacket) {
    (void)serverPacket;
    // A data datagram holds code1 at byte 20, code2 at 22, the length at 24 and the block from 26
    // on. A field that is cut off counts as 0, and the host must have been given the same.
    const std::uint16_t code1 = d.size() >= 22 ? u16(&d[20]) : 0;
    const std::uint16_t code2 = d.size() >= 24 ? u16(&d[22]) : 0;
    const std::uint16_t length = d.size() >= 26 ? u16(&d[24]) : 0;
    // A block said to be 10 bytes long needs a datagram of at least 36. With 30 the block doesn't
    // fit and the host must be handed null; bytes beyond the 36 are tolerated.
    const bool fits = d.size() >= 26u + length;
    if (e.code1 != code1 || e.code2 != code2 || e.null != !fits ||
        (fits && (e.bytes.size() != length || !std::equal(e.bytes.begin(), e.bytes.end(), d.begin() + 26)))) {
        return fail("changed-block", "the host was handed other codes or bytes than the datagram carries");
    }
    // The two codes together form the block's number, code2 as the upper half: code1 5 and code2 1
    // give 65541. It indexes the blocks_ tables, hence the range check before any of them is
    // touched.
    const std::uint32_t id = std::uint32_t{code2} << 16 | code1;
    if (id >= blocks_.length.size()) return fail("unknown-block", "block " + std::to_string(id) + " was never sent");
    // The library hands each server packet over once at most; a block comes more often only when
    // the server sent it again under a new number.
    if (++blocks_.delivered[id] > server_->echoesOf(id)) {
        return fail("delivered-twice", "block " + std::to_string(id) + " reached the host " +
                                           std::to_string(blocks_.delivered[id]) + " times, the server echoed it " +
                                           std::to_string(server_->echoesOf(id)));
    }
    // A block belongs to the login it was sent under, so an echo that arrives after a new login
    // must not reach the host, even when its bytes are right.
    if (blocks_.epoch[id] != epoch_) {
        return fail("earlier-session", "block " + std::to_string(id) + " of login " + std::to_string(blocks_.epoch[id]) +
                                           " delivered during login " + std::to_string(epoch_));
    }
    // The earlier comparison was with the datagram; this one is with what was first sent.
    // blockByte yields the expected byte from block number and position, and the length is
    // compared first.
    bool same = e.bytes.size() == blocks_.length[id];
    for (std::size_t i = 0; same && i < e.bytes.size(); ++i) same = e.bytes[i] == blockByte(id, i);
    if (!same) return fail("changed-block", "block " + std::to_string(id) + " came back changed");
    ++result_.blocksDelivered;
}

// Follows one datagram in the order in which the library must report on it: oddity, session,
// acknowledgement carried along, window, received line, callback, own acknowledgement. Where
// nothing is expected it just returns, and any event the library produced after all is caught by
// finishStep.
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
    // This ends the check before the ack field is looked at, so a datagram of another session must
    // not take a packet off the send queue.
    if (h.session != session_) {
        ++result_.foreign;
        expectLine(Seen::TransportLine, "packet does not belong to this session.");
        return;
    }
    // 0 means that no acknowledgement is carried. One that is carried counts even if the packet
    // itself is refused further down. A number no longer in queue_, such as one acknowledged a
    // second time, must be reported as ignored.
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
    // Number 0 stands outside the numbering: it is not shown to the window and must be accepted
    // each time.
    const bool mustAccept = h.seq == 0 || window_.accept(h.seq);
    // The library's verdict is read off its next event: a transport line at this point means
    // refusal. Since `refused` and `mustAccept` are opposites when all is well, equal values are
    // the failure: both true is a new packet refused, both false one accepted that the window
    // rules out.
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
        // nothing else that is refused is acknowledged. Which refused numbers count as copies
        // after a wrap is the window's rule (ReferenceWindow::takenInBefore).
        const bool copy = window_.takenInBefore(h.seq) && (h.command == 2 || h.command == 6);
        const Event* ack = next();
        const bool acknowledged = ack && ack->kind == Seen::Sent;
        // The window's word alone is not enough for an acknowledgement: the number must also be
        // among those seen accepted, or the server would be told that a lost packet had arrived.
        if (acknowledged && !(copy && acceptedSeqs_.count(h.seq)))
            return fail("ack-unreceived", "packet " + std::to_string(h.seq) + " acknowledged but never accepted");
        if (!acknowledged && copy)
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
        // The table is indexed by the server's own packet count, as seq comes round again after a
        // wrap. It grows with room to spare: index 5000 makes it 6024 long, the new entries being
        // false.
        if (datagram.serverPacket >= serverPacketAccepted_.size()) serverPacketAccepted_.resize(datagram.serverPacket + 1024);
        if (serverPacketAccepted_[datagram.serverPacket])
            return fail("accepted-twice", "server packet " + describe(d) + " accepted a second time");
        serverPacketAccepted_[datagram.serverPacket] = true;
        acceptedSeqs_.insert(h.seq);
        // A wrap is counted when a low number directly follows a high one, such as 3 after 65530.
        // highestAccepted_ holds the number accepted last, even if it is smaller than the one
        // before.
        if (h.seq < 0x400 && highestAccepted_ >= 0xfc00) ++result_.serverWraps;
        highestAccepted_ = h.seq;
    }
    // Command 4 ends here: it leads to neither a callback nor an acknowledgement.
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
        // checkData returns nothing, so its failure has to be read from result_ before the
        // acknowledgement is looked for.
        if (!result_.ok) return;
    } else {
        // An unknown command gets an error line but no acknowledgement, although its number has
        // been taken in above.
        expectLine(Seen::ErrorLine, "unknown cmd " + std::to_string(h.command));
        return;
    }
    // The acknowledgement must come after the callback, be a bare header and repeat the packet's
    // number.
    const Event* sent = expectSent(1, "the acknowledgement");
    if (!sent) return;
    const Header a = headerOf(sent->bytes);
    if (a.seq != h.seq || sent->bytes.size() != kHeader)
        fail("wrong-ack", "acknowledged " + describe(sent->bytes) + " for seq " + std::to_string(h.seq));
}

// Closes a step once its expected events have been consumed. Each later check runs only while the
// run is still good, but events and cursor are reset in either case.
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
    if (result_.ok && server_) {
        if (const auto block = server_->takeEchoedTwice())
            fail("echoed-twice", "the server echoed block " + std::to_string(*block) +
                                     " under a second number: it handled a client packet twice");
    }
    std::string stray;
    if (result_.ok && texts_->takeStray(&stray)) fail("stray-text", "written past the text channel: \"" + stray + "\"");
    // Only the sizes are compared here. Before the first login or without a host there need not be
    // a session, and checkQueueMatches would fail for want of one.
    if (result_.ok && everLoggedIn_ && host_) checkQueueMatches(false);
    observed_.clear();
    cursor_ = 0;
}

} // namespace sim
