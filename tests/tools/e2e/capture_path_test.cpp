// --pcap takes a regular file or a path where one can be made, in both tools alike: a symbolic
// link is refused rather than followed (a capture holds login keys), a FIFO or a device is refused
// rather than blocking the tool at its start or writing elsewhere, and each refusal names the path
// and the reason and ends the tool with exit status 2.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "e2e/tools_fixture.h"

namespace tools_test {
namespace {

std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

// A scratch directory holding one of each kind of bad path.
class BadPaths {
public:
    BadPaths() {
        char name[] = "/tmp/kestrune-pcap-paths-XXXXXX";
        if (::mkdtemp(name)) dir_ = name;
        std::ofstream(at("target")) << "keep";
        EXPECT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
        EXPECT_EQ(::symlink(at("not-there").c_str(), at("dangling").c_str()), 0);
        EXPECT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo(at("read-fifo").c_str(), 0600), 0);
        EXPECT_EQ(::mkdir(at("directory").c_str(), 0700), 0);
        // A reader on one FIFO: opening it for writing then succeeds, and only the check of what
        // was opened refuses it.
        reader_ = ::open(at("read-fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader_, 0);
    }
    ~BadPaths() {
        if (reader_ >= 0) ::close(reader_);
        for (const char* name : {"target", "link", "dangling", "not-there", "fifo", "read-fifo"})
            std::remove(at(name).c_str());
        ::rmdir(at("directory").c_str());
        ::rmdir(dir_.c_str());
    }
    std::string at(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    int reader_ = -1;
};

struct BadCapture {
    const char* name;
    std::string path;   // under the scratch directory unless absolute
    std::string reason; // what the error says after the path
};

enum class Tool { Client, Server };

void expectRefused(ToolProcess& process, const std::string& path, const std::string& reason) {
    const auto exit = process.waitForExit();
    ASSERT_TRUE(exit) << "still running: blocked on " << path;
    EXPECT_FALSE(exit->signaled);
    EXPECT_EQ(exit->code, 2) << process.allOutput();
    ASSERT_EQ(process.err().size(), 1u) << process.allOutput();
    const std::string& line = process.err()[0];
    EXPECT_TRUE(startsWith(line, "error: --pcap: ")) << line;
    EXPECT_NE(line.find(path), std::string::npos) << line;
    EXPECT_NE(line.find(reason), std::string::npos) << line;
}

TEST_F(ToolsTest, BadCapturePathsAreRefusedAlikeByBothTools) {
    const BadPaths paths;
    const std::vector<BadCapture> cases{
        {"symbolic link to a file", paths.at("link"), "a symbolic link, not followed"},
        {"symbolic link to nothing", paths.at("dangling"), "a symbolic link, not followed"},
        {"FIFO without a reader", paths.at("fifo"), "a FIFO, not a regular file"},
        {"FIFO with a reader", paths.at("read-fifo"), "a FIFO, not a regular file"},
        {"directory", paths.at("directory"), "Is a directory"},
        {"device", "/dev/null", "a character device, not a regular file"},
        {"missing directory", paths.at("missing/c.pcap"), "No such file or directory"},
    };
    struct stat devNull;
    ASSERT_EQ(::stat("/dev/null", &devNull), 0);
    for (const Tool tool : {Tool::Client, Tool::Server}) {
        for (const BadCapture& c : cases) {
            SCOPED_TRACE(std::string(tool == Tool::Client ? "client: " : "server: ") + c.name);
            ToolProcess& process =
                tool == Tool::Client
                    ? runToEnd(clientPath(), {"--pcap", c.path, "127.0.0.1", "9"}, {keyEnv()})
                    : runToEnd(serverPath(), {"--port", "0", "--pcap", c.path});
            expectRefused(process, c.path, c.reason);
        }
        // Nothing was written through the links, and nothing was made where they point.
        EXPECT_EQ(contentOf(paths.at("target")), "keep");
        EXPECT_FALSE(exists(paths.at("not-there")));
        // The device is left as it was (made private, it would refuse every other user).
        struct stat after;
        ASSERT_EQ(::stat("/dev/null", &after), 0);
        EXPECT_EQ(after.st_mode, devNull.st_mode);
    }
}

} // namespace
} // namespace tools_test
