// Every socket the library makes is not inheritable: a host that starts a child process with
// handle inheritance must not hand it the client's socket (the child could read the server's
// datagrams or send as the client). The Windows side of the close-on-exec test.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "link/qor_link.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "socket/socket_registry.h"
#include "support/recording_host.h"

namespace platform = kestrune::platform;

namespace {

class NoListener final : public SocketListener {
public:
    bool onSocketRead() override { return false; }
};

struct Maker {
    const char* name;
    // Makes a socket the way one part of the library does and checks its handle while it lives.
    std::function<void(const std::function<void(platform::SocketHandle)>&)> make;
};

void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }

class NotInheritable : public ::testing::TestWithParam<Maker> {};

TEST_P(NotInheritable, HandleLacksTheInheritFlag) {
    int checked = 0;
    GetParam().make([&](platform::SocketHandle handle) {
        ASSERT_NE(handle, platform::kNoSocket);
        DWORD flags = 0;
        const auto socket = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(
            static_cast<SOCKET>(handle)));
        ASSERT_TRUE(GetHandleInformation(socket, &flags)) << GetLastError();
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "handle " << handle;
        ++checked;
    });
    EXPECT_EQ(checked, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Makers, NotInheritable,
    ::testing::Values(
        Maker{"async_socket",
              [](const std::function<void(platform::SocketHandle)>& check) {
                  platform::AsyncSocket socket;
                  ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, platform::kEventRead,
                                            nullptr));
                  check(socket.handle());
              }},
        Maker{"async_socket_on_loopback_without_events",
              [](const std::function<void(platform::SocketHandle)>& check) {
                  platform::AsyncSocket socket;
                  ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, 0, "127.0.0.1"));
                  check(socket.handle());
              }},
        // As on a system older than Windows 7 SP1, which refuses to make the socket so.
        Maker{"async_socket_where_the_flag_is_refused",
              [](const std::function<void(platform::SocketHandle)>& check) {
                  platform::injectFault(platform::Fault::NoInheritFlagRefused, 1);
                  platform::AsyncSocket socket;
                  const bool created = socket.create(0, platform::kSocketTypeDatagram,
                                                     platform::kEventRead, "127.0.0.1");
                  platform::clearFaults();
                  ASSERT_TRUE(created) << socket.lastError();
                  check(socket.handle());
              }},
        Maker{"registry",
              [](const std::function<void(platform::SocketHandle)>& check) {
                  NoListener listener;
                  const std::int32_t handle = createSocket(&listener);
                  check(handle);
                  releaseSocket(handle);
              }},
        Maker{"module",
              [](const std::function<void(platform::SocketHandle)>& check) {
                  auto host = std::make_unique<RecordingHost>();
                  check(socketHandle);
              }}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
