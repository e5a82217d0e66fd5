// The library on 127.0.0.1 against a TestServer, driven one step at a time for the conformance
// vectors: a client step is a call into the module, a server step one datagram sent to it. What
// the library sends, prints and hands to its host in return is what a vector records.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/manual_clock.h"
#include "support/recording_host.h"
#include "support/test_server.h"
#include "support/text_capture.h"

struct Reaction {
    std::vector<std::vector<std::uint8_t>> sent; // datagrams the library sent, in order
    std::vector<std::string> lines;              // its standard output
    std::vector<std::string> errors;             // its standard error
    std::vector<RecordingHost::Data> data;
    std::vector<std::uint16_t> loginReplies;
};

class VectorSession {
public:
    VectorSession();
    ~VectorSession();
    bool ok() const { return server_.ok(); }

    Reaction login(const std::uint8_t key[8], std::uint32_t userId);
    Reaction send(std::uint16_t code1, std::uint16_t code2, const std::vector<std::uint8_t>& block);
    Reaction keepAlive();
    Reaction logout();
    Reaction deliver(const std::vector<std::uint8_t>& datagram);

    // The numbers the next client packets carry: the session id, and the number before the next
    // packet's. A login draws both at random; vectors pin them afterwards.
    void pin(std::uint32_t sessionId, std::uint16_t lastSeq);
    void setLastSeq(std::uint16_t lastSeq);

private:
    Reaction run(const std::function<void()>& action);

    ManualClock clock_{0x00200000u, 1'800'000'000};
    TextCapture out_{TextCapture::Channel::TransportLine};
    TextCapture err_{TextCapture::Channel::ErrorLine};
    TestServer server_;
    std::unique_ptr<RecordingHost> host_;
};
