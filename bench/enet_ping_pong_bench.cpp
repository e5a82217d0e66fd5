// BM_PingPong_ENet: the reliable round trip of BM_PingPong_Kestrune done with ENet, the
// established library for the same job: the client sends a reliable 100-byte packet, the server
// answers with a reliable 100-byte packet, and each side's acknowledgement reaches the other.
// Both hosts live in this thread on 127.0.0.1 and are driven only by enet_host_service with a
// time-out of 0. ENet's own allocations go through its allocator callbacks and are counted with
// the rest. Built only where ENet is found.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include <enet/enet.h>

#include "allocation_meter.h"

namespace {

void* countedMalloc(std::size_t size) {
    heap::countForeignAllocation();
    return std::malloc(size);
}

void countedFree(void* memory) { std::free(memory); }

void outOfMemory() { std::abort(); }

bool startENet() {
    static const bool started = [] {
        ENetCallbacks callbacks{countedMalloc, countedFree, outOfMemory};
        return enet_initialize_with_callbacks(ENET_VERSION, &callbacks) == 0;
    }();
    return started;
}

class ENetPair {
public:
    ENetPair() {
        if (!startENet()) return;
        ENetAddress address;
        enet_address_set_host_ip(&address, "127.0.0.1");
        address.port = 0; // the system picks; enet_host_create reads the bound address back
        server_ = enet_host_create(&address, 1, 1, 0, 0);
        client_ = enet_host_create(nullptr, 1, 1, 0, 0);
        if (server_ == nullptr || client_ == nullptr || server_->address.port == 0) return;
        ENetAddress serverAddress = server_->address;
        clientPeer_ = enet_host_connect(client_, &serverAddress, 1, 0);
        if (clientPeer_ == nullptr) return;
        bool clientConnected = false;
        // Until both sides are connected and nothing of the handshake is still unacknowledged.
        for (int round = 0; round < 100000 && !(clientConnected && serverPeer_ && settled());
             ++round) {
            ENetEvent event;
            while (enet_host_service(client_, &event, 0) > 0)
                if (event.type == ENET_EVENT_TYPE_CONNECT) clientConnected = true;
            while (enet_host_service(server_, &event, 0) > 0)
                if (event.type == ENET_EVENT_TYPE_CONNECT) serverPeer_ = event.peer;
        }
        ok_ = clientConnected && serverPeer_ != nullptr && settled();
    }
    ~ENetPair() {
        if (clientPeer_ != nullptr) enet_peer_reset(clientPeer_);
        if (client_ != nullptr) enet_host_destroy(client_);
        if (server_ != nullptr) enet_host_destroy(server_);
    }
    ENetPair(const ENetPair&) = delete;
    ENetPair& operator=(const ENetPair&) = delete;

    bool ok() const { return ok_; }

    // One round trip: true when both packets have arrived and both sides have had their
    // acknowledgement, so that nothing is in flight any more.
    [[gnu::noinline]] bool roundTrip(const std::vector<std::uint8_t>& block) {
        ENetPacket* packet =
            enet_packet_create(block.data(), block.size(), ENET_PACKET_FLAG_RELIABLE);
        if (packet == nullptr || enet_peer_send(clientPeer_, 0, packet) != 0) return false;
        bool serverGot = false;
        bool clientGot = false;
        for (int round = 0; round < 10000; ++round) {
            ENetEvent event;
            while (enet_host_service(client_, &event, 0) > 0) {
                if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
                clientGot = true;
                enet_packet_destroy(event.packet);
            }
            while (enet_host_service(server_, &event, 0) > 0) {
                if (event.type != ENET_EVENT_TYPE_RECEIVE) continue;
                serverGot = true;
                enet_packet_destroy(event.packet);
                ENetPacket* answer =
                    enet_packet_create(block.data(), block.size(), ENET_PACKET_FLAG_RELIABLE);
                if (answer == nullptr || enet_peer_send(event.peer, 0, answer) != 0) return false;
            }
            if (serverGot && clientGot && settled()) return true;
        }
        return false;
    }

private:
    bool settled() const {
        return enet_list_empty(&clientPeer_->sentReliableCommands) &&
               enet_list_empty(&clientPeer_->outgoingCommands) &&
               enet_list_empty(&serverPeer_->sentReliableCommands) &&
               enet_list_empty(&serverPeer_->outgoingCommands);
    }

    ENetHost* server_ = nullptr;
    ENetHost* client_ = nullptr;
    ENetPeer* clientPeer_ = nullptr;
    ENetPeer* serverPeer_ = nullptr;
    bool ok_ = false;
};

void BM_PingPong_ENet(benchmark::State& state) {
    const std::vector<std::uint8_t> block(static_cast<std::size_t>(state.range(0)), 0x5a);
    ENetPair pair;
    if (!pair.ok()) {
        state.SkipWithError("ENet hosts could not connect on loopback");
        return;
    }
    bench::AllocationMeter allocations;
    for (auto _ : state) {
        if (!pair.roundTrip(block)) {
            state.SkipWithError("a round trip did not complete");
            break;
        }
    }
    allocations.report(state);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_PingPong_ENet)->Arg(100);

} // namespace
