// Every socket the library makes stays out of the host's child processes: closed on exec on
// POSIX, not inheritable on Windows. A host that starts a child must not hand it the client's
// socket (the child could read the server's datagrams or send as the client).
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#else
#include <fcntl.h>
#endif

#include <functional>
#include <memory>
#include <string>

#include "link/qor_link.h"
#include "platform/platform.h"
#include "platform/testing.h"
#include "link/socket_registry.h"
#include "support/recording_host.h"
#include "support/udp_peer.h"

using namespace kestrune; // the library's internals under test


namespace {

// Whether a child process started now would get the socket; the reason, when it would.
::testing::AssertionResult keptFromChildren(platform::SocketHandle handle) {
#ifdef _WIN32
    DWORD flags = 0;
    const auto socket = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(static_cast<SOCKET>(handle)));
    if (!GetHandleInformation(socket, &flags))
        return ::testing::AssertionFailure() << "GetHandleInformation failed: " << GetLastError();
    if ((flags & HANDLE_FLAG_INHERIT) != 0)
        return ::testing::AssertionFailure() << "handle " << handle << " is inheritable";
#else
    const int flags = fcntl(handle, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0)
        return ::testing::AssertionFailure() << "descriptor " << handle << " is not closed on exec";
#endif
    return ::testing::AssertionSuccess();
}

class NoListener final : public SocketListener {
public:
    bool onSocketRead() override { return false; }
};

using Check = std::function<void(platform::SocketHandle)>;

struct Maker {
    const char* name;
    // Makes a socket the way one part of the library does and checks its handle while it lives.
    std::function<void(const Check&)> make;
};

void PrintTo(const Maker& m, std::ostream* os) { *os << m.name; }

class KeptFromChildProcesses : public ::testing::TestWithParam<Maker> {};

TEST_P(KeptFromChildProcesses, WhicheverWayItIsMade) {
    startTestSockets();
    int checked = 0;
    GetParam().make([&](platform::SocketHandle handle) {
        ASSERT_NE(handle, platform::kNoSocket);
        EXPECT_TRUE(keptFromChildren(handle));
        ++checked;
    });
    EXPECT_EQ(checked, 1);
}

const Maker kMakers[] = {
    {"async_socket",
     [](const Check& check) {
         platform::AsyncSocket socket;
         ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, platform::kEventRead, nullptr));
         check(socket.handle());
     }},
    {"async_socket_on_loopback_without_events",
     [](const Check& check) {
         platform::AsyncSocket socket;
         ASSERT_TRUE(socket.create(0, platform::kSocketTypeDatagram, 0, "127.0.0.1"));
         check(socket.handle());
     }},
#ifdef _WIN32
    // As on a system older than Windows 7 SP1, which refuses to make the socket so.
    {"async_socket_where_the_flag_is_refused",
     [](const Check& check) {
         platform::injectFault(platform::Fault::NoInheritFlagRefused, 1);
         platform::AsyncSocket socket;
         const bool created =
             socket.create(0, platform::kSocketTypeDatagram, platform::kEventRead, "127.0.0.1");
         platform::clearFaults();
         ASSERT_TRUE(created) << socket.lastError();
         check(socket.handle());
     }},
#endif
    {"registry",
     [](const Check& check) {
         NoListener listener;
         const std::int32_t handle = createSocket(&listener);
         check(handle);
         releaseSocket(handle);
     }},
    {"module",
     [](const Check& check) {
         auto host = std::make_unique<RecordingHost>();
         check(socketHandle);
     }},
};

INSTANTIATE_TEST_SUITE_P(Makers, KeptFromChildProcesses, ::testing::ValuesIn(kMakers),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
