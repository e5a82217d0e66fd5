// A host of the library for the receive-path targets. Its callbacks check what they are given
// against the datagram being handled, worked out from the datagram's bytes alone, and abort on
// any difference, so that the fuzzer reports it as a crash: every pointer must lie inside the
// received datagram, every length must be the one on the wire, every code the one in the body.
// From inside its callbacks it can also call back into the library the way real hosts do.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "kestrune/kestrune.h"

namespace fuzz {

// Fixed numbers, so that a corpus made once keeps reaching past the header check: every session
// starts with this id, and the packets queued at its start carry the numbers from kFirstClientSeq.
constexpr std::uint32_t kSessionId = 0x2f1e3d4c;
constexpr std::uint16_t kFirstClientSeq = 0x1000;
constexpr std::size_t kQueuedAtStart = 3;
constexpr std::uint32_t kUserId = 77;

// What a server datagram delivers, read from its bytes with readers of our own.
struct ExpectedDelivery {
    bool headerAccepted = false; // version 1 and our session id (the window aside)
    std::uint16_t command = 0;
    std::uint16_t loginCode = 0;
    std::uint16_t code1 = 0;
    std::uint16_t code2 = 0;
    bool nullBlock = false;
    std::size_t blockOffset = 0;
    std::uint16_t blockLength = 0;

    static ExpectedDelivery of(const std::uint8_t* datagram, std::size_t size);
};

class CheckingHost final : public CKestruneModule {
public:
    CheckingHost(std::uint16_t serverPort, std::uint8_t actions);

    // Starts every input from the same state: a fresh login with the fixed session id and
    // kQueuedAtStart packets (a keep-alive and two data packets) waiting for acknowledgement;
    // with runFrom, the window has then taken in every number from runFrom to 65535.
    void startSession(std::uint16_t runFrom = 0);
    // After each datagram: notes the window's wrap past 65535 and its seeding after one, and
    // fails when a number received before the wrap seeded it again.
    void afterDatagram();

    // The datagram now being handled, as sent (bytes, size), and where the library holds it:
    // `held` is its receive buffer when the harness knows it (callbacks must then point into
    // it), or null when only the contents can be compared. `deliverable` false: the receive
    // step must drop it, so no callback may come.
    void expect(const std::uint8_t* bytes, std::size_t size, const std::uint8_t* held,
                bool deliverable);
    void expectNothing();

    std::uint8_t actions;
    int callbacks = 0;

    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override;
    void UDP_OnLoginReply(unsigned short code) override;

private:
    class CallbackScope {
    public:
        explicit CallbackScope(int& depth);
        ~CallbackScope() { --depth_; }
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        int& depth_;
    };

    void login();
    void actInsideCallback();
    // A numbered server packet may reach the host once in each round of the server's numbers,
    // however often it arrives; a round ends when the window's run passes 65535.
    void deliveredOnce();

    std::uint16_t serverPort_;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
    const std::uint8_t* held_ = nullptr;
    bool deliverable_ = false;
    bool active_ = false;
    int depth_ = 0;
    std::bitset<65536> delivered_;       // numbers delivered in this round
    std::bitset<65536> receivedBefore_;  // numbers of the round before the last wrap
    bool waitingForSeed_ = false;        // the window wrapped and nothing has seeded it since
    std::uint16_t lastExpected_ = 0;     // the window's base after the last datagram
};

[[noreturn]] void fail(const char* what);

} // namespace fuzz
