#include "server/server_options.h"

#include "common/text_parse.h"

namespace kestrune::server {

namespace {

// ok keeps its default of false here; only the end of parseServerOptions sets it.
ServerOptionsParse failure(std::string message) {
    ServerOptionsParse result;
    result.error = std::move(message);
    return result;
}

// parseUnsigned applies the upper bound, and && keeps *value from being read when that parse
// fails. On false, *value may still hold a number below min, so use it only on true: with min 1
// and max 1000, the text 0 parses but is rejected here.
bool parseRange(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t* value) {
    return tools::parseUnsigned(text, max, value) && *value >= min;
}

} // namespace

ServerOptionsParse parseServerOptions(const std::vector<std::string_view>& args,
                                      bool manualClockBuild) {
    ServerOptionsParse result;
    ServerOptions& options = result.options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const std::size_t equals = arg.find('=');
        const std::string_view name = equals == std::string_view::npos ? arg : arg.substr(0, equals);
        const bool inlineValue = equals != std::string_view::npos;
        const std::string shown = tools::printable(name);
        if (name.empty() || name[0] != '-')
            return failure("unexpected argument " + tools::printable(arg) + " (see --help)");

        const bool flag = name == "--help" || name == "-h" || name == "--version" || name == "--quiet" ||
                          (name == "--manual-clock" && manualClockBuild);
        if (flag) {
            if (inlineValue) return failure(shown + " takes no value");
            if (name == "--quiet") options.quiet = true;
            else if (name == "--manual-clock") options.manualClock = true;
            else if (name == "--version") options.version = true;
            else options.help = true;
            continue;
        }
        static constexpr std::string_view kValueOptions[] = {
            "--bind", "--port", "--reply-code", "--loss", "--dup", "--reorder", "--seed",
            "--resend-ms", "--max-resends", "--hold-ms", "--delay-ms", "--jitter-ms", "--quirk", "--max-clients", "--idle-s",
            "--log-every", "--stats-s", "--pcap"};
        bool known = false;
        for (const std::string_view option : kValueOptions) known = known || name == option;
        if (!known) return failure("unknown option " + shown + " (see --help)");

        std::string_view text;
        if (inlineValue) {
            text = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            text = args[++i];
        } else {
            return failure(shown + " needs a value (see --help)");
        }
        std::uint64_t number = 0;
        double probability = 0;
        const std::string bad = shown + ": " + tools::printable(text) + " is not ";

        if (name == "--bind") {
            std::uint8_t address[4];
            if (!tools::parseIpv4(text, address)) return failure(bad + "a dotted-decimal IPv4 address");
            options.bind = std::string(text);
        } else if (name == "--port") {
            if (!parseRange(text, 0, 65535, &number)) return failure(bad + tools::numberRange(0, 65535));
            options.port = static_cast<std::uint16_t>(number);
        } else if (name == "--reply-code") {
            if (!parseRange(text, 0, 255, &number)) return failure(bad + tools::numberRange(0, 255));
            options.echo.replyCode = static_cast<std::uint8_t>(number);
        } else if (name == "--loss" || name == "--dup" || name == "--reorder") {
            if (!tools::parseProbability(text, &probability))
                return failure(bad + "a probability from 0 to 1");
            if (name == "--loss") options.faults.loss = probability;
            else if (name == "--dup") options.faults.duplicate = probability;
            else options.faults.reorder = probability;
        } else if (name == "--seed") {
            if (!parseRange(text, 0, UINT64_MAX, &number)) return failure(bad + tools::numberRange(0, UINT64_MAX));
            options.haveSeed = true;
            options.seed = number;
        } else if (name == "--resend-ms") {
            if (!parseRange(text, 1, 3'600'000, &number)) return failure(bad + tools::numberRange(1, 3'600'000));
            options.echo.resendMs = number;
        } else if (name == "--max-resends") {
            if (!parseRange(text, 0, 1000, &number)) return failure(bad + tools::numberRange(0, 1000));
            options.echo.maxResends = static_cast<std::uint32_t>(number);
        } else if (name == "--hold-ms") {
            if (!parseRange(text, 1, 60'000, &number)) return failure(bad + tools::numberRange(1, 60'000));
            options.faults.holdMs = number;
        } else if (name == "--delay-ms" || name == "--jitter-ms") {
            if (!parseRange(text, 0, LinkFaults::kMaxDelayMs, &number))
                return failure(bad + tools::numberRange(0, LinkFaults::kMaxDelayMs));
            (name == "--delay-ms" ? options.faults.delayMs : options.faults.jitterMs) = number;
        } else if (name == "--max-clients") {
            if (!parseRange(text, 1, 1'000'000, &number)) return failure(bad + tools::numberRange(1, 1'000'000));
            options.echo.maxClients = static_cast<std::size_t>(number);
        } else if (name == "--idle-s") {
            if (!parseRange(text, 1, 86'400, &number)) return failure(bad + tools::numberRange(1, 86'400));
            options.echo.idleMs = number * 1000;
        } else if (name == "--log-every") {
            if (!parseRange(text, 1, 1'000'000'000, &number)) return failure(bad + tools::numberRange(1, 1'000'000'000));
            options.logEvery = number;
        } else if (name == "--stats-s") {
            if (!parseRange(text, 0, 86'400, &number)) return failure(bad + tools::numberRange(0, 86'400));
            options.statsSeconds = number;
        } else if (name == "--quirk") {
            if (text == "none") options.echo.quirk = Quirk::None;
            else if (text == "short-block") options.echo.quirk = Quirk::ShortBlock;
            else if (text == "empty-body") options.echo.quirk = Quirk::EmptyBody;
            else return failure(bad + "none, short-block or empty-body");
        } else if (name == "--pcap") {
            if (text.empty()) return failure(shown + ": FILE must not be empty");
            options.pcap = std::string(text);
        }
    }
    result.ok = true;
    return result;
}

