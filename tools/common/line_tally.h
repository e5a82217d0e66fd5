// Tallies the library's transport lines as they are written, per sequence number where they carry
// one, without keeping the text: a long run writes hundreds of thousands of lines, and the tally
// must not grow the heap while it runs. The soak runs check them per number; kestrune-load counts
// them for its thousand clients. It taps the library's text channel (it needs the static core),
// and while it lives nothing of the library's texts reaches the standard streams.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/text_channel.h"

class LineTally {
public:
    LineTally();
    ~LineTally();
    LineTally(const LineTally&) = delete;
    LineTally& operator=(const LineTally&) = delete;

    // Per sequence number: how often "packet N is ACKed" and "packet N time out" were written
    // since the last startSession. Numbers are per session: a login that was given up leaves
    // outcomes of its own (its login packet's time-out) under numbers the next one uses again.
    void startSession();
    std::vector<std::uint8_t> acked;
    std::vector<std::uint8_t> timedOut;
    std::uint64_t ackedLines = 0;
    std::uint64_t timeOutLines = 0;
    std::uint64_t retransmitLines = 0;
    std::uint64_t duplicateLines = 0;
    std::uint64_t ignoredAckLines = 0;
    std::uint64_t foreignSessionLines = 0;
    std::uint64_t otherLines = 0;
    char firstOtherLine[128] = {0};

private:
    static void see(void* self, const kestrune::platform::Text& text);
    void count(const char* line);

    kestrune::platform::TextTap previous_;
};
