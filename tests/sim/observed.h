// What the library did during one step of a run, in order: datagrams it sent, texts it wrote,
// callbacks it made. The checker reads it after the step.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

enum class Seen : std::uint8_t {
    Sent,          // a datagram to the server (bytes)
    TransportLine, // a line on standard output (text, without its line end)
    ErrorLine,     // a line on standard error
    DebuggerText,
    MessageBox,
    LoginReply, // code1: the code
    Data,       // code1, code2, bytes; null: a null block
};

struct Event {
    Seen kind;
    std::string text;
    std::vector<std::uint8_t> bytes;
    std::uint16_t code1 = 0, code2 = 0;
    bool null = false;
};

struct Observed {
    std::vector<Event> events;
    // Sees each event as it happens (the trace); empty: nothing does.
    std::function<void(const Event&)> watch;

    void add(Event e) {
        events.push_back(std::move(e));
        if (watch) watch(events.back());
    }
    void clear() { events.clear(); }
};

} // namespace sim
