#include "e2e/tools_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tools_test {

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::string hexOf(const std::string& bytes) {
    return hexOf(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t start) {
    std::vector<std::uint8_t> bytes(n);
    // 7 shares no factor with 256, so 256 bytes in a row take every value. With start 0, index 37
    // gives 259, kept as 3.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(start + i * 7);
    return bytes;
}

std::uint64_t numberAfter(const std::string& line, const std::string& word) {
    for (const char* separator : {" ", "="}) {
        const std::size_t at = line.find(" " + word + separator);
        if (at != std::string::npos) return std::stoull(line.substr(at + word.size() + 2));
    }
    return 0;
}

std::uint16_t unusedPort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        ADD_FAILURE() << "no free port";
    if (fd >= 0) ::close(fd);
    return ntohs(address.sin_port);
}

void waitForQuiet(ToolProcess& a, ToolProcess& b, int quietMs, int maxMs) {
    using Millis = ToolProcess::Millis;
    const auto deadline = std::chrono::steady_clock::now() + Millis(maxMs);
    std::size_t seen = a.allOutput().size() + b.allOutput().size();
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        a.pump(Millis(10));
        b.pump(Millis(10));
        const std::size_t now = a.allOutput().size() + b.allOutput().size();
        // Growth of either output restarts the quiet time; both are pumped each round, since one
        // process may be answering the other.
        if (now != seen) {
            seen = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - quietSince >= Millis(quietMs)) {
            return;
        }
    }
}

void ToolsTest::TearDown() {
    std::vector<ToolProcess*> all;
    if (server_) all.push_back(server_.get());
    for (auto& client : clients_) all.push_back(client.get());
    for (ToolProcess* process : all) {
        // Takes in what arrived after the test's last wait, so that late output is searched too.
        process->pump();
        const std::string output = process->allOutput();
        EXPECT_EQ(output.find(kKeyHex), std::string::npos) << "the key was printed";
        EXPECT_EQ(output.find(kKeyBytes), std::string::npos) << "the key's bytes were printed";
    }
}

ToolProcess& ToolsTest::startServer(const std::vector<std::string>& args, bool manualClock) {
    std::vector<std::string> all{"--port", "0"};
    if (manualClock) all.push_back("--manual-clock");
    all.insert(all.end(), args.begin(), args.end());
    server_ = std::make_unique<ToolProcess>(manualClock ? manualClockServerPath() : serverPath(), all);
    EXPECT_TRUE(server_->started());
    const std::string prefix = "listening 127.0.0.1:";
    const auto line = server_->waitForPrefix(prefix);
    if (!line) {
        // ADD_FAILURE records the failure and goes on: a fatal ASSERT needs a void function, and
        // this one returns a reference.
        ADD_FAILURE() << "the server did not start: " << server_->allOutput();
        return *server_;
    }
    port_ = static_cast<std::uint16_t>(std::stoul(server_->out()[*line].substr(prefix.size())));
    return *server_;
}

ToolProcess& ToolsTest::startClient(const std::vector<std::string>& options, bool manualClock,
                                    const std::vector<std::string>& env) {
    std::vector<std::string> args = options;
    if (manualClock) args.insert(args.begin(), "--manual-clock");
    args.push_back("127.0.0.1");
    args.push_back(serverPortText());
    // Each process has its own allocation, so references returned earlier stay valid when clients_
    // grows.
    clients_.push_back(std::make_unique<ToolProcess>(
        manualClock ? manualClockClientPath() : clientPath(), args, env));
    EXPECT_TRUE(clients_.back()->started());
    return *clients_.back();
}

bool ToolsTest::logInThroughLosses(ToolProcess& client, const std::string& replyPrefix,
                                   ToolProcess::Millis wait) {
    std::size_t loginFrom = 0;
    for (int round = 0; round < 12; ++round) {
        if (client.waitForPrefix(replyPrefix, 0, wait)) return true;
        bool gaveUp = false;
        for (std::size_t i = loginFrom; i < client.out().size(); ++i)
            gaveUp = gaveUp || endsWith(client.out()[i], " time out");
        loginFrom = client.out().size();
        client.writeLine(gaveUp ? "login" : "advance 10");
    }
    return false;
}

ToolProcess& ToolsTest::loggedInClient(const std::vector<std::string>& options, bool manualClock) {
    ToolProcess& client = startClient(options, manualClock);
    EXPECT_TRUE(client.waitForPrefix("login-reply ")) << client.allOutput();
    return client;
}

ToolProcess& ToolsTest::runToEnd(const std::string& path, const std::vector<std::string>& args,
                                 const std::vector<std::string>& env) {
    clients_.push_back(std::make_unique<ToolProcess>(path, args, env));
    ToolProcess& process = *clients_.back();
    // End of input lets a tool that reads stdin finish; it must come before the wait.
    process.closeInput();
    const auto exit = process.waitForExit();
    EXPECT_TRUE(exit.has_value()) << "still running: " << path;
    if (exit) {
        EXPECT_FALSE(exit->signaled) << "killed by signal " << exit->code;
    }
    return process;
}

} // namespace tools_test
