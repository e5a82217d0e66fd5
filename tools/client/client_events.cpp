/*
 * Turns callbacks, events and statistics into single lines of text. The functions keep no state
 * and print nothing: they return strings without a line end, and the caller writes them out.
 */
#include "client/client_events.h"

#include "common/text_parse.h"

namespace kestrune::client {

namespace {

// One byte outside 0x20 to 0x7e is enough to refuse the block, so a line feed (0x0a) sends it to
// hex and cannot break the event line in two. An empty block passes.
bool printable(const std::uint8_t* data, std::uint16_t length) {
    for (std::uint16_t i = 0; i < length; ++i)
        if (data[i] < 0x20 || data[i] > 0x7e) return false;
    return true;
}

// " NAME=VALUE" for each pair.
struct Pair {
    // Only the pointer is kept, so the name must outlive the pair; string literals do.
    const char* name;
    // Brace initialisation refuses narrowing, so a signed counter would not compile here without a
    // cast.
    std::uint64_t value;
};
// The pairs queue 2 and rtt-samples 5 give "stats queue=2 rtt-samples=5", in the order listed.
std::string statsLine(std::initializer_list<Pair> pairs) {
    std::string line = "stats";
    for (const Pair& pair : pairs) line += std::string(" ") + pair.name + "=" + std::to_string(pair.value);
    return line;
}

} // namespace

std::string loginReplyLine(std::uint16_t code) { return "login-reply " + std::to_string(code); }

std::string dataLine(const std::uint8_t* data, std::uint16_t length, std::uint16_t code1,
                     std::uint16_t code2, bool asText) {
    std::string line = "data " + std::to_string(code1) + " " + std::to_string(code2) + " ";
    // Null is tested before the length, so a missing block reads differently from an empty one,
    // which shows 0.
    if (data == nullptr) return line + "null";
    line += std::to_string(length);
    if (length == 0) return line;
    // Quotes inside the text are not escaped. The bytes 41 22 42 print as 3 "A"B", and a reader
    // must go by the length to find the end.
    if (asText && printable(data, length))
        return line + " \"" + std::string(reinterpret_cast<const char*>(data), length) + "\"";
    return line + " " + tools::encodeHex(data, length);
}

std::string netCutLine(bool silent) { return silent ? "netcut yes" : "netcut no"; }

std::string eventLine(const kestrune_event& event) {
    switch (event.kind) {
    case KESTRUNE_EVENT_LOGIN_TIMEOUT: return "login-timeout";
    case KESTRUNE_EVENT_PACKET_GIVEN_UP:
        return "given-up " + std::to_string(event.seq) + " " + std::to_string(event.command);
    case KESTRUNE_EVENT_SILENT: return "silent";
    case KESTRUNE_EVENT_HEARD: return "heard";
    case KESTRUNE_EVENT_LOGIN_REFUSED: return "login-refused " + std::to_string(event.reason);
    // An empty string tells the caller to print nothing, so an unknown kind leaves no blank line.
    default: return std::string();
    }
}

std::vector<std::string> statisticsLines(const kestrune_statistics& s) {
    const kestrune_counters& c = s.session;
    // The order of lines and names is part of the output that scripts read, and the usage text
    // promises four lines. In the third line the names after the first drop the "refused-" prefix.
    return {
        statsLine({{"datagrams-sent", c.datagrams_sent},
                   {"bytes-sent", c.bytes_sent},
                   {"datagrams-received", c.datagrams_received},
                   {"bytes-received", c.bytes_received}}),
        statsLine({{"packets-sent", c.packets_sent},
                   {"resent", c.packets_resent},
                   {"acked", c.packets_acked},
                   {"given-up", c.packets_given_up},
                   {"acks-sent", c.acks_sent},
                   {"delivered", c.packets_delivered},
                   {"duplicates", c.duplicates_refused}}),
        statsLine({{"refused-too-short", c.refused_too_short},
                   {"too-long", c.refused_too_long},
                   {"foreign-sender", c.refused_foreign_sender},
                   {"version", c.refused_version},
                   {"session", c.refused_session},
                   {"window", c.refused_window},
                   {"unknown-command", c.unknown_commands},
                   {"receive-errors", c.receive_errors}}),
        statsLine({{"queue", s.send_queue_length},
                   {"rtt-samples", s.rtt_samples},
                   {"rtt-last-ms", s.rtt_last_ms},
                   {"rtt-smoothed-ms", s.rtt_smoothed_ms},
                   {"rtt-variation-ms", s.rtt_variation_ms},
                   {"rtt-min-ms", s.rtt_min_ms},
                   {"heard-ms-ago", s.ms_since_heard}}),
    };
}

} // namespace kestrune::client