std::string serverUsage(bool manualClockBuild) {
    std::string text =
        "usage: kestrune-server [--bind ADDR] [--port N] [--reply-code N] [--loss P] [--dup P]\n"
        "                       [--reorder P] [--delay-ms N] [--jitter-ms N] [--seed S]\n"
        "                       [--resend-ms N] [--max-resends N] [--hold-ms N] [--quirk NAME]\n"
        "                       [--max-clients N] [--idle-s S] [--quiet] [--log-every N]\n"
        "                       [--stats-s S] [--pcap FILE]" +
        std::string(manualClockBuild ? " [--manual-clock]" : "") +
        "\n"
        "       kestrune-server --help | --version\n"
        "\n"
        "A reference server for Kestrune clients. It answers logins, decrypts data bodies with the\n"
        "key of the login and echoes each block back as server data with the same codes,\n"
        "acknowledges every client packet in the ack field of its answer, resends its own numbered\n"
        "packets until the client acknowledges them, answers keep-alives, and tells clients apart\n"
        "by address and port. Between the socket and all that sits a bad network on demand.\n"
        "\n"
        "Options:\n"
        "  --bind ADDR       local IPv4 address (default 127.0.0.1)\n"
        "  --port N          local port, 0 = a free one, printed at start (default 0)\n"
        "  --reply-code N    the code of every login reply, 0 to 255 (default 0)\n"
        "  --loss P          drop each datagram with probability P, both directions (default 0)\n"
        "  --dup P           send or take each datagram twice with probability P (default 0)\n"
        "  --reorder P       hold a datagram back until the next one has passed, with\n"
        "                    probability P (default 0)\n"
        "  --delay-ms N      every datagram takes N ms on the way, both directions (default 0)\n"
        "  --jitter-ms N     plus or minus up to N ms more, drawn per datagram (never below 0):\n"
        "                    a later datagram may overtake an earlier one (default 0). At most\n"
        "                    8192 datagrams are on the way each direction; one more is dropped\n"
        "                    (an overflow line). Delay and jitter are each 0 to 60000\n"
        "  --seed S          seed of the bad network and of the sequence bases (default: random;\n"
        "                    always printed, so that a run can be replayed)\n"
        "  --resend-ms N     resend an unacknowledged packet after N ms (default 1000)\n"
        "  --max-resends N   give a packet to a client that has not yet acknowledged any (its\n"
        "                    login reply, as a rule) up after N resends (default 2, as the client\n"
        "                    does); a confirmed client's packets are resent until acknowledged, as\n"
        "                    long as its session lives: its window cannot pass a packet it lacks\n"
        "  --hold-ms N       a held-back datagram waits at most N ms for its successor (default 100)\n"
        "  --quirk NAME      test hook for malformed echoes: none (default); short-block: the\n"
        "                    length field says one byte more than the block holds (the client\n"
        "                    prints 'data C1 C2 null'); empty-body: the echo has no body at all\n"
        "                    (the client prints 'data 0 0 0')\n"
        "  --pcap FILE       write every datagram the server sends and receives to FILE, a\n"
        "                    pcap capture (raw IPv4), flushed per datagram; taken between the\n"
        "                    server and the bad network: what it sent before the network lost or\n"
        "                    copied it, what reached it through the network. Login packets carry\n"
        "                    the client's key in clear, so the file is readable by its owner only.\n"
        "                    FILE must be a regular file or a path where one can be made: a\n"
        "                    symbolic link, a FIFO, a device or a directory is refused (exit\n"
        "                    status 2). The dissector installed with the tools decodes it:\n"
        "                    tshark -X lua_script:" KESTRUNE_DISSECTOR_PATH " -r FILE\n"
        "  --max-clients N   confirmed sessions at most (default 10000; those whose client has\n"
        "                    acknowledged a packet); a login from a further address is refused (a\n"
        "                    refused-login line) and counted in the stats line. Sessions not yet\n"
        "                    confirmed have a budget of their own (1000)\n"
        "  --idle-s S        a session that sends nothing for S seconds is dropped (an expired\n"
        "                    line; default 120)\n"
        "  --quiet           no event lines; only listening, seed, stats and stopped\n"
        "  --log-every N     only every Nth event line (default 1: all)\n"
        "  --stats-s S       a stats line every S seconds (default 0: only when stopping)\n";
    if (manualClockBuild)
        text +=
            "  --manual-clock    (test build) time stands still until an \"advance SECONDS\" line\n"
            "                    on standard input moves it (a \"clock advanced SECONDS s\" line)\n";
    text +=
        "  --help            show this text\n"
        "  --version         show the server's version and the library's\n"
        "\n"
        "Answers: login -> login reply (numbered, resent until acknowledged); data -> echo\n"
        "(numbered, resent until acknowledged); keep-alive -> keep-alive reply (seq 0, a u32\n"
        "count); logout -> keep-alive reply carrying the acknowledgement, then the session is\n"
        "forgotten; a copy of a packet already handled -> only a keep-alive reply that\n"
        "acknowledges it again, a copy of the login too. A session whose login reply is given up\n"
        "ends (an expired line); a copy of its login starts it again, under the same numbers,\n"
        "unless it had handled data. A login of one of the last 8 sessions its address ended\n"
        "(replaced, logged out or expired) is a late copy: not answered (a stale-login line).\n"
        "A login naming another session at the address of a confirmed one is not answered (a\n"
        "refused-takeover line) unless it carries that session's key or the session has been\n"
        "silent for 30 s. Past 64 MiB of server packets held for all sessions, data is not\n"
        "answered (a refused line, counted as over-budget).\n"
        "\n"
        "The client acknowledges each copy of a packet it already has, so a lost acknowledgement\n"
        "costs one resend. A session has at most 16 packets in flight (inside the client's\n"
        "32-packet window) and 112 more waiting; a data packet that finds the queue full is not\n"
        "answered (a busy line), and the client sends it again. While packets wait behind the\n"
        "oldest one in flight, an acknowledgement of a later one sends that oldest again at once\n"
        "(a resend ... early line), not a whole --resend-ms later. A session remembers the last\n"
        "1024 client numbers; an older one is not answered (a too-old line).\n"
        "\n"
        "Until a client has acknowledged one of its packets, the server sends it no more than\n"
        "twice the bytes it has received from it (a withheld line for each datagram held back):\n"
        "a forged sender address gets no more than twice what the forger sent.\n"
        "\n"
        "Output: one line per event on standard output, for example\n"
        "  listening 127.0.0.1:40000\n"
        "  seed 42\n"
        "  login 127.0.0.1:5000 session 123 user 7 seq 88 reply 0 seq 9001\n"
        "  data 127.0.0.1:5000 seq 89 codes 1 2 len 5 echo 9002\n"
        "  ack 127.0.0.1:5000 seq 9002\n"
        "  keepalive | logout | duplicate | resend | give-up | unknown-session | bad-packet |\n"
        "  refused-login | refused-takeover | stale-login | expired | withheld | busy | too-old ...\n"
        "  drop | dup | hold | release | overflow in|out ADDR len N   (the bad network)\n"
        "  stats sessions=N pending=N refused-logins=N expired=N withheld=N ... rss-kb=N\n"
        "  N lines dropped   (standard output was not read fast enough: lines were left out)\n"
        "Standard output is never waited for: when its reader falls behind, lines are dropped\n"
        "and counted, and the server goes on answering. The key is never printed. SIGINT or\n"
        "SIGTERM stops the server (a last stats line, then stopped).\n"
        "\n"
        "Exit status: 0 when stopped by a signal; 1 when the server cannot bind its address or\n"
        "waiting for datagrams fails; 2 for a bad command line or a capture file it cannot use.\n";
    return text;
}

} // namespace kestrune::server
