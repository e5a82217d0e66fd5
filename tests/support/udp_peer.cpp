#include "support/udp_peer.h"

#include <cerrno>

#include "kestrune/message_loop.h"

namespace platform = kestrune::platform;

platform::SocketAddress loopbackAddress(std::uint16_t port) {
    platform::SocketAddress address;
    address.family = platform::kFamilyIpv4;
    address.address[0] = 127;
    address.address[3] = 1;
    address.setPort(port);
    return address;
}

void startTestSockets() {
    // A local static is initialised on the first call only, so each later peer reuses that start.
    static const int result = platform::startSockets();
    (void)result;
}

bool isWouldBlock(int code) {
#ifdef _WIN32
    return code == 10035; // WSAEWOULDBLOCK
#else
    return code == EAGAIN || code == EWOULDBLOCK;
#endif
}

int messageTooLongCode() {
#ifdef _WIN32
    return 10040; // WSAEMSGSIZE
#else
    return EMSGSIZE;
#endif
}

bool pumpUntil(const std::function<bool()>& done, int maxRounds) {
    for (int round = 0; round < maxRounds; ++round) {
        if (done()) return true;
        kestrune_dispatch(10);
    }
    // The last round may have made it true, so it is asked once more; with maxRounds 0 this is the
    // only check.
    return done();
}

UdpPeer::UdpPeer() {
    startTestSockets();
    if (create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1")) {
        // Port 0 leaves the choice to the system, so the real number has to be read back; it stays
        // 0 when create fails.
        port_ = platform::localPort(handle());
    }
}

int UdpPeer::send(const platform::SocketAddress& to, const std::uint8_t* data, std::size_t length) {
    return platform::sendTo(handle(), data, length, to);
}

int UdpPeer::send(const platform::SocketAddress& to, const std::vector<std::uint8_t>& bytes) {
    return send(to, bytes.data(), bytes.size());
}

void UdpPeer::clear() {
    received_.clear();
    receiveFailures_ = 0;
    readNotifications_ = 0;
}

void UdpPeer::onReceive(int errorCode) {
    (void)errorCode;
    ++readNotifications_;
    // Take everything waiting, so one notification is enough however the back end repeats them;
    // bounded so that a flood cannot keep the test in here.
    for (int taken = 0; taken < 256; ++taken) {
        platform::SocketAddress from;
        // A length of 0 is an empty datagram, which is recorded like the others; only a negative
        // length ends the loop early.
        const int length = platform::receiveFrom(handle(), buffer_.data(), buffer_.size(), &from);
        if (length < 0) {
            // Running out of datagrams is how a drain normally ends, so it is not counted as a
            // failure.
            if (!isWouldBlock(platform::lastSocketError())) ++receiveFailures_;
            break;
        }
        received_.push_back(ReceivedDatagram{
            std::vector<std::uint8_t>(buffer_.begin(), buffer_.begin() + length), from});
    }
}
