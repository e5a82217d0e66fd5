// The reference server under load, as a separate process on 127.0.0.1: how many datagrams a
// second it answers with 0, 10,000 and 70,000 idle sessions open (each made by a login from an
// address of its own), and the same stream of datagrams against a plain UDP echo loop (one
// thread, recvmmsg/sendmmsg, no protocol work) as the limit.
//
// The stream: one confirmed client keeps 64 keep-alives in flight, each with a new number; every
// keep-alive reply that comes back lets the next one go. One iteration is one batch of 64.
//
// BM_Server_KeepAlives/sessions:N   kestrune-server --quiet, N idle sessions; besides the rate,
//                                   the server's processor time per datagram (from /proc)
// BM_PlainUdpEcho                   the limit
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cipher/payload_cipher.h"
#include "server/server_engine.h"
#include "support/heap/heap_counter.h"
#include "transport/packet.h"

using namespace kestrune; // the library's internals, measured here

extern char** environ;

namespace {

constexpr int kWindow = 64;

int udpSocket(std::uint32_t address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return to;
}

std::vector<std::uint8_t> packet(std::uint32_t session, std::uint16_t seq, std::uint16_t command,
                                 bool withKey) {
    OutPacket out(command, seq);
    out.writeHeader(session, seq, command, 7);
    if (withKey) {
        const std::uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        out.writeBlock(key, 8);
        out.writeU32(0);
        out.writeU16(1);
        out.writeU32(0);
    }
    return std::vector<std::uint8_t>(out.data(), out.data() + out.size());
}

// A server as a child process (kestrune-server, or the library's kestrune-echo-server), its
// standard output on a pipe that is read for the "listening" line and then for its stats lines.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& extra, const char* bin = KESTRUNE_SERVER_BIN) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
        std::vector<std::string> args{bin, "--port", "0", "--stats-s", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, bin, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[1]);
        out_ = pipeFds[0];
        const std::string prefix = "listening 127.0.0.1:";
        const std::string line = nextLine(prefix, 5000);
        if (!line.empty()) port = static_cast<std::uint16_t>(std::stoul(line.substr(prefix.size())));
    }
    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // The next line that starts with prefix, waiting at most timeoutMs; empty if none came.
    std::string nextLine(const std::string& prefix, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd watch{out_, POLLIN, 0};
            if (::poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
            char bytes[4096];
            const ssize_t n = ::read(out_, bytes, sizeof bytes);
            if (n <= 0) return {};
            pending_.append(bytes, static_cast<std::size_t>(n));
        }
    }
    // User and system time the server has used so far, from /proc.
    double cpuSeconds() const {
        FILE* stat = std::fopen(("/proc/" + std::to_string(pid_) + "/stat").c_str(), "r");
        if (!stat) return 0;
        char text[1024] = {0};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
        std::fclose(stat);
        // Fields 14 and 15 (utime, stime), counted after the command name's closing parenthesis.
        const char* p = std::strrchr(text, ')');
        if (!p || n == 0) return 0;
        unsigned long long utime = 0, stime = 0;
        if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
            return 0;
        return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::uint16_t port = 0;

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

// Sends a login from each of n addresses and ports of its own; those sessions then stay silent.
void sendIdleLogins(std::uint16_t serverPort, int n) {
    const sockaddr_in server = loopback(serverPort);
    for (int i = 0; i < n; ++i) {
        // 127.0.1.x, ports from 20000: far from the ports the system hands out itself.
        const std::uint32_t address = 0x7f000100u + 1 + static_cast<std::uint32_t>(i / 40000);
        const int fd = udpSocket(address, static_cast<std::uint16_t>(20000 + i % 40000));
        if (fd < 0) continue;
        const std::vector<std::uint8_t> login = packet(0x100000u + static_cast<std::uint32_t>(i), 1, command::kLogin, true);
        ::sendto(fd, login.data(), login.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
        ::close(fd);
        if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::microseconds(200)); // the socket buffer
    }
}

// The sessions the server reports in its next stats line.
long reportedSessions(ServerProcess& server) {
    const std::string stats = server.nextLine("stats ", 3000);
    const std::size_t at = stats.find(" sessions=");
    return at == std::string::npos ? -1 : std::stol(stats.substr(at + 10));
}

// Opens n idle sessions: the logins again until the server has them all (a login the socket
// buffer could not take is simply sent once more).
long openIdleSessions(ServerProcess& server, int n) {
    long sessions = 0;
    for (int round = 0; round < 5 && sessions < n; ++round) {
        sendIdleLogins(server.port, n);
        server.nextLine("stats ", 3000); // a stats line from before the last logins came in
        sessions = reportedSessions(server);
    }
    return sessions;
}

// The measuring client: one socket, 64 keep-alives in flight.
class KeepAliveStream {
public:
    KeepAliveStream(std::uint16_t serverPort, std::uint32_t session)
        : fd_(udpSocket(INADDR_LOOPBACK, 0)), server_(loopback(serverPort)), session_(session) {}
    ~KeepAliveStream() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Logs in and acknowledges the reply: the server then sends this client all it asks for.
    bool login() {
        send(packet(session_, seq_++, command::kLogin, true));
        std::uint8_t reply[2048];
        if (receive(reply, sizeof reply) < static_cast<int>(kHeaderSize)) return false;
        const PacketHeader header = PacketHeader::parse(reply);
        send(packet(session_, header.seq, command::kAck, false));
        return true;
    }
    // Sends kWindow keep-alives in one call and takes kWindow answers: false when an answer did
    // not come.
    bool batch() {
        static std::uint8_t out[kWindow][kHeaderSize];
        mmsghdr messages[kWindow];
        iovec vectors[kWindow];
        std::memset(messages, 0, sizeof messages);
        for (int i = 0; i < kWindow; ++i) {
            const std::uint16_t seq = seq_++;
            OutPacket keepAlive(command::kKeepAlive, seq);
            keepAlive.writeHeader(session_, seq, command::kKeepAlive, 7);
            std::memcpy(out[i], keepAlive.data(), kHeaderSize);
            vectors[i] = {out[i], kHeaderSize};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &server_;
            messages[i].msg_hdr.msg_namelen = sizeof server_;
        }
        if (::sendmmsg(fd_, messages, kWindow, 0) != kWindow) return false;
        static std::uint8_t in[kWindow][64];
        int answers = 0;
        while (answers < kWindow) {
            std::memset(messages, 0, sizeof messages);
            for (int i = 0; i < kWindow; ++i) {
                vectors[i] = {in[i], sizeof in[i]};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd_, messages, static_cast<unsigned>(kWindow - answers), MSG_DONTWAIT, nullptr);
            if (n > 0) {
                answers += n;
                continue;
            }
            pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, 2000) <= 0) return false;
        }
        return true;
    }

