// One round trip as a game client lives it: the client sends a data block, the server answers
// with a data packet whose ack field acknowledges it, and the client acknowledges that answer.
// Three datagrams (132, 126 and 20 bytes for a 100-byte block), all on 127.0.0.1, one thread.
//
// BM_PingPong_Kestrune: the library on the client side, driven through kestrune_dispatch(0).
// BM_PingPong_RawUdp:   the same three datagrams between plain sockets, no protocol work: the
//                       limit of what any library can do over these system calls.
// The server is the same plain socket in both.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "allocation_meter.h"
#include "kestrune_loopback.h"
#include "plain_udp.h"

using namespace kestrune; // the library's internals, measured here

namespace {

// The datagram sizes of a round trip with a block of n bytes: the client's data packet (header,
// two codes, length and block, zero-filled to whole cipher blocks), the server's data packet
// (header, codes, length, block) and the acknowledgement (a header).
std::size_t clientDataSize(std::size_t n) { return kHeaderSize + (6 + n + 7) / 8 * 8; }
std::size_t serverDataSize(std::size_t n) { return kHeaderSize + 6 + n; }

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

void BM_PingPong_Kestrune(benchmark::State& state) {
    const auto blockLength = static_cast<std::uint16_t>(state.range(0));
    TextCapture quiet = TextCapture::quiet();
    bench::KestruneLoopback loopback;
    if (!loopback.ok()) {
        state.SkipWithError("login on loopback failed");
        return;
    }
    std::vector<std::uint8_t> block = pattern(blockLength);
    const int expectedData = static_cast<int>(clientDataSize(blockLength));
    bench::AllocationMeter allocations;
    for (auto _ : state) {
        loopback.host().UDP_SendDataToServer(block.data(), blockLength, 11, 22);
        if (loopback.serverReceive() != expectedData) {
            state.SkipWithError("the server did not get the data packet");
            break;
        }
        loopback.sendData(loopback.receivedSeq(), block.data(), blockLength);
        if (!loopback.dispatchClient()) {
            state.SkipWithError("the client did not get the answer");
            break;
        }
        if (loopback.serverReceive() != static_cast<int>(kHeaderSize)) {
            state.SkipWithError("the server did not get the acknowledgement");
            break;
        }
    }
    allocations.report(state);
    // A packet may stay each time the client's numbers wrap: the one numbered 0, which the server
    // cannot acknowledge (an ack field of 0 acknowledges nothing).
    const auto wraps = static_cast<std::size_t>(state.iterations() / 65536 + 1);
    if (loopback.host().received != static_cast<std::uint64_t>(state.iterations()) ||
        loopback.clientQueueLength() > wraps) {
        state.SkipWithError("round trips were lost");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PingPong_Kestrune)->Arg(100);

void BM_PingPong_RawUdp(benchmark::State& state) {
    const auto blockLength = static_cast<std::size_t>(state.range(0));
    bench::PlainUdpSocket client;
    bench::PlainUdpSocket server;
    if (!client.ok() || !server.ok()) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    client.aimAt(server.port());
    const std::vector<std::uint8_t> data = pattern(clientDataSize(blockLength));
    const std::vector<std::uint8_t> answer = pattern(serverDataSize(blockLength));
    std::uint8_t buffer[2048];
    const int dataSize = static_cast<int>(data.size());
    const int answerSize = static_cast<int>(answer.size());
    // The server answers whoever wrote to it last, as the library's server does.
    client.send(data.data(), data.size());
    server.receive(buffer, sizeof buffer);
    server.aimAtLastSender();
    bench::AllocationMeter allocations;
    for (auto _ : state) {
        client.send(data.data(), data.size());
        if (server.receive(buffer, sizeof buffer) != dataSize) {
            state.SkipWithError("the server did not get the data");
            break;
        }
        server.send(answer.data(), answer.size());
        if (client.receive(buffer, sizeof buffer) != answerSize) {
            state.SkipWithError("the client did not get the answer");
            break;
        }
        client.send(buffer, kHeaderSize);
        if (server.receive(buffer, sizeof buffer) != static_cast<int>(kHeaderSize)) {
            state.SkipWithError("the server did not get the acknowledgement");
            break;
        }
    }
    allocations.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PingPong_RawUdp)->Arg(100);

} // namespace
