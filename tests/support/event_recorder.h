// Records the events a module reports (kestrune/observe.h), and can run a step from inside the
// event callback, where the library is still in the middle of the call that sent it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kestrune/kestrune.h"
#include "kestrune/observe.h"

class EventRecorder {
public:
    struct Event {
        std::int32_t kind = 0;
        std::uint16_t seq = 0;
        std::uint16_t command = 0;
        std::int32_t reason = 0;
        std::uint32_t silentMs = 0;
        std::string text;
    };

    explicit EventRecorder(CKestruneModule& module) { attach(module); }
    EventRecorder() = default;
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    bool attach(CKestruneModule& module) {
        return kestrune::setEventCallback(module, &EventRecorder::take, this) == 0;
    }

    std::vector<std::int32_t> kinds() const {
        std::vector<std::int32_t> out;
        for (const Event& e : events) out.push_back(e.kind);
        return out;
    }

    static void take(void* self, const kestrune_event* event) {
        auto* recorder = static_cast<EventRecorder*>(self);
        Event e;
        e.kind = event->kind;
        e.seq = event->seq;
        e.command = event->command;
        e.reason = event->reason;
        e.silentMs = event->silent_ms;
        e.text = event->text ? event->text : "(null)";
        recorder->events.push_back(e);
        if (recorder->inside) recorder->inside(e);
    }

    std::vector<Event> events;
    std::function<void(const Event&)> inside;
};
