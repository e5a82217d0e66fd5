// The key's variable leaves the running client's environment block, whatever else is given: the
// block stays readable in /proc/PID/environ for the life of the process, unsetenv or not.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

// A key file readable by its owner only (mkstemp makes it 0600), as the client demands.
class KeyFile {
public:
    explicit KeyFile(const std::string& content) {
        char name[] = "/tmp/kestrune-env-key-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
            ::close(fd);
        }
        path_ = name;
    }
    ~KeyFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string environmentOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct EnvironmentCase {
    const char* name;
    std::string variable; // the value of KESTRUNE_KEY
    bool keyFile;         // --key-file with the test key as well
};

TEST_F(ToolsTest, KeyVariableIsWipedFromTheRunningClientsEnvironment) {
    const std::vector<EnvironmentCase> cases{
        {"variable only", kKeyHex, false},
        {"variable and key file, same key", kKeyHex, true},
        {"variable and key file, another key in the variable", "0123456789abcdef", true},
        {"variable and key file, no key in the variable", "not a key, but secret", true},
    };
    startServer();
    const KeyFile file(std::string(kKeyHex) + "\n");
    for (const EnvironmentCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> options =
            c.keyFile ? std::vector<std::string>{"--key-file", file.path()} : std::vector<std::string>{};
        ToolProcess& client = startClient(options, false, {"KESTRUNE_KEY=" + c.variable});
        ASSERT_TRUE(client.waitForPrefix("login-reply ")) << client.allOutput();
        const std::string environment = environmentOf(client.pid());
        // The test's own variables are there: the block was read.
        ASSERT_NE(environment.find("PATH="), std::string::npos);
        EXPECT_EQ(environment.find(c.variable), std::string::npos) << "the variable's value is still there";
        client.writeLine("quit");
        const auto exit = client.waitForExit();
        ASSERT_TRUE(exit);
        EXPECT_EQ(exit->code, 0) << client.allOutput();
    }
}

} // namespace
} // namespace tools_test
