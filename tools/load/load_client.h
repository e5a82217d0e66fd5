// One client of the load generator: the library's reliable session (numbering, send queue,
// resends, receive window, acknowledgements) on a socket of its own, with the client side of
// the application protocol on top. The session is driven as the library's link drives it: each
// received datagram in with the time, what it sends out through this client's transmit. Every block it sends is a function of the client and the
// block's number, so that an echo is checked byte for byte without keeping a copy.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "transport/udp_session.h"

namespace kestrune::load {

struct EchoTally {
    std::uint64_t sent = 0;
    std::uint64_t echoed = 0;
    std::uint64_t wrong = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t logins = 0;
    std::vector<std::uint32_t> latencyUs; // one per right echo
};

class LoadClient : public DatagramOutput {
public:
    // The key is the client's own; maxBlocks bounds the blocks it may send in the run.
    LoadClient(std::uint32_t index, const sockaddr_in& server, const std::uint8_t key[8],
               std::uint32_t user, std::uint16_t maxSize, std::uint64_t maxBlocks, EchoTally& tally);
    ~LoadClient();
    LoadClient(const LoadClient&) = delete;
    LoadClient& operator=(const LoadClient&) = delete;

    bool ok() const { return fd_ >= 0; }
    int descriptor() const { return fd_; }
    bool loggedIn() const { return loggedIn_; }
    bool everLoggedIn() const { return everLoggedIn_; }
    std::uint64_t blocksSent() const { return nextBlock_; }
    std::uint64_t outstanding() const { return nextBlock_ - echoes_; }
    // Whether the login is still on its way (in the send queue).
    bool loginPending() const;

    void login();
    void logout();
    // The next block; false when maxBlocks are out.
    bool sendBlock(std::uint64_t nowUs);
    // Takes in what the socket holds.
    void receiveAll(std::uint64_t nowUs);

    // The resend sweep of the client's session.
    void checkSendQueue();
    // The session's output: connected to the server, a send needs no address.
    bool transmit(const std::uint8_t* bytes, std::size_t length) override;

    // Block k of client i, as sent and as its echo must come back.
    static std::uint16_t blockLength(std::uint32_t index, std::uint64_t k, std::uint16_t maxSize);
    static void fillBlock(std::uint32_t index, std::uint64_t k, std::uint8_t* out, std::uint16_t n);

private:
    void handle(InPacket& packet, std::uint64_t nowUs);
    void onEcho(InPacket& packet, std::uint64_t nowUs);

    UdpSession session_;
    std::uint32_t index_;
    sockaddr_in server_;
    std::uint8_t key_[8];
    std::uint16_t maxSize_;
    EchoTally& tally_;
    int fd_ = -1;
    bool loggedIn_ = false;
    bool everLoggedIn_ = false;
    std::uint64_t nextBlock_ = 0;
    std::uint64_t echoes_ = 0;
    std::vector<std::uint64_t> sentAtUs_; // 0: echoed
};

} // namespace kestrune::load
