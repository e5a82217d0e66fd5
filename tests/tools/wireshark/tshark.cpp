/*
 * Finds tshark on PATH, runs it over a capture with the Lua dissector loaded, and turns its
 * tab-separated output into one map per frame. dissect asks for three error fields ahead of the
 * caller's, then splits each output line on tabs and the expert messages on '|', so the separators
 * in the arguments and in the parsing must stay the same. A missing tool, a timeout or a bad exit
 * leaves ran false with failure set, while Lua errors are collected apart and leave ran true.
 * TempCapture supplies the path a test writes its capture to before it calls dissect.
 */
#include "wireshark/tshark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "e2e/tool_process.h"

namespace tools_test {

const kestrune::tools::Ipv4Endpoint kTestClient{{10, 1, 2, 3}, 50123};
const kestrune::tools::Ipv4Endpoint kTestServer{{10, 1, 2, 200}, 7000};

std::string tsharkPath() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // A shell reads an empty entry, as in "/bin::/usr/bin", as the current directory; here it
        // is passed over.
        if (dir.empty()) continue;
        const std::string candidate = dir + "/tshark";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

bool tsharkRequired() {
    const char* value = std::getenv("KESTRUNE_REQUIRE_TSHARK");
    return value && std::strcmp(value, "1") == 0;
}

namespace {

// Empty parts are kept, since a value's position is what ties it to its field: "a\t\tb" gives "a",
// "", "b", and an empty line gives one empty part.
std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : line) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    parts.push_back(part);
    return parts;
}

} // namespace

Dissection dissect(const std::string& capture, const std::vector<std::string>& fields,
                   const std::vector<std::string>& prefs) {
    Dissection result;
    const std::string tshark = tsharkPath();
    if (tshark.empty()) {
        result.failure = "no tshark";
        return result;
    }
    std::vector<std::string> args{"-n", "-X", std::string("lua_script:") + KESTRUNE_DISSECTOR, "-r",
                                  capture, "-T", "fields", "-E", "separator=/t", "-E",
                                  "occurrence=a", "-E", "aggregator=|"};
    for (const std::string& pref : prefs) {
        args.push_back("-o");
        args.push_back(pref);
    }
    // Lua errors show as expert messages; exceptions of the dissector (a read past the end) as
    // malformed items of their own.
    std::vector<std::string> all = {"_ws.expert.message", "_ws.malformed.expert",
                                    "_ws.malformed.dissector_bug"};
    // The order of this list is the order of the -e options, and so of the columns that are read
    // back by index below.
    all.insert(all.end(), fields.begin(), fields.end());
    for (const std::string& field : all) {
        args.push_back("-e");
        args.push_back(field);
    }
    ToolProcess process(tshark, args);
    process.closeInput();
    const auto exit = process.waitForExit(ToolProcess::Millis(60000));
    if (!exit || exit->signaled || exit->code != 0) {
        result.failure = "tshark failed: " + process.allOutput();
        return result;
    }
    for (const std::string& line : process.err())
        if (line.find("Lua") != std::string::npos) result.luaErrors.push_back(line);
    for (const std::string& line : process.out()) {
        const std::vector<std::string> values = split(line, '\t');
        Frame frame;
        // A line with too few values still gets an entry for every name, so callers can use at()
        // on whatever they asked for.
        for (std::size_t i = 0; i < all.size(); ++i) frame[all[i]] = i < values.size() ? values[i] : "";
        for (const std::string& message : split(frame["_ws.expert.message"], '|'))
            if (message.find("Lua Error") != std::string::npos) result.luaErrors.push_back(message);
        if (!frame["_ws.malformed.expert"].empty() || !frame["_ws.malformed.dissector_bug"].empty())
            result.luaErrors.push_back("exception: " + line);
        result.frames.push_back(frame);
    }
    result.ran = true;
    return result;
}

TempCapture::TempCapture() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/kestrune-capture-XXXXXX";
    if (::mkdtemp(pattern)) dir_ = pattern;
    path_ = dir_ + "/capture.pcap";
}

TempCapture::~TempCapture() {
    // dir_ is empty when mkdtemp failed; going on would aim the unlinks at the root directory.
    if (dir_.empty()) return;
    // Only what the tests put there: capture files.
    for (const char* name : {"capture.pcap", "client.pcap", "server.pcap"})
        ::unlink((dir_ + "/" + name).c_str());
    ::rmdir(dir_.c_str());
}

} // namespace tools_test
