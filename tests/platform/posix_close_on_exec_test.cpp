// Every socket the library makes is closed on exec: a host that starts a child process must not
// hand it the client's socket (the child could read the server's datagrams or send as the client).
#ifndef _WIN32

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>

#include "link/qor_link.h"
#include "platform/platform.h"
#include "socket/socket_registry.h"
#include "support/recording_host.h"
#include "support/udp_peer.h"

namespace platform = kestrune::platform;

namespace {

class NoListener final : public SocketListener {
public:
    bool onSocketRead() override { return false; }
};

struct Maker {
    const char* name;
    // Makes a socket the way one part of the library does and checks its descriptor while it lives.
    std::function<void(const std::function<void(int)>&)> make;
};

void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }

bool closesOnExec(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

class CloseOnExec : public ::testing::TestWithParam<Maker> {};

TEST_P(CloseOnExec, IsSetOnTheDescriptor) {
    startTestSockets();
    int checked = 0;
    GetParam().make([&](int descriptor) {
        ASSERT_GE(descriptor, 0);
        EXPECT_TRUE(closesOnExec(descriptor)) << "descriptor " << descriptor;
        ++checked;
    });
    EXPECT_EQ(checked, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Makers, CloseOnExec,
    ::testing::Values(
        Maker{"async_socket",
              [](const std::function<void(int)>& check) {
                  platform::AsyncSocket socket;
                  ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, platform::kEventRead,
                                            nullptr));
                  check(socket.handle());
              }},
        Maker{"async_socket_on_loopback_without_events",
              [](const std::function<void(int)>& check) {
                  platform::AsyncSocket socket;
                  ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, 0, "127.0.0.1"));
                  check(socket.handle());
              }},
        Maker{"registry",
              [](const std::function<void(int)>& check) {
                  NoListener listener;
                  const std::int32_t handle = createSocket(&listener);
                  check(handle);
                  releaseSocket(handle);
              }},
        Maker{"module",
              [](const std::function<void(int)>& check) {
                  auto host = std::make_unique<RecordingHost>();
                  check(socketHandle);
              }}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace

#endif