private:
    void send(const std::vector<std::uint8_t>& bytes) {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
    }
    int receive(std::uint8_t* buffer, std::size_t capacity) {
        pollfd watch{fd_, POLLIN, 0};
        if (::poll(&watch, 1, 2000) <= 0) return -1;
        return static_cast<int>(::recv(fd_, buffer, capacity, 0));
    }

    int fd_;
    sockaddr_in server_;
    std::uint32_t session_;
    std::uint16_t seq_ = 1;
};

// The stream's batches, one an iteration: false when an answer did not come.
bool measureKeepAlives(benchmark::State& state, KeepAliveStream& stream) {
    for (auto _ : state) {
        if (!stream.batch()) {
            state.SkipWithError("an answer did not come");
            return false;
        }
    }
    state.SetItemsProcessed(state.iterations() * kWindow);
    return true;
}

void BM_Server_KeepAlives(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    ServerProcess server({"--quiet", "--max-clients", "200000", "--idle-s", "3600"});
    if (server.port == 0) {
        state.SkipWithError("kestrune-server did not start");
        return;
    }
    const long open = openIdleSessions(server, sessions);
    // The unanswered login replies are resent twice and given up: wait that out.
    std::this_thread::sleep_for(std::chrono::milliseconds(sessions > 0 ? 3500 : 0));
    KeepAliveStream stream(server.port, 0x7777);
    if (!stream.login()) {
        state.SkipWithError("login failed");
        return;
    }
    const double cpuBefore = server.cpuSeconds();
    if (!measureKeepAlives(state, stream)) return;
    const double cpu = server.cpuSeconds() - cpuBefore;
    state.counters["sessions"] = static_cast<double>(open);
    // The server's own cost, whatever bounds the stream: its processor time per datagram
    // answered, in microseconds (the clock tick of /proc is 10 ms: about 1% over a run).
    state.counters["server_us/dgram"] = cpu * 1e6 / static_cast<double>(state.iterations() * kWindow);
}
BENCHMARK(BM_Server_KeepAlives)->ArgName("sessions")->Arg(0)->Arg(10'000)->Arg(70'000)->UseRealTime()->MinTime(2.0);

