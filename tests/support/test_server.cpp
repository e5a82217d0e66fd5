/*
 * Builds server packets from a ServerDatagram and addresses them by what UdpPeer has already
 * recorded: the session id comes from the newest login, the destination from the newest datagram.
 * The typed senders go through send and then sendRaw, so a test must have received something
 * before it sends.
 */
#include "support/test_server.h"

#include "kestrune/message_loop.h"
#include "support/server_datagram.h"

using namespace kestrune; // the library's internals under test

bool TestServer::waitForDatagrams(std::size_t count) {
    return pumpUntil([&] { return received().size() >= count; });
}

void TestServer::settle() {
    // Runs all five rounds, since nothing can tell early that no datagram will come.
    for (int round = 0; round < 5; ++round) kestrune_dispatch(5);
}

std::uint32_t TestServer::sessionId() const {
    for (auto it = received().rbegin(); it != received().rend(); ++it)
        if (headerOf(*it).command == command::kLogin) return headerOf(*it).sessionId;
    return 0;
}

void TestServer::send(std::uint16_t seq, std::uint16_t ack, std::uint16_t packetCommand,
                      const std::vector<std::uint8_t>& body, std::uint32_t sessionIdOverride) {
    ServerDatagram datagram;
    // An override of 0 counts as none, so the newest login's id is used.
    datagram.sessionId = sessionIdOverride ? sessionIdOverride : sessionId();
    datagram.seq = seq;
    datagram.ack = ack;
    datagram.command = packetCommand;
    datagram.body = body;
    sendRaw(datagram.bytes());
}

void TestServer::sendLoginReply(std::uint16_t seq, std::uint16_t ack, std::uint8_t code) {
    send(seq, ack, command::kLoginReply, {code});
}

void TestServer::sendData(std::uint16_t seq, std::uint16_t ack, std::uint16_t code1,
                          std::uint16_t code2, const std::vector<std::uint8_t>& block) {
    send(seq, ack, command::kServerData, dataBody(code1, code2, block));
}

void TestServer::sendRaw(const std::vector<std::uint8_t>& bytes) {
    // Qualified because this class's own send hides the base overloads. back() needs at least one
    // recorded datagram.
    UdpPeer::send(received().back().from, bytes);
}

std::vector<ReceivedDatagram> TestServer::withCommand(std::uint16_t packetCommand) const {
    std::vector<ReceivedDatagram> out;
    for (const ReceivedDatagram& d : received())
        if (headerOf(d).command == packetCommand) out.push_back(d);
    return out;
}

std::vector<std::uint8_t> dataBody(std::uint16_t code1, std::uint16_t code2,
                                   const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> body;
    auto u16 = [&body](std::size_t v) {
        // High byte first: 0x0102 becomes 01 02.
        body.push_back(static_cast<std::uint8_t>(v >> 8));
        body.push_back(static_cast<std::uint8_t>(v));
    };
    u16(code1);
    u16(code2);
    // Only the low 16 bits are kept, so 65536 bytes would announce 0.
    u16(block.size());
    body.insert(body.end(), block.begin(), block.end());
    return body;
}
