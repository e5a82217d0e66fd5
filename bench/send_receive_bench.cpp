// The two halves of the library's work, each on its own.
//
// BM_SendData_Kestrune: one UDP_SendDataToServer (number, header, body, encryption, the send,
//                       queueing). Every 64 sends, outside the measurement, the server reads them
//                       and acknowledges each, so that the send queue stays short.
// BM_SendTo_RawUdp:     one plain sendto of a datagram of the same size (132 bytes for a
//                       100-byte block, 1020 for 994), the receiver drained the same way.
// BM_Receive_Kestrune:  one server data packet, waiting on the client's socket, through
//                       kestrune_dispatch(0): poll, receive, header and window checks, the
//                       debugger line, the host's callback and the acknowledgement sent.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "allocation_meter.h"
#include "kestrune/message_loop.h"
#include "kestrune_loopback.h"
#include "plain_udp.h"

using namespace kestrune; // the library's internals, measured here

namespace {

constexpr int kSendsPerAcknowledgement = 64;

std::size_t clientDataSize(std::size_t n) { return kHeaderSize + (6 + n + 7) / 8 * 8; }

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return bytes;
}

// The server reads every waiting data packet and acknowledges each with a keep-alive reply, and
// the client takes the replies in: afterwards the send queue is empty again.
bool acknowledgeAll(bench::KestruneLoopback& loopback, int sent) {
    std::size_t acknowledged = 0;
    for (int i = 0; i < sent; ++i) {
        if (loopback.serverReceive() < static_cast<int>(kHeaderSize)) return false;
        loopback.sendKeepAliveReply(loopback.receivedSeq());
        // Packet 0 (where the client's numbers wrap) cannot be acknowledged: an ack field of 0
        // acknowledges nothing. It stays queued; see BM_PingPong_Kestrune.
        if (loopback.receivedSeq() != 0) ++acknowledged;
    }
    const std::size_t expected = loopback.clientQueueLength() - acknowledged;
    for (int round = 0; round < 1000 && loopback.clientQueueLength() > expected; ++round) {
        if (!loopback.dispatchClient()) return false;
    }
    return loopback.clientQueueLength() == expected;
}

void BM_SendData_Kestrune(benchmark::State& state) {
    const auto blockLength = static_cast<std::uint16_t>(state.range(0));
    TextCapture quiet = TextCapture::quiet();
    bench::KestruneLoopback loopback;
    if (!loopback.ok()) {
        state.SkipWithError("login on loopback failed");
        return;
    }
    std::vector<std::uint8_t> block = pattern(blockLength);
    bench::AllocationMeter allocations;
    int sent = 0;
    for (auto _ : state) {
        loopback.host().UDP_SendDataToServer(block.data(), blockLength, 11, 22);
        if (++sent == kSendsPerAcknowledgement) {
            state.PauseTiming();
            allocations.stop();
            const bool acknowledged = acknowledgeAll(loopback, sent);
            sent = 0;
            allocations.start();
            state.ResumeTiming();
            if (!acknowledged) {
                state.SkipWithError("the server did not get every packet");
                break;
            }
        }
    }
    allocations.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * blockLength);
}
BENCHMARK(BM_SendData_Kestrune)->Arg(100)->Arg(994);

void BM_SendTo_RawUdp(benchmark::State& state) {
    const std::vector<std::uint8_t> datagram =
        pattern(clientDataSize(static_cast<std::size_t>(state.range(0))));
    bench::PlainUdpSocket client;
    bench::PlainUdpSocket server;
    if (!client.ok() || !server.ok()) {
        state.SkipWithError("no loopback sockets");
        return;
    }
    client.aimAt(server.port());
    std::uint8_t buffer[2048];
    bench::AllocationMeter allocations;
    int sent = 0;
    for (auto _ : state) {
        client.send(datagram.data(), datagram.size());
        if (++sent == kSendsPerAcknowledgement) {
            state.PauseTiming();
            allocations.stop();
            const int taken = server.drain(buffer, sizeof buffer);
            allocations.start();
            state.ResumeTiming();
            if (taken != sent) {
                state.SkipWithError("the server did not get every datagram");
                break;
            }
            sent = 0;
        }
    }
    allocations.report(state);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SendTo_RawUdp)->Arg(100)->Arg(994);

void BM_Receive_Kestrune(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const auto blockLength = static_cast<std::uint16_t>(state.range(0));
    TextCapture quiet = TextCapture::quiet();
    bench::KestruneLoopback loopback;
    if (!loopback.ok()) {
        state.SkipWithError("login on loopback failed");
        return;
    }
    const std::vector<std::uint8_t> block = pattern(blockLength);
    std::uint8_t buffer[2048];
    bench::AllocationMeter allocations;
    int acknowledgements = 0;
    for (auto _ : state) {
        allocations.stop();
        loopback.sendData(0, block.data(), blockLength); // waiting when the measurement starts
        allocations.start();
        const Clock::time_point start = Clock::now();
        const int delivered = kestrune_dispatch(0);
        const Clock::time_point end = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        if (delivered != 1) {
            state.SkipWithError("the datagram was not delivered at once");
            break;
        }
        if (++acknowledgements == kSendsPerAcknowledgement) {
            allocations.stop();
            const int taken = loopback.server().drain(buffer, sizeof buffer);
            allocations.start();
            if (taken != acknowledgements) {
                state.SkipWithError("the server did not get every acknowledgement");
                break;
            }
            acknowledgements = 0;
        }
    }
    allocations.report(state);
    if (loopback.host().received != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("data was lost");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Receive_Kestrune)->Arg(100)->UseManualTime();

} // namespace
