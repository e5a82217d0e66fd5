// The base of every session, and the second face of the server session.
#pragma once

#include <cstdint>
#include <string>

#include "transport/session_owner.h"

namespace kestrune {

class InPacket;

// The base of every session: its name, its user id and the link that owns it, seen through what
// the session reports to it.
class QorSession {
public:
    explicit QorSession(SessionOwner* owner) : name("server"), userId(0), link(owner) {}
    virtual ~QorSession() = default;
    QorSession(const QorSession&) = delete;
    QorSession& operator=(const QorSession&) = delete;

    const std::string name;
    std::uint32_t userId;
    SessionOwner* const link;
};

// A second face of the server session. Nothing calls through it; it is kept so that the server
// session's packet handler has one declaration that serves both of its bases.
class SessionListener {
public:
    virtual void onSessionEvent(std::uintptr_t value) = 0;
    virtual bool onPacketReceived(InPacket& packet, std::uint32_t now) {
        (void)packet;
        (void)now;
        return true;
    }

protected:
    ~SessionListener() = default;
};

} // namespace kestrune
