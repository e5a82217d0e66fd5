/*
 * Plays the host of a client session and aborts at the first callback that disagrees with the
 * datagram being handled. startSession brings the library to a fixed state through login; then,
 * for each datagram, expect records the bytes, the library may run a callback, and afterDatagram
 * follows the window's base. The callbacks decode the recorded bytes with ExpectedDelivery::of,
 * compare, mark the number as delivered, and only then call back into the library. afterDatagram
 * still reads the recorded bytes, so expectNothing has to come after it.
 */
#include "harness/checking_host.h"
#include "harness/datagram_script.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/qor_link.h"
#include "support/wire_header.h"
#include "transport/udp_session.h"

using namespace kestrune; // the library's internals, driven here

namespace fuzz {
namespace {

constexpr unsigned kRandSeed = 1;
constexpr std::uint16_t kLoginReply = 2;
constexpr std::uint16_t kServerData = 6;


UdpSession* clientSession() { return currentLink ? currentLink->firstSession() : nullptr; }

} // namespace

// Written through stdio, so the message still shows when QuietStreams has replaced the buffer of
// std::cerr.
void fail(const char* what) {
    std::fprintf(stderr, "receive-path check failed: %s\n", what);
    std::abort();
}

ExpectedDelivery ExpectedDelivery::of(const std::uint8_t* d, std::size_t n) {
    ExpectedDelivery e;
    // Too short for a header: headerAccepted stays false, so a callback for it fails.
    if (n < kHeaderSize) return e;
    const wire::Header header = wire::readHeader(d);
    e.headerAccepted = header.version == 1 && header.session == kSessionId;
    e.command = header.command;
    e.loginCode = n > kHeaderSize ? d[kHeaderSize] : 0;
    // The data body: two codes and a length-prefixed block, each field read only when all of it
    // is there; a block longer than what follows its length is null.
    std::size_t at = kHeaderSize;
    // A field that does not fit gives 0 and leaves `at` in place, so n - at cannot underflow. With
    // 3 body bytes, code1 takes two, code2 and the length find one byte each and become 0, and the
    // result is an empty block at kHeaderSize + 2, not a null one.
    auto field = [&](std::uint16_t* value) {
        *value = 0;
        if (n - at >= 2) {
            *value = wire::u16(d + at);
            at += 2;
        }
    };
    field(&e.code1);
    field(&e.code2);
    std::uint16_t length = 0;
    field(&length);
    if (n - at < length) {
        e.nullBlock = true;
    } else {
        e.blockOffset = at;
        e.blockLength = length;
    }
    return e;
}

CheckingHost::CheckingHost(std::uint16_t serverPort, std::uint8_t hostActions)
    : actions(hostActions), serverPort_(serverPort) {}

void CheckingHost::login() {
    // Restarts rand() at the same point, so that its draws do not depend on the inputs that ran
    // before.
    std::srand(kRandSeed);
    char host[] = "127.0.0.1";
    char key[8] = {0x13, 0x34, 0x57, 0x79, 0x1b, 0x3c, 0x5f, 0x71};
    UDP_Login(host, serverPort_, kUserId, key);
    if (UdpSession* session = clientSession()) session->sessionId = kSessionId;
    // A new login begins a new round, in which numbers seen earlier may come again.
    delivered_.reset();
    receivedBefore_.reset();
    waitingForSeed_ = false;
    lastExpected_ = 0;
}

void CheckingHost::deliveredOnce() {
    const std::uint16_t seq = wire::readHeader(bytes_).seq;
    if (seq == 0) return; // not numbered: the window cannot tell copies apart
    if (delivered_.test(seq)) fail("a numbered server packet reached the host twice");
    delivered_.set(seq);
}

void CheckingHost::afterDatagram() {
    const UdpSession* session = clientSession();
    if (!session) return;
    const std::uint16_t expected = session->window.expectedSeq();
    // A base going from nonzero to 0 marks the wrap. The finished round is copied before the reset
    // because the seed check below needs it.
    if (lastExpected_ != 0 && expected == 0) {
        // The run passed 65535 (a login inside a callback has cleared everything already).
        receivedBefore_ = delivered_;
        delivered_.reset();
        waitingForSeed_ = true;
    } else if (lastExpected_ == 0 && expected != 0 && waitingForSeed_ && bytes_ && size_ >= kHeaderSize) {
        // This datagram seeded the window: it may be the server's 1 or a number the round before
        // never had, never one of its numbers coming again.
        const std::uint16_t seed = wire::readHeader(bytes_).seq;
        // After a run from 65000, a seed of 65001 fails while 500 passes; 1 passes even if the
        // round before had it.
        if (seed != 1 && receivedBefore_.test(seed))
            fail("a number received before the wrap seeded the window again");
        waitingForSeed_ = false;
    }
    lastExpected_ = expected;
}

void CheckingHost::startSession(std::uint16_t runFrom) {
    login();
    UdpSession* session = clientSession();
    if (!session) fail("the module has no session");
    // Drops whatever the login queued, so that just the three packets sent below are waiting.
    session->clearSendQueue();
    // One below the first number: the keep-alive then takes 0x1000 and the data packets 0x1001 and
    // 0x1002.
    session->nextSeq = static_cast<std::uint16_t>(kFirstClientSeq - 1);
    UDP_SendKeepActive();
    unsigned char block[40];
    for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<unsigned char>(i);
    UDP_SendDataToServer(block, 3, 1, 2);
    UDP_SendDataToServer(block, sizeof block, 3, 4);
    if (session->sendQueue.size() != kQueuedAtStart) fail("the session did not start as planned");
    if (runFrom == 0) return;
    // The counter is 32 bits wide because a 16-bit one could never exceed 65535 and the loop would
    // not end. A run from 65534 feeds the window two numbers.
    for (std::uint32_t seq = runFrom; seq <= 65535; ++seq) {
        if (!session->window.accept(static_cast<std::uint16_t>(seq))) fail("the run before the input was refused");
        receivedBefore_.set(seq);
    }
    if (session->window.expectedSeq() != 0) fail("the run before the input did not wrap");
    waitingForSeed_ = true;
}

void CheckingHost::expect(const std::uint8_t* bytes, std::size_t size, const std::uint8_t* held,
                          bool deliverable) {
    // Only the pointers are kept, so the datagram must outlive its callbacks and afterDatagram.
    bytes_ = bytes;
    size_ = size;
    held_ = held;
    deliverable_ = deliverable;
    active_ = true;
    callbacks = 0;
}

void CheckingHost::expectNothing() {
    active_ = false;
    bytes_ = held_ = nullptr;
    size_ = 0;
}

void CheckingHost::UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                                  unsigned short code2) {
    const CallbackScope scope(depth_);
    if (!active_) fail("data callback outside the handling of a datagram");
    if (!deliverable_) fail("data callback for a datagram that the receive step must drop");
    if (++callbacks > 1) fail("two callbacks for one datagram");
    const ExpectedDelivery e = ExpectedDelivery::of(bytes_, size_);
    if (!e.headerAccepted) fail("data callback for a packet that the header check must refuse");
    if (e.command != kServerData) fail("data callback for a command other than 6");
    if (code1 != e.code1 || code2 != e.code2) fail("data callback with codes not on the wire");
    deliveredOnce();
    if (e.nullBlock) {
        if (data != nullptr || length != 0) fail("a cut-short block delivered as data");
    } else {
        if (data == nullptr) fail("a complete block delivered as null");
        if (length != e.blockLength) fail("data callback with a length not on the wire");
        // With a known buffer even an empty block must point at its offset, which may be one past
        // the last byte; without one, an empty block leaves nothing to compare.
        if (held_) {
            if (data < held_ + 20 || data + length > held_ + size_)
                fail("data callback pointing outside the received datagram");
            if (data != held_ + e.blockOffset) fail("data callback pointing at the wrong bytes");
        } else if (length > 0 && std::memcmp(data, bytes_ + e.blockOffset, length) != 0) {
            fail("data callback with bytes other than those sent");
        }
    }
    if (actions & kEchoData) UDP_SendDataToServer(data, length, code1, code2);
    actInsideCallback();
}

