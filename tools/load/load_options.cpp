#include "load/load_options.h"

#include <cstdlib>

#include "common/text_parse.h"
#include "kestrune/kestrune_c.h"

namespace kestrune::load {

namespace {

// Longer than any address text the library takes, blanks and all.
constexpr std::size_t kMaxHostText = 255;
constexpr std::size_t kMaxPathText = 4096;

LoadOptionsParse failure(std::string message) {
    LoadOptionsParse result;
    result.error = std::move(message);
    return result;
}

// A plain decimal with an optional fraction, from min to max.
bool parseDecimal(std::string_view text, double min, double max, double* value) {
    // The text is filtered before strtod sees it, because strtod would also take signs, exponents,
    // hex, inf, nan and leading blanks. 5. and .5 pass; a lone . has no digit and fails.
    if (text.empty() || text.size() > 20) return false;
    bool digits = false, point = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') digits = true;
        else if (c == '.' && !point) point = true;
        else return false;
    }
    if (!digits) return false;
    *value = std::strtod(std::string(text).c_str(), nullptr);
    // Both ends are allowed. *value is already set when this returns false, so the caller must not
    // use it then.
    return *value >= min && *value <= max;
}

} // namespace

LoadOptionsParse parseLoadOptions(const std::vector<std::string_view>& args) {
    LoadOptionsParse result;
    LoadOptions& options = result.options;
    bool havePort = false;
    std::string_view rampText;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const std::size_t equals = arg.find('=');
        const std::string_view name = equals == std::string_view::npos ? arg : arg.substr(0, equals);
        const bool inlineValue = equals != std::string_view::npos;
        const std::string shown = tools::printable(name);
        if (name.empty() || name[0] != '-')
            return failure("unexpected argument " + tools::printable(arg) + " (see --help)");
        if (name == "--help" || name == "-h" || name == "--version") {
            if (inlineValue) return failure(shown + " takes no value");
            (name == "--version" ? options.version : options.help) = true;
            continue;
        }
        static constexpr std::string_view kValueOptions[] = {
            "--clients", "--rate", "--size", "--duration", "--ramp-s", "--drain-s", "--seed", "--host", "--port",
            "--json", "--histogram"};
        bool known = false;
        for (const std::string_view option : kValueOptions) known = known || name == option;
        if (!known) return failure("unknown option " + shown + " (see --help)");
        std::string_view text;
        if (inlineValue) text = arg.substr(equals + 1);
        else if (i + 1 < args.size()) text = args[++i];
        else return failure(shown + " needs a value (see --help)");

        std::uint64_t number = 0;
        double decimal = 0;
        const std::string bad = shown + ": " + tools::printable(text) + " is not ";
        const auto unsignedIn = [&](std::uint64_t min, std::uint64_t max) {
            return tools::parseUnsigned(text, max, &number) && number >= min;
        };
        if (name == "--clients") {
            if (!unsignedIn(1, 20'000)) return failure(bad + tools::numberRange(1, 20'000));
            options.clients = static_cast<std::uint32_t>(number);
        } else if (name == "--rate") {
            if (!parseDecimal(text, 0, 1000, &decimal)) return failure(bad + "a rate from 0 to 1000");
            options.rate = decimal;
        } else if (name == "--size") {
            if (!unsignedIn(0, 994)) return failure(bad + tools::numberRange(0, 994));
            options.size = static_cast<std::uint16_t>(number);
        } else if (name == "--duration") {
            if (!unsignedIn(1, 86'400)) return failure(bad + tools::numberRange(1, 86'400));
            options.durationS = number;
        } else if (name == "--ramp-s") {
            if (!parseDecimal(text, 0, 600, &decimal)) return failure(bad + "a time from 0 to 600 seconds");
            options.rampS = decimal;
            rampText = text;
        } else if (name == "--drain-s") {
            if (!unsignedIn(0, 600)) return failure(bad + tools::numberRange(0, 600));
            options.drainS = number;
        } else if (name == "--seed") {
            if (!unsignedIn(0, UINT64_MAX)) return failure(bad + tools::numberRange(0, UINT64_MAX));
            options.haveSeed = true;
            options.seed = number;
        } else if (name == "--host") {
            // The library's own reading of a login's host: the generator sends its logins (keys
            // in clear) only where a client of the library would.
            const std::string host(text);
            if (host.size() > kMaxHostText || host.find('\0') != std::string::npos ||
                kestrune_parse_host(host.c_str(), options.address) != KESTRUNE_OK)
                return failure(bad + "an IPv4 unicast address such as 127.0.0.1 (no names; not "
                                     "0.0.0.0/8, multicast, reserved or broadcast): the library "
                                     "would refuse to log in to it");
            options.host = host;
        } else if (name == "--json" || name == "--histogram") {
            if (text.empty() || text.size() > kMaxPathText || text.find('\0') != std::string_view::npos)
                return failure(bad + "a file name");
            (name == "--json" ? options.jsonPath : options.histogramPath) = std::string(text);
        } else if (name == "--port") {
            if (!unsignedIn(1, 65535)) return failure(bad + tools::numberRange(1, 65535));
            options.port = static_cast<std::uint16_t>(number);
            havePort = true;
        }
    }
    if (options.help || options.version) {
        result.ok = true;
        return result;
    }
    if (!havePort) return failure("--port is required (see --help)");
    // The clients whose turn came after the sending would log in to send nothing, and the run
    // would end before their answers.
    if (options.rampS > static_cast<double>(options.durationS))
        return failure("--ramp-s " + tools::printable(rampText) + " is longer than --duration " +
                       std::to_string(options.durationS) +
                       ": the last logins would come after the sending ends");
    result.ok = true;
    return result;
}

