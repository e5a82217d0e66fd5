// The const forms beside the exported class: a string literal or a const buffer goes in without a
// cast, and reaches the wire exactly as the members' own arguments do. The file is compiled with
// -Wnon-virtual-dtor, and the line below is the one kestrune.h gives hosts for their own class.
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"

#include <vector>

#include "loopback_fixture.h"

namespace e2e {
namespace {

using ConstArguments = LoopbackTest;

std::vector<std::uint8_t> loginKey(const ReceivedDatagram& d) {
    const std::vector<std::uint8_t> body = TestServer::bodyOf(d);
    return body.size() >= 10 ? std::vector<std::uint8_t>(body.begin() + 2, body.begin() + 10)
                             : std::vector<std::uint8_t>{};
}

TEST_F(ConstArguments, LiteralsAndConstBuffersGoOutAsTheMembersSendThem) {
    const std::vector<std::uint8_t> key(kKey, kKey + 8);
    kestrune_cxx_login(*host, "127.0.0.1", server.port(), kUserId,
                       "\x13\x34\x57\x79\x9b\xbc\xdf\xf1");
    ASSERT_TRUE(server.waitForDatagrams(1));
    EXPECT_EQ(loginKey(server.received().back()), key);
    kestrune_cxx_login(*host, "127.0.0.1", server.port(), kUserId, kKey); // const uint8_t[8]
    ASSERT_TRUE(server.waitForDatagrams(2));
    EXPECT_EQ(loginKey(server.received().back()), key);
    EXPECT_EQ(lastHeader().userId, kUserId);

    static const char text[] = "hello, server";
    kestrune_cxx_send_data(*host, text, sizeof text - 1, 11, 22);
    ASSERT_TRUE(server.waitForDatagrams(3));
    EXPECT_EQ(decryptBody(TestServer::bodyOf(server.received().back())),
              encryptForComparison(
                  expectedDataBody(11, 22, std::vector<std::uint8_t>(text, text + sizeof text - 1))));
    static const std::uint8_t bytes[] = {1, 2, 3};
    kestrune_cxx_send_data(*host, bytes, sizeof bytes, 5, 6);
    ASSERT_TRUE(server.waitForDatagrams(4));
    EXPECT_EQ(decryptBody(TestServer::bodyOf(server.received().back())),
              encryptForComparison(
                  expectedDataBody(5, 6, std::vector<std::uint8_t>(bytes, bytes + sizeof bytes))));
}

} // namespace
} // namespace e2e