void CheckingHost::UDP_OnLoginReply(unsigned short code) {
    const CallbackScope scope(depth_);
    if (!active_) fail("login reply outside the handling of a datagram");
    if (!deliverable_) fail("login reply for a datagram that the receive step must drop");
    if (++callbacks > 1) fail("two callbacks for one datagram");
    const ExpectedDelivery e = ExpectedDelivery::of(bytes_, size_);
    if (!e.headerAccepted) fail("login reply for a packet that the header check must refuse");
    if (e.command != kLoginReply) fail("login reply for a command other than 2");
    if (code != e.loginCode) fail("login reply with a code not on the wire");
    deliveredOnce();
    // With both bits set the host ends logged in again. deliveredOnce has to come first: login()
    // clears the delivered set, and the old session's number would otherwise be marked in the new
    // round.
    if (actions & kLogoutOnReply) UDP_Logout();
    if (actions & kLoginAgainOnReply) login();
    actInsideCallback();
}

void CheckingHost::actInsideCallback() {
    if (actions & kSweepInCallback) UDP_CheckSendQueue();
    if (actions & kKeepAliveInCallback) UDP_SendKeepActive();
    if (actions & kNetCutInCallback) (void)UDP_NetCut();
}

CheckingHost::CallbackScope::CallbackScope(int& depth) : depth_(depth) {
    // Nothing the host does from a callback dispatches, so no callback may run inside another.
    if (depth_ > 0) fail("a callback inside a callback");
    ++depth_;
}

} // namespace fuzz
