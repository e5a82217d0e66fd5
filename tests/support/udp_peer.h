// A loopback datagram peer for tests, built only on the platform contract so that it works the
// same with every back end: it binds 127.0.0.1 on a port the system picks, records every
// datagram it receives with its sender, and sends bytes wherever it is told.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/platform.h"

// The address 127.0.0.1:port.
kestrune::platform::SocketAddress loopbackAddress(std::uint16_t port);

// Starts the sockets interface once for the test process (a no-op where none is needed). Tests
// that make sockets without a UdpPeer call it first.
void startTestSockets();

// Error codes as the back end in use reports them (errno values, or Windows sockets codes).
bool isWouldBlock(int code);
int messageTooLongCode();

// Runs the calling thread's message loop, kestrune_dispatch(10) a round, until done() is true or
// maxRounds have passed: a bounded guard, not a wait. True when done() became true.
bool pumpUntil(const std::function<bool()>& done, int maxRounds = 200);

struct ReceivedDatagram {
    std::vector<std::uint8_t> bytes;
    kestrune::platform::SocketAddress from;
};

class UdpPeer : public kestrune::platform::AsyncSocket {
public:
    UdpPeer();

    bool ok() const { return handle() != kestrune::platform::kNoSocket; }
    std::uint16_t port() const { return port_; }
    kestrune::platform::SocketAddress address() const { return loopbackAddress(port_); }

    // The result of the platform's sendTo: bytes sent, or -1.
    int send(const kestrune::platform::SocketAddress& to, const std::uint8_t* data,
             std::size_t length);
    int send(const kestrune::platform::SocketAddress& to, const std::vector<std::uint8_t>& bytes);

    const std::vector<ReceivedDatagram>& received() const { return received_; }
    // Receives that failed inside a read notification (other than "nothing waiting").
    int receiveFailures() const { return receiveFailures_; }
    int readNotifications() const { return readNotifications_; }
    void clear();

protected:
    void onReceive(int errorCode) override;

private:
    std::uint16_t port_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(65536); // any datagram fits
    std::vector<ReceivedDatagram> received_;
    int receiveFailures_ = 0;
    int readNotifications_ = 0;
};
