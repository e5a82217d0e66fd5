// A link without a server session, for tests of one session at a time: it records the errors
// its sessions report, and deletes the sessions that the test pushes into `sessions`.
#pragma once

#include <cstdint>
#include <vector>

#include "link/qor_link.h"
#include "transport/session.h"

class TestLink : public QorLink {
public:
    TestLink() : QorLink(nullptr, WithoutServerSession{}) {}
    ~TestLink() override {
        for (QorSession* session : sessions) delete session;
        sessions.clear();
    }

    void onNetError(std::uint16_t value) override { netErrors.push_back(value); }

    // Takes ownership of a session and returns it, typed as it was given.
    template <typename Session> Session* add(Session* session) {
        sessions.push_back(session);
        return session;
    }

    std::vector<std::uint16_t> netErrors;
};
