/*
 * Turns the argument list into a ClientOptions or a single error message, and builds the help
 * text; it reads and prints nothing itself. Parsing is one pass from left to right that stores
 * options as it meets them and sets other arguments aside, and HOST and PORT are checked only once
 * the pass is over. The first fault ends the parse through failure(), so a caller gets either a
 * complete set of options or an error. The usage text is written by hand beside the parser, and
 * both take the same manualClockBuild flag so that they agree on what exists.
 */
#include "client/client_options.h"

#include "common/text_parse.h"
#include "kestrune/kestrune_c.h"

namespace kestrune::client {

namespace {

// Starts from a fresh result, so ok stays false and the options are back at their defaults:
// nothing stored before the fault reaches the caller.
OptionsParse failure(std::string message) {
    OptionsParse result;
    result.error = std::move(message);
    return result;
}

// The option's name without any "=value", safe to print.
std::string_view optionName(std::string_view arg) {
    // Only the first '=' divides, so "--pcap=a=b" has the name "--pcap" and the value "a=b".
    const std::size_t equals = arg.find('=');
    return equals == std::string_view::npos ? arg : arg.substr(0, equals);
}

// The upper bound goes to parseUnsigned and the lower one is checked here, after the parse has
// succeeded, so *value is not compared unless it was parsed. On false *value may already hold a
// number below min; callers must not use it.
bool parseNumber(std::string_view text, std::uint64_t min, std::uint64_t max, std::uint64_t* value) {
    return tools::parseUnsigned(text, max, value) && *value >= min;
}

} // namespace

// The arguments are views into the caller's storage. Whatever is kept in the options is copied
// into a std::string or converted to a number, so the result may outlive args.
OptionsParse parseClientOptions(const std::vector<std::string_view>& args, bool manualClockBuild) {
    OptionsParse result;
    ClientOptions& options = result.options;
    std::vector<std::string_view> positional;
    bool optionsEnded = false;

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // The empty test must come before arg[0]. An empty argument counts as positional, and so
        // does a lone "-". Anything else that begins with '-' is read as an option, even "-5",
        // unless "--" came before it.
        if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
            positional.push_back(arg);
            continue;
        }
        // Only the first "--" is swallowed. A second one meets optionsEnded above and becomes
        // positional.
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        const std::string_view name = optionName(arg);
        // The name is shorter than the argument only when an '=' was found. "--key-file="
        // therefore has an inline value that is empty, and does not go on to take the next
        // argument.
        const bool inlineValue = name.size() < arg.size();
        // Takes the option's value: after '=' or the next argument.
        auto value = [&](std::string_view* out) {
            if (inlineValue) {
                *out = arg.substr(name.size() + 1);
                return true;
            }
            // An option that stands last has no value to take. Otherwise the increment of i moves
            // the outer loop past the value, which is taken whatever it looks like: "--pcap
            // --debug" names a file "--debug" and leaves debug off.
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        // Sets a switch, and refuses any '=' after its name, even with nothing behind it:
        // "--debug=" fails as "--debug=1" does.
        auto flag = [&](bool* target) {
            if (inlineValue) return false;
            *target = true;
            return true;
        };
        std::string_view text;
        std::uint64_t number = 0;
        // Built from the name alone, so text after '=' stays out of the messages.
        const std::string shown(tools::printable(name));

        if (name == "--help" || name == "-h") {
            if (!flag(&options.help)) return failure(shown + " takes no value");
        } else if (name == "--version") {
            if (!flag(&options.version)) return failure(shown + " takes no value");
        } else if (name == "--debug") {
            if (!flag(&options.debug)) return failure(shown + " takes no value");
        } else if (name == "--text") {
            if (!flag(&options.text)) return failure(shown + " takes no value");
        } else if (name == "--stats") {
            if (!flag(&options.stats)) return failure(shown + " takes no value");
        } else if (name == "--manual-clock" && manualClockBuild) {
            // Reached only when manualClockBuild is true. Otherwise the condition above fails and
            // the name falls through to the unknown option error.
            if (!flag(&options.manualClock)) return failure(shown + " takes no value");
        } else if (name == "--user") {
            if (!value(&text)) return failure("--user needs a value (ID)");
            if (!parseNumber(text, 0, 0xffffffffu, &number))
                return failure("--user: ID must be a decimal number from 0 to 4294967295");
            // The range check above makes this cast lossless: 4294967295 fits, 4294967296 has
            // already been refused.
            options.userId = static_cast<std::uint32_t>(number);
        } else if (name == "--key-file") {
            if (!value(&text)) return failure("--key-file needs a value (FILE)");
            if (text.empty()) return failure("--key-file: FILE must not be empty");
            // This flag, not the file name, is what makes loadKey choose the file over the
            // environment variable. If the option is repeated, the last file wins.
            options.haveKeyFile = true;
            options.keyFile = std::string(text);
        } else if (name == "--sweep-ms") {
            if (!value(&text)) return failure("--sweep-ms needs a value (N)");
            // Zero is allowed and turns the periodic sweep off, since a PeriodicTimer with period
            // 0 never fires.
            if (!parseNumber(text, 0, kMaxSweepMs, &number))
                return failure("--sweep-ms: N must be a decimal number from 0 to " +
                               std::to_string(kMaxSweepMs));
            options.sweepMs = static_cast<std::uint32_t>(number);
        } else if (name == "--keepalive-s") {
            if (!value(&text)) return failure("--keepalive-s needs a value (N)");
            // The minimum is 1, so "never" is expressed only by leaving the option out.
            if (!parseNumber(text, 1, kMaxKeepAliveSeconds, &number))
                return failure("--keepalive-s: N must be a decimal number from 1 to " +
                               std::to_string(kMaxKeepAliveSeconds));
            options.keepAliveSeconds = static_cast<std::uint32_t>(number);
        } else if (name == "--pcap") {
            if (!value(&text)) return failure("--pcap needs a value (FILE)");
            // An empty pcap means no capture, so an empty FILE has to be an error or the request
            // would be dropped silently.
            if (text.empty()) return failure("--pcap: FILE must not be empty");
            options.pcap = std::string(text);
        } else if (name == "--key") {
            // Both "--key VALUE" and "--key=VALUE" end here, and the message is fixed text that
            // leaves the value out. Having its own branch gives the user the reason instead of an
            // unknown option error.
            return failure("the key is never taken from the command line: use --key-file FILE or "
                           "the environment variable KESTRUNE_KEY");
        } else {
            return failure("unknown option " + shown + " (see --help)");
        }
    }

