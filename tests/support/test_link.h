// A stand-in for the link, for tests of one session at a time: it records what its sessions and
// the receive step report, and deletes the sessions that the test gives it.
#pragma once

#include <cstdint>
#include <vector>

#include "link/session_socket.h"
#include "transport/session.h"
#include "transport/session_owner.h"
#include "transport/udp_session.h"

class TestLink : public kestrune::SessionOwner, public kestrune::ReceiveReports {
public:
    TestLink() = default;
    ~TestLink() {
        for (kestrune::QorSession* session : sessions) delete session;
    }
    TestLink(const TestLink&) = delete;
    TestLink& operator=(const TestLink&) = delete;

    void onLoginReply(std::uint16_t code) override { loginReplies.push_back(code); }
    void deliverData(unsigned char* data, std::uint16_t length, std::uint16_t code1,
                     std::uint16_t code2) override {
        (void)data;
        (void)length;
        (void)code1;
        (void)code2;
        ++deliveries;
    }
    // As the link reports them: 0 for a failed receive, the number of a packet given up.
    void onPacketGivenUp(std::uint16_t seq, std::uint16_t command) override {
        netErrors.push_back(seq);
        givenUpCommands.push_back(command);
    }
    void onReceiveFailed() override { netErrors.push_back(0); }
    void onSilent(std::uint32_t spanMs) override { silences.push_back(spanMs); }
    void onHeard(std::uint32_t silenceMs) override { heard.push_back(silenceMs); }
    void onReceiveStart() override {}
    void onReceiveEnd() override {}

    // Takes ownership of a session and returns it, typed as it was given.
    template <typename Session> Session* add(Session* session) {
        sessions.push_back(session);
        return session;
    }

    std::vector<kestrune::QorSession*> sessions;
    std::vector<std::uint16_t> netErrors;
    std::vector<std::uint16_t> givenUpCommands;
    std::vector<std::uint32_t> silences;
    std::vector<std::uint32_t> heard;
    std::vector<std::uint16_t> loginReplies;
    int deliveries = 0;
};
