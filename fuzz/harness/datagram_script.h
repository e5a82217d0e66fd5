// The input format of the two receive-path targets, so that one corpus serves both:
//
//   byte 0     what the host does from inside its callbacks (HostAction bits), and whether a
//              run comes first (kRunBeforeTheInput)
//   bytes 1-2  with kRunBeforeTheInput only: a 16-bit big-endian number F; before the records,
//              the window takes in every number from F (1 for 0) to 65535, so that it waits for
//              a seed after a wrap, as after the server's numbers ran through 65535
//   records    a 16-bit big-endian word w, then (w & kLengthMask) bytes of datagram (fewer when
//              the input ends first)
//                bit 15 of w: before this datagram, move the calendar clock 10 s on and sweep
//                bit 14 of w: the datagram comes from a stranger, not from the server
//              The length runs to 16383, so sizes that the receive step refuses (under 20 bytes,
//              over 1024) are part of the input space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "harness/fuzz_input.h"

namespace fuzz {

enum HostAction : std::uint8_t {
    kEchoData = 1,            // data callback: send the block straight back, as an echo host does
    kSweepInCallback = 2,     // any callback: UDP_CheckSendQueue
    kKeepAliveInCallback = 4, // any callback: UDP_SendKeepActive
    kLogoutOnReply = 8,       // login reply: UDP_Logout
    kLoginAgainOnReply = 16,  // login reply: UDP_Login again
    kNetCutInCallback = 32,   // any callback: UDP_NetCut
    kRunBeforeTheInput = 64,  // the input starts after a run through 65535 (bytes 1-2)
};

constexpr std::uint16_t kSweepFirst = 0x8000;
constexpr std::uint16_t kFromStranger = 0x4000;
constexpr std::uint16_t kLengthMask = 0x3fff;

struct DatagramRecord {
    bool sweepFirst = false;
    bool fromStranger = false;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

struct DatagramScript {
    std::uint8_t hostActions = 0;
    std::uint16_t runFrom = 0; // 0: no run before the input
    std::vector<DatagramRecord> records;

    static DatagramScript parse(const std::uint8_t* data, std::size_t size) {
        DatagramScript script;
        FuzzInput in(data, size);
        script.hostActions = in.u8();
        if (script.hostActions & kRunBeforeTheInput) {
            script.runFrom = in.u16();
            if (script.runFrom == 0) script.runFrom = 1;
        }
        while (!in.empty()) {
            const std::uint16_t word = in.u16();
            DatagramRecord record;
            record.sweepFirst = (word & kSweepFirst) != 0;
            record.fromStranger = (word & kFromStranger) != 0;
            record.bytes = in.take(word & kLengthMask, &record.size);
            script.records.push_back(record);
        }
        return script;
    }
};

// Builds inputs in this format, for the seed corpus and for regression tests.
class ScriptWriter {
public:
    explicit ScriptWriter(std::uint8_t hostActions = 0) { bytes_.push_back(hostActions); }

    // An input that starts after the window's run from `from` has passed 65535.
    static ScriptWriter afterRun(std::uint16_t from, std::uint8_t hostActions = 0) {
        ScriptWriter writer(static_cast<std::uint8_t>(hostActions | kRunBeforeTheInput));
        writer.bytes_.push_back(static_cast<std::uint8_t>(from >> 8));
        writer.bytes_.push_back(static_cast<std::uint8_t>(from));
        return writer;
    }

    ScriptWriter& datagram(const std::vector<std::uint8_t>& datagram, std::uint16_t flags = 0) {
        const auto word = static_cast<std::uint16_t>(flags | (datagram.size() & kLengthMask));
        bytes_.push_back(static_cast<std::uint8_t>(word >> 8));
        bytes_.push_back(static_cast<std::uint8_t>(word));
        bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
        return *this;
    }

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace fuzz