    // Tested after the loop: a missing HOST or PORT does not matter with --help, but a bad option
    // anywhere on the line still gives an error.
    if (options.help || options.version) {
        result.ok = true;
        return result;
    }
    if (positional.size() < 2)
        return failure(positional.empty() ? "missing HOST and PORT (see --help)"
                                          : "missing PORT (see --help)");
    // Reports how many positional arguments came, not what they were, because a stray one could be
    // a key.
    if (positional.size() > 2)
        return failure("too many arguments: " + std::to_string(positional.size()) +
                       " given, HOST and PORT expected");
    // The library's own reading of the text: a host it would refuse to log in to is refused
    // here, before anything runs, rather than leaving a client that never logged in.
    const std::string hostText(positional[0]);
    // The NUL test must precede the library call: c_str() hands over a C string, which would be
    // read only up to the first NUL, so the text after it would go unchecked. The null second
    // argument is there because only the verdict is wanted.
    if (hostText.size() > kMaxHostText || hostText.find('\0') != std::string::npos ||
        kestrune_parse_host(hostText.c_str(), nullptr) != KESTRUNE_OK)
        return failure("HOST must be an IPv4 unicast address such as 127.0.0.1 (no names; not "
                       "0.0.0.0/8, multicast, reserved or broadcast): the login would be refused");
    std::uint64_t port = 0;
    // Port 0 is refused by the minimum, and the maximum of 65535 lets the cast below keep the
    // whole number.
    if (!parseNumber(positional[1], 1, 65535, &port))
        return failure("PORT must be a decimal number from 1 to 65535");
    // Kept as text, not as a parsed address: Client::login passes this same text to the library at
    // each login.
    options.host = hostText;
    options.port = static_cast<std::uint16_t>(port);
    result.ok = true;
    return result;
}