// The limit: a loop on one thread that only turns each datagram round with recvmmsg and
// sendmmsg, no protocol work. answerHeaders: whether 20-byte datagrams (acknowledgements) are
// answered too.
class PlainEchoLoop {
public:
    explicit PlainEchoLoop(bool answerHeaders) : fd_(udpSocket(INADDR_LOOPBACK, 0)) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        thread_ = std::thread([this, answerHeaders] { loop(answerHeaders); });
    }
    ~PlainEchoLoop() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port = 0;

private:
    void loop(bool answerHeaders) {
        constexpr unsigned kBatch = 64;
        static std::uint8_t buffers[kBatch][2048];
        mmsghdr messages[kBatch];
        mmsghdr answers[kBatch];
        iovec vectors[kBatch];
        sockaddr_in from[kBatch];
        while (!stop_.load()) {
            pollfd watch{fd_, POLLIN, 0};
            if (::poll(&watch, 1, 50) <= 0) continue;
            std::memset(messages, 0, sizeof messages);
            for (unsigned i = 0; i < kBatch; ++i) {
                vectors[i] = {buffers[i], sizeof buffers[i]};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
                messages[i].msg_hdr.msg_name = &from[i];
                messages[i].msg_hdr.msg_namelen = sizeof from[i];
            }
            const int n = ::recvmmsg(fd_, messages, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) continue;
            unsigned count = 0;
            for (int i = 0; i < n; ++i) {
                if (!answerHeaders && messages[i].msg_len <= kHeaderSize) continue;
                vectors[i].iov_len = messages[i].msg_len;
                answers[count++] = messages[i];
            }
            if (count > 0) ::sendmmsg(fd_, answers, count, 0);
        }
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_PlainUdpEcho(benchmark::State& state) {
    PlainEchoLoop echo(true);
    KeepAliveStream stream(echo.port, 0x7777);
    measureKeepAlives(state, stream);
}
BENCHMARK(BM_PlainUdpEcho)->UseRealTime()->MinTime(2.0);

// ---- the library's server (kestrune/server.h, as kestrune-echo-server) ------------------------

#ifdef KESTRUNE_ECHO_SERVER_BIN

// BM_Server_KeepAlives's stream against the library's server on one thread.
void BM_Library_KeepAlives(benchmark::State& state) {
    ServerProcess server({"--threads", "1"}, KESTRUNE_ECHO_SERVER_BIN);
    KeepAliveStream stream(server.port, 0x7777);
    if (server.port == 0 || !stream.login()) {
        state.SkipWithError("kestrune-echo-server did not start or answer");
        return;
    }
    const double cpuBefore = server.cpuSeconds();
    if (!measureKeepAlives(state, stream)) return;
    state.counters["server_us/dgram"] =
        (server.cpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(state.iterations() * kWindow);
}
BENCHMARK(BM_Library_KeepAlives)->UseRealTime()->MinTime(2.0);

constexpr int kDataWindow = 16; // the server's packets in flight per session
constexpr std::uint16_t kDataBlock = 100;

// A client that keeps 16 data packets of 100-byte blocks in flight: each batch sends them with
// one sendmmsg, takes 16 answers and acknowledges the echoes among them with one sendmmsg (the
// server decrypts, echoes under its own number with the acknowledgement, and settles it).
class DataEchoStream {
public:
    DataEchoStream(std::uint16_t serverPort, std::uint32_t session)
        : fd_(udpSocket(INADDR_LOOPBACK, 0)), server_(loopback(serverPort)), session_(session) {
        // The body is the same in every packet: encrypted once, the numbers patched in.
        initCipher(0);
        const std::uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        setCipherKey(key);
        OutPacket data(command::kData, 1);
        data.writeHeader(session_, 1, command::kData, 7);
        data.writeU16(1);
        data.writeU16(2);
        std::uint8_t block[kDataBlock];
        std::memset(block, 'b', sizeof block);
        data.writeBlock(block, kDataBlock);
        encryptBody(data);
        template_.assign(data.data(), data.data() + data.size());
    }
    ~DataEchoStream() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool login() {
        const std::vector<std::uint8_t> bytes = packet(session_, seq_++, command::kLogin, true);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
        pollfd watch{fd_, POLLIN, 0};
        std::uint8_t reply[2048];
        if (::poll(&watch, 1, 2000) <= 0 || ::recv(fd_, reply, sizeof reply, 0) < static_cast<ssize_t>(kHeaderSize))
            return false;
        const std::vector<std::uint8_t> ack = packet(session_, PacketHeader::parse(reply).seq, command::kAck, false);
        ::sendto(fd_, ack.data(), ack.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
        return true;
    }
    // answers: how many datagrams the other end sends back for 16 data packets.
    bool batch(int answers = kDataWindow) {
        static thread_local std::uint8_t out[kDataWindow][256];
        mmsghdr messages[kDataWindow];
        iovec vectors[kDataWindow];
        std::memset(messages, 0, sizeof messages);
        for (int i = 0; i < kDataWindow; ++i) {
            const std::uint16_t seq = seq_++;
            std::memcpy(out[i], template_.data(), template_.size());
            out[i][10] = static_cast<std::uint8_t>(seq >> 8);
            out[i][11] = static_cast<std::uint8_t>(seq);
            vectors[i] = {out[i], template_.size()};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &server_;
            messages[i].msg_hdr.msg_namelen = sizeof server_;
        }
        if (::sendmmsg(fd_, messages, kDataWindow, 0) != kDataWindow) return false;
        static thread_local std::uint8_t in[kDataWindow][2048];
        static thread_local std::uint8_t acks[kDataWindow][kHeaderSize];
        int received = 0, toAck = 0;
        while (received < answers) {
            std::memset(messages, 0, sizeof messages);
            for (int i = 0; i < kDataWindow; ++i) {
                vectors[i] = {in[i], sizeof in[i]};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int n = ::recvmmsg(fd_, messages, static_cast<unsigned>(answers - received), MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                pollfd watch{fd_, POLLIN, 0};
                if (::poll(&watch, 1, 2000) <= 0) return false;
                continue;
            }
            for (int i = 0; i < n; ++i) {
                const PacketHeader header = PacketHeader::parse(in[i]);
                if (header.command != command::kServerData || header.seq == 0) continue;
                OutPacket ack(command::kAck, header.seq);
                ack.writeHeader(session_, header.seq, command::kAck, 7);
                std::memcpy(acks[toAck++], ack.data(), kHeaderSize);
            }
            received += n;
        }
        if (toAck == 0) return true;
        for (int i = 0; i < toAck; ++i) {
            vectors[i] = {acks[i], kHeaderSize};
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &server_;
            messages[i].msg_hdr.msg_namelen = sizeof server_;
        }
        return ::sendmmsg(fd_, messages, static_cast<unsigned>(toAck), 0) == toAck;
    }

private:
    int fd_;
    sockaddr_in server_;
    std::uint32_t session_;
    std::uint16_t seq_ = 1;
    std::vector<std::uint8_t> template_;
};

// Streams in threads of their own for a fixed number of batches; the wall time of all of them.
template <typename Batch>
double runStreams(int streams, int batches, const Batch& batch) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int i = 0; i < streams; ++i)
        threads.emplace_back([&, i] {
            for (int b = 0; b < batches && !failed; ++b)
                if (!batch(i)) failed = true;
        });
    for (std::thread& thread : threads) thread.join();
    if (failed) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kStreams = 8;
constexpr int kBatchesPerRun = 200;

// kStreams streams of data echoes, kBatchesPerRun batches each per iteration: echoes a second.
// False when an answer did not come.
bool measureDataEchoes(benchmark::State& state, std::vector<std::unique_ptr<DataEchoStream>>& streams) {
    for (auto _ : state) {
        const double seconds = runStreams(kStreams, kBatchesPerRun, [&](int i) { return streams[i]->batch(); });
        if (seconds < 0) {
            state.SkipWithError("an answer did not come");
            return false;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * kStreams * kBatchesPerRun * kDataWindow);
    return true;
}

// 100-byte data echoed by the library's server on threads:N, from 8 clients at once.
void BM_Library_DataEchoes(benchmark::State& state) {
    const std::string threads = std::to_string(state.range(0));
    ServerProcess server({"--threads", threads}, KESTRUNE_ECHO_SERVER_BIN);
    std::vector<std::unique_ptr<DataEchoStream>> streams;
    for (int i = 0; i < kStreams; ++i) {
        streams.push_back(std::make_unique<DataEchoStream>(server.port, 0x9000u + static_cast<std::uint32_t>(i)));
        if (server.port == 0 || !streams.back()->login()) {
            state.SkipWithError("kestrune-echo-server did not start or answer");
            return;
        }
    }
    const double cpuBefore = server.cpuSeconds();
    if (!measureDataEchoes(state, streams)) return;
    const double echoes = static_cast<double>(state.iterations()) * kStreams * kBatchesPerRun * kDataWindow;
    state.counters["server_us/echo"] = (server.cpuSeconds() - cpuBefore) * 1e6 / echoes;
}
BENCHMARK(BM_Library_DataEchoes)->ArgName("threads")->Arg(1)->Arg(4)->UseManualTime()->MinTime(2.0);

// The limit of that stream: the same datagrams turned round by the plain loop (the
// acknowledgements it drops, as it has nothing to acknowledge).
void BM_PlainUdpEcho_Data(benchmark::State& state) {
    PlainEchoLoop echo(false);
    std::vector<std::unique_ptr<DataEchoStream>> streams;
    for (int i = 0; i < kStreams; ++i)
        streams.push_back(std::make_unique<DataEchoStream>(echo.port, 0x9000u + static_cast<std::uint32_t>(i)));
    measureDataEchoes(state, streams);
}
BENCHMARK(BM_PlainUdpEcho_Data)->UseManualTime()->MinTime(2.0);

#endif

// What an idle session costs: the engine in this process with 100,000 confirmed sessions (each a
// login from an endpoint of its own and the acknowledgement of its reply, then nothing), the
// heap counted by the counting operator new (bytes asked for) and by the C library's allocator
// (what it hands out, its own headers and rounding included: malloc_bytes/session).
void BM_Server_IdleSessionBytes(benchmark::State& state) {
    const int sessions = static_cast<int>(state.range(0));
    double bytesPerSession = 0, blocksPerSession = 0, mallocPerSession = 0;
    for (auto _ : state) {
        kestrune::server::EngineConfig config;
        config.maxClients = static_cast<std::size_t>(sessions) + 1;
        config.maxUnconfirmed = static_cast<std::size_t>(sessions) + 1;
        std::uint16_t replySeq = 0;
        kestrune::server::ServerEngine engine(
            config,
            [&replySeq](const kestrune::server::Endpoint&, const std::uint8_t* bytes, std::size_t) {
                replySeq = static_cast<std::uint16_t>(bytes[10] << 8 | bytes[11]);
            },
            kestrune::server::ServerEngine::Log(), 1);
        const std::vector<std::uint8_t> login = packet(0x4242, 1, command::kLogin, true);
        std::vector<std::uint8_t> ack = packet(0x4242, 0, command::kAck, false);
        const heap::Usage before = heap::usage();
        const std::size_t mallocBefore = mallinfo2().uordblks;
        for (int i = 0; i < sessions; ++i) {
            kestrune::server::Endpoint from;
            from.address[0] = 10;
            from.address[1] = static_cast<std::uint8_t>(i >> 16);
            from.address[2] = static_cast<std::uint8_t>(i >> 8);
            from.address[3] = static_cast<std::uint8_t>(i);
            from.port = 4000;
            engine.receive(from, login.data(), login.size(), 0);
            ack[10] = static_cast<std::uint8_t>(replySeq >> 8);
            ack[11] = static_cast<std::uint8_t>(replySeq);
            engine.receive(from, ack.data(), ack.size(), 0);
        }
        const heap::Usage after = heap::usage();
        const std::size_t mallocAfter = mallinfo2().uordblks;
        if (engine.sessionCount() != static_cast<std::size_t>(sessions) || engine.stats().unconfirmed != 0) {
            state.SkipWithError("not every session was made and confirmed");
            return;
        }
        bytesPerSession = static_cast<double>(after.liveBytes - before.liveBytes) / sessions;
        blocksPerSession = static_cast<double>(after.liveBlocks - before.liveBlocks) / sessions;
        mallocPerSession = (static_cast<double>(mallocAfter) - static_cast<double>(mallocBefore)) / sessions;
    }
    state.counters["bytes/session"] = bytesPerSession;
    state.counters["blocks/session"] = blocksPerSession;
    state.counters["malloc_bytes/session"] = mallocPerSession;
}
BENCHMARK(BM_Server_IdleSessionBytes)->ArgName("sessions")->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
