#include "support/test_server.h"

#include <cstring>

#include "kestrune/message_loop.h"
#include "support/server_datagram.h"

using kestrune::platform::SocketAddress;

TestServer::TestServer() {
    if (create(0, kestrune::platform::kSocketTypeDatagram, kestrune::platform::kEventRead,
               "127.0.0.1"))
        port_ = kestrune::platform::localPort(handle());
}

void TestServer::onReceive(int) {
    std::uint8_t buffer[2048];
    SocketAddress from;
    const int n = kestrune::platform::receiveFrom(handle(), buffer, sizeof buffer, &from);
    if (n < 0) return;
    received.push_back({std::vector<std::uint8_t>(buffer, buffer + n), from});
    client = from;
}

bool TestServer::waitForDatagrams(std::size_t count) {
    for (int round = 0; round < 300 && received.size() < count; ++round) kestrune_dispatch(10);
    return received.size() >= count;
}

void TestServer::settle() {
    for (int round = 0; round < 5; ++round) kestrune_dispatch(5);
}

std::uint32_t TestServer::sessionId() const {
    for (auto it = received.rbegin(); it != received.rend(); ++it)
        if (it->header().command == command::kLogin) return it->header().sessionId;
    return 0;
}

void TestServer::send(std::uint16_t seq, std::uint16_t ack, std::uint16_t packetCommand,
                      const std::vector<std::uint8_t>& body, std::uint32_t sessionIdOverride) {
    ServerDatagram datagram;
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
    kestrune::platform::sendTo(handle(), bytes.data(), bytes.size(), client);
}

std::vector<TestServer::Datagram> TestServer::withCommand(std::uint16_t packetCommand) const {
    std::vector<Datagram> out;
    for (const Datagram& d : received)
        if (d.header().command == packetCommand) out.push_back(d);
    return out;
}

std::vector<std::uint8_t> dataBody(std::uint16_t code1, std::uint16_t code2,
                                   const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> body;
    auto u16 = [&body](std::size_t v) {
        body.push_back(static_cast<std::uint8_t>(v >> 8));
        body.push_back(static_cast<std::uint8_t>(v));
    };
    u16(code1);
    u16(code2);
    u16(block.size());
    body.insert(body.end(), block.begin(), block.end());
    return body;
}