std::string clientUsage(bool manualClockBuild) {
    // KESTRUNE_DISSECTOR_PATH must expand to a string literal, since it is joined to its
    // neighbours at compile time. The limits and defaults in the text, such as 1000, 86400 and
    // 35000, are typed out, so a change to a constant or a default member value has to be repeated
    // here.
    std::string text =
        "usage: kestrune-client [--user ID] [--key-file FILE] [--sweep-ms N] [--keepalive-s N]\n"
        "                       [--debug] [--text] [--stats] [--pcap FILE] HOST PORT\n"
        "       kestrune-client --help | --version\n"
        "\n"
        "Logs in to the Kestrune server at HOST (IPv4 as inet_addr reads it, no names) and\n"
        "PORT, then reads commands on standard input, one a line, and prints events on standard\n"
        "output.\n"
        "\n"
        "Options:\n"
        "  --user ID        user id carried in every packet, 0 to 4294967295 (default 0)\n"
        "  --key-file FILE  read the 8-byte login key from FILE: 16 hex digits; FILE must be\n"
        "                   readable by its owner only (chmod 600 FILE)\n"
        "  --sweep-ms N     sweep the send queue every N ms, 0 = only on 'sweep' (default 1000)\n"
        "  --keepalive-s N  send a keep-alive every N seconds, 1 to 86400 (default: never)\n"
        "  --debug          show the library's debugger-output lines on standard error (UTF-8)\n"
        "  --text           show a data block whose bytes are all printable ASCII as text\n"
        "  --stats          print the statistics (as 'stats' does) when the client ends\n"
        "  --pcap FILE      write every datagram sent and received to FILE, a pcap capture (raw\n"
        "                   IPv4), flushed per datagram. The login packet carries the key in\n"
        "                   clear, so the capture holds the key as the network does: FILE is\n"
        "                   made readable by its owner only; keep it like the key file. FILE\n"
        "                   must be a regular file or a path where one can be made: a symbolic\n"
        "                   link, a FIFO, a device or a directory is refused (exit status 2).\n"
        "                   The dissector installed with the tools decodes and decrypts it:\n"
        "                   tshark -X lua_script:" KESTRUNE_DISSECTOR_PATH " -r FILE\n";
    // Added in the middle so that the line lands among the options, under the same condition that
    // lets the parser accept it.
    if (manualClockBuild)
        text += "  --manual-clock   (test build) the library's clocks stand still and move only by\n"
                "                   'advance SECONDS'; the sweep and keep-alive timers follow them\n";
    text +=
        "  --help           show this text\n"
        "  --version        show the client's version and that of the library it runs on\n"
        "\n"
        "The key: 16 hex digits from --key-file FILE, or else from the environment variable\n"
        "KESTRUNE_KEY. It is never taken from the command line (process lists show it) and never\n"
        "printed. The server learns it from the login packet, which goes in clear. Whether it\n"
        "is used or not, KESTRUNE_KEY's value is overwritten in the client's environment\n"
        "(/proc/PID/environ) and the variable removed as soon as the key is read.\n"
        "\n"
        "Commands (standard input; words separated by exactly one space):\n"
        "  send C1 C2 TEXT      send TEXT, the rest of the line after one space, as bytes (may be\n"
        "                       empty), tagged with the codes C1 and C2 (decimal, 0 to 65535)\n"
        "  sendhex C1 C2 [HEX]  send the bytes given as hex digits (none: an empty block)\n"
        "  keepalive            send a keep-alive\n"
        "  sweep                retransmit what has waited 10 seconds, give up after two resends\n"
        "  netcut               ask whether the server has been silent for over 600000 ms\n"
        "  stats                print the connection's statistics since the last login\n"
        "  wait login [MS]      wait until the login is answered or given up\n"
        "  wait data N [MS]     wait until N more data blocks have come than the earlier\n"
        "                       'wait data' commands waited for\n"
        "  wait quiet MS [MAX]  wait until nothing has come for MS ms\n"
        "                       Each wait gives up after MS (MAX) ms, 35000 unless given, and\n"
        "                       then prints 'wait-timeout WHAT'. Commands after a wait run when\n"
        "                       it ends, so a script piped in needs no sleeps.\n"
        "  logout               send the logout packet and forget what awaits acknowledgement\n"
        "  login                log in again with the same address, user id and key\n"
        "  quit                 stop (so does the end of standard input)\n";
    // The build flag only decides whether the command is listed. Accepting "advance" also depends
    // on the clock in use being manual, hence the "(--manual-clock)" mark.
    if (manualClockBuild)
        text += "  advance SECONDS      (--manual-clock) move the clocks forward by SECONDS; a wait\n"
                "                       moves them too, a sweep period at a time, while nothing comes\n";
    // The exit statuses described here are the literal values of the kExit constants in main.cpp,
    // so the two must change together.
    text +=
        "A block holds at most 994 bytes. A bad line gets one 'error: ...' line on standard error\n"
        "and sends nothing.\n"
        "\n"
        "Events (standard output, one a line):\n"
        "  login-reply N        the server's reply code to a login\n"
        "  data C1 C2 LEN HEX   a data block from the server, in lowercase hex (nothing after LEN\n"
        "                       when LEN is 0)\n"
        "  data C1 C2 null      a data packet whose block was shorter than its length field\n"
        "  data C1 C2 LEN \"TEXT\"  (--text) a block of printable ASCII, between quotes\n"
        "  netcut yes|no        the answer to 'netcut'\n"
        "  login-timeout        the login got no answer through its two resends: given up (and\n"
        "                       on standard error: no answer from HOST:PORT (is the server\n"
        "                       running?), as after a 'wait login' that timed out)\n"
        "  given-up N CMD       packet N (command CMD: 3 logout, 4 keep-alive, 5 data) given up\n"
        "  silent               nothing heard from the server for over 600000 ms\n"
        "  heard                the server heard again after a silence\n"
        "  login-refused R      the library sent no login (R: 1 no key, 2 not a unicast address)\n"
        "  stats ...            the answer to 'stats', four lines of NAME=VALUE\n"
        "  wait-timeout WHAT    a wait ended by its time-out\n"
        "The library's own lines (\"packet N is ACKed\", \"retransmit packet N\", \"packet N time\n"
        "out\", ...) appear among them as the library writes them.\n"
        "\n"
        "Exit status, after quit or the end of input: 0 when the last login was answered and\n"
        "nothing was given up, 3 when the last login got no answer, 4 when it was answered but a\n"
        "packet was given up; 1 when waiting for input failed, 2 for a bad command line or key,\n"
        "or a capture file it cannot use.\n";
    return text;
}

} // namespace kestrune::client
