// kestrune-server: the reference server on one datagram socket, driven by the library's own
// message loop; incoming datagrams pass the "in" link, answers the "out" link.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kestrune/message_loop.h"
#include "platform/platform.h"
#include "server/body_decryptor.h"
#include "server/echo_server.h"
#include "server/lossy_link.h"
#include "server/server_capture.h"
#include "server/server_options.h"

namespace kestrune::server {

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;

volatile std::sig_atomic_t stopRequested = 0;

void requestStop(int) { stopRequested = 1; }

std::uint64_t nowMs() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void logLine(const std::string& line) { std::cout << line << std::endl; }

class ServerSocket : public kestrune::platform::AsyncSocket {
public:
    LossyLink* incoming = nullptr;

protected:
    void onReceive(int) override {
        // Room for more than a datagram: a longer one is refused by the platform as an error.
        std::uint8_t buffer[2048];
        kestrune::platform::SocketAddress from;
        const int n = kestrune::platform::receiveFrom(handle(), buffer, sizeof buffer, &from);
        if (n < 0 || !incoming) return;
        incoming->pass(Datagram{Endpoint::from(from),
                                std::vector<std::uint8_t>(buffer, buffer + n)},
                       nowMs());
    }
};

int serverMain(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ServerOptionsParse parsed = parseServerOptions(args);
    if (!parsed.ok) {
        std::cerr << "error: " << parsed.error << std::endl;
        return kExitUsage;
    }
    const ServerOptions& options = parsed.options;
    if (options.help) {
        std::cout << serverUsage() << std::flush;
        return 0;
    }
    if (!BodyDecryptor::prepareTables()) {
        std::cerr << "error: the cipher tables could not be made" << std::endl;
        return kExitFailure;
    }

    // Before the "listening" line: whoever reads it may stop the server right away.
    std::signal(SIGINT, requestStop);
    std::signal(SIGTERM, requestStop);

    const std::uint64_t seed = options.haveSeed ? options.seed
                                                : (std::uint64_t{std::random_device{}()} << 32 |
                                                   std::random_device{}());
    ServerSocket socket;
    if (!socket.create(options.port, kestrune::platform::kSocketTypeDatagram,
                       kestrune::platform::kEventRead, options.bind.c_str())) {
        std::cerr << "error: cannot bind " << options.bind << ":" << options.port << " (error "
                  << socket.lastError() << ")" << std::endl;
        return kExitFailure;
    }
    ServerCapture capture;
    std::string captureError;
    if (!options.pcap.empty() &&
        !capture.open(options.pcap, options.bind, kestrune::platform::localPort(socket.handle()),
                      &captureError)) {
        std::cerr << "error: --pcap: " << captureError << std::endl;
        return kExitFailure;
    }
    logLine("listening " + options.bind + ":" +
            std::to_string(kestrune::platform::localPort(socket.handle())));
    logLine("seed " + std::to_string(seed));

    LossyLink outgoing(
        "out", options.faults, seed,
        [&socket](const Datagram& datagram) {
            kestrune::platform::sendTo(socket.handle(), datagram.bytes.data(), datagram.bytes.size(),
                                       datagram.peer.socketAddress());
        },
        logLine);
    EchoServer server(
        options.echo,
        [&outgoing, &capture](const Endpoint& to, const std::vector<std::uint8_t>& bytes) {
            capture.sent(to, bytes);
            outgoing.pass(Datagram{to, bytes}, nowMs());
        },
        logLine, seed);
    LossyLink incoming(
        "in", options.faults, seed,
        [&server, &capture](const Datagram& datagram) {
            capture.received(datagram.peer, datagram.bytes);
            server.receive(datagram.peer, datagram.bytes.data(), datagram.bytes.size(), nowMs());
        },
        logLine);
    socket.incoming = &incoming;

    while (!stopRequested) {
        std::optional<std::uint64_t> due = server.nextDue();
        for (const std::optional<std::uint64_t>& other : {incoming.nextDue(), outgoing.nextDue()})
            if (other && (!due || *other < *due)) due = other;
        // Bounded so that a stop request is seen even if a signal slips in before the wait.
        int timeout = 200;
        if (due) {
            const std::uint64_t now = nowMs();
            const std::uint64_t left = *due > now ? *due - now : 0;
            if (left < static_cast<std::uint64_t>(timeout)) timeout = static_cast<int>(left);
        }
        if (kestrune_dispatch(timeout) < 0) {
            std::cerr << "error: waiting for datagrams failed" << std::endl;
            return kExitFailure;
        }
        const std::uint64_t now = nowMs();
        incoming.tick(now);
        server.tick(now);
        outgoing.tick(now);
    }
    logLine("stopped");
    return 0;
}

} // namespace

} // namespace kestrune::server

int main(int argc, char** argv) { return kestrune::server::serverMain(argc, argv); }
