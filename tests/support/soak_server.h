// The server side of a long run on 127.0.0.1, small enough to trust: it answers the login,
// numbers its own data packets and sends each one until the client acknowledges it, acknowledges
// every numbered client packet in the `ack` field of a packet of its own (a new data packet when
// one may go, a keep-alive reply otherwise), and checks every client data body byte for byte
// against what the client was asked to send. Both directions pass through a seeded LossyLink.
// Its numbers may run through 65535: it skips 0 (which means "not numbered") and, since the
// client's window seeds itself afresh with whatever number comes first after the wrap, it sends
// number 2 only once number 1 is acknowledged, so that nothing after the wrap overtakes 1.
// Everything it keeps is allocated when it is made, so it adds nothing to the heap while it runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "support/lossy_link.h"

class SoakServer : public kestrune::platform::AsyncSocket {
public:
    struct Stats {
        std::uint64_t logins = 0;
        std::uint64_t clientDataDistinct = 0; // client data packets received, each counted once
        std::uint64_t clientDataCopies = 0;   // the same packet again (a resend or a duplicate)
        std::uint64_t clientDataWrong = 0;    // bytes other than the client was asked to send
        std::uint64_t clientUnexpected = 0;   // anything else the server cannot place
        std::uint64_t dataSent = 0;           // new server data packets
        std::uint64_t dataResent = 0;
        std::uint64_t dataAcknowledged = 0;
        std::uint64_t staleAcknowledgements = 0; // for packets acknowledged before
        std::uint64_t acksInData = 0;
        std::uint64_t acksInKeepAlive = 0;
    };

    // Packets older than this many steps are sent again.
    static constexpr unsigned kResendSteps = 2;
    // Unacknowledged packets at most, and their spread in numbers: inside the client's window.
    static constexpr std::size_t kWindow = 16;
    static constexpr std::uint16_t kClientWindow = 32;

    SoakServer(std::uint64_t seed, LossyLink::Rates rates, std::uint16_t firstSeq,
               std::uint32_t clientCapacity);

    bool ok() const { return handle() != kestrune::platform::kNoSocket; }
    std::uint16_t port() const { return port_; }

    // The next n login datagrams from the client are lost before they reach the link.
    void loseLogins(int n) { loginsToLose_ = n; }
    // Raises the number of data packets to send in all.
    void allowData(std::uint32_t total) { allowed_ = total; }
    // One sweep's worth of time: resends what is due, then sends what the window admits.
    void step();
    // Releases every datagram the links hold back.
    void flushLinks();

    bool loggedIn() const { return loginAcknowledged_; }
    std::uint16_t clientLoginSeq() const { return loginSeq_; }
    bool allDataAcknowledged() const { return nextIndex_ == allowed_ && unacknowledged() == 0; }
    std::size_t unacknowledged() const;
    bool receivedClientData(std::uint32_t index) const {
        return index < clientSeen_.size() && clientSeen_[index] != 0;
    }
    const Stats& stats() const { return stats_; }
    std::uint16_t lastSeq() const { return static_cast<std::uint16_t>(nextSeq_ - 1); }
    bool wrapped() const { return wrapped_; }
    const LossyLink& toServer() const { return toServer_; }
    const LossyLink& fromServer() const { return fromServer_; }

protected:
    void onReceive(int errorCode) override;

private:
    struct Slot {
        bool used = false;
        std::uint16_t seq = 0;
        std::int64_t index = -1; // -1: the login reply
        std::uint64_t lastSent = 0;
        std::size_t size = 0;
        std::uint8_t bytes[1024];
    };

    void handleDatagram(const std::uint8_t* bytes, std::size_t size);
    void onLogin(std::uint32_t sessionId, std::uint32_t userId, std::uint16_t seq);
    void onClientData(const std::uint8_t* bytes, std::size_t size, std::uint16_t seq);
    void onClientAck(std::uint16_t seq);
    void acknowledge(std::uint16_t seq);
    bool sendNext(std::uint16_t ack);
    Slot* freeSlot();
    bool windowOpen() const;
    std::uint16_t takeSeq();
    void transmit(Slot& slot);
    void sendOut(const std::uint8_t* bytes, std::size_t size);
    std::size_t writeHeader(std::uint8_t* out, std::uint16_t seq, std::uint16_t ack,
                            std::uint16_t command) const;

    std::uint16_t port_ = 0;
    std::uint16_t firstSeq_;
    LossyLink toServer_;
    LossyLink fromServer_;
    kestrune::platform::SocketAddress client_;
    bool haveClient_ = false;
    int loginsToLose_ = 0;

    std::uint32_t sessionId_ = 0;
    std::uint32_t userId_ = 0;
    std::uint16_t loginSeq_ = 0;
    bool loginAcknowledged_ = false;
    std::uint16_t nextSeq_ = 0;
    bool wrapped_ = false;
    std::uint64_t step_ = 0;
    std::uint32_t allowed_ = 0;
    std::uint32_t nextIndex_ = 0;
    Slot slots_[kWindow];
    std::vector<std::uint8_t> clientSeen_;
    std::uint8_t receiveBuffer_[4096];
    Stats stats_;
};