std::string loadUsage() {
    return
        "usage: kestrune-load [--clients N] [--rate R] [--size N] [--duration S] [--ramp-s S]\n"
        "                     [--drain-s S] [--seed S] [--host ADDR] [--json FILE]\n"
        "                     [--histogram FILE.svg] --port N\n"
        "       kestrune-load --help | --version\n"
        "\n"
        "Plays N Kestrune clients against one server, each on a socket of its own (a port of its\n"
        "own), with the library's packet buffers, receive window, send queue and cipher. Each\n"
        "client logs in with a key of its own, then sends data blocks at the given rate, checks\n"
        "every echo byte for byte against the block it sent, acknowledges login replies and data\n"
        "as the library does (copies of packets it already has included), and resends and gives\n"
        "up its own packets as the library does (after 10 and 20 seconds; given up at 30). At\n"
        "the end each client logs out.\n"
        "\n"
        "Options:\n"
        "  --clients N    clients, 1 to 20000 (default 100)\n"
        "  --rate R       data blocks per second and client, 0 to 1000 (default 10)\n"
        "  --size N       blocks are 0 to N bytes long, N at most 994 (default 100)\n"
        "  --duration S   seconds of sending, 1 to 86400 (default 10)\n"
        "  --ramp-s S     logins are spread over S seconds, at most --duration (default 1)\n"
        "  --drain-s S    after the sending, at most S seconds for the last echoes (default 3)\n"
        "  --seed S       seed of the keys, user ids and block contents (default: random; printed)\n"
        "  --host ADDR    the server's IPv4 unicast address, read as the library reads a login's\n"
        "                 host (inet_addr forms, no names; default 127.0.0.1)\n"
        "  --port N       the server's port (required)\n"
        "  --json FILE    write a JSON object a line to FILE: one a second (as the progress line),\n"
        "                 then the summary with the latency buckets\n"
        "  --histogram FILE.svg\n"
        "                 draw the echo latency (log-scale buckets) and the echoes per second\n"
        "                 over time in FILE.svg, a self-contained SVG picture, at the end\n"
        "  --help         show this text\n"
        "  --version      show the tool's and the library's version\n"
        "\n"
        "Output on standard output: a line per second, seconds since the start of the --duration,\n"
        "  t 5/10 s: clients 100/100 echoes/s 1000 echoes 4000 outstanding 3 resends 0 given-up 0\n"
        "  wrong 0 duplicated 0\n"
        "then a \"drain:\" line when the sending ends, a line per second of the drain\n"
        "(\"t 11/10 s drain 1/3 s: ...\") and one for the part of a second the run ended in; at the\n"
        "end a summary: blocks sent and echoed, echoes missing, wrong (not a block that was sent,\n"
        "or not byte for byte) and duplicated (the same block delivered twice), the library's\n"
        "resends and give-ups, echoes per second of sending time (up to the stop, after Ctrl-C),\n"
        "and the echo latency (from the first sending of a block to its echo) p50, p99 and max\n"
        "in milliseconds; and \"result ok\" or \"result FAILED: \" with the reasons. The keys are\n"
        "never printed.\n"
        "\n"
        "Exit status: 0 when every echo was right and none came twice (missing echoes are\n"
        "reported, not failed: a lossy network may lose what the library gives up); 1 when an\n"
        "echo was wrong or duplicated, a client never logged in, or a client's socket could not be\n"
        "made or connected (the error gives the system's reason); 2 for a bad command line (a\n"
        "server address among them, and --ramp-s longer than --duration) or a --json or\n"
        "--histogram file that cannot be written.\n";
}

} // namespace kestrune::load
