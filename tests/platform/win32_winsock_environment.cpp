// The test program stands in for a host that uses Winsock itself: it holds its own start-up for
// the whole run. The library's own start-ups and cleanups must leave that one alone.
#include <gtest/gtest.h>

#include <winsock2.h>

namespace {

class HostWinsock : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA details;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &details), 0);
    }
    void TearDown() override { WSACleanup(); }
};

[[maybe_unused]] ::testing::Environment* const hostWinsock =
    ::testing::AddGlobalTestEnvironment(new HostWinsock);

} // namespace
