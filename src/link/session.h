// The interfaces on which the module, the link, the sessions and the socket layer meet.
#pragma once

#include <cstdint>
#include <string>

class QorLink;
class InPacket;

// How a socket object reports the events of its socket to the session that owns it.
class SocketListener {
public:
    virtual bool onSocketRead() = 0;
    virtual void onSocketConnect(bool succeeded) { (void)succeeded; }
    virtual void onSocketWrite() {}
    virtual void onSocketClose() {}

protected:
    ~SocketListener() = default; // sessions are deleted through QorSession
};

// The base of every session: its name, its user id and the link that owns it.
class QorSession : public SocketListener {
public:
    explicit QorSession(QorLink* owner) : name("server"), userId(0), link(owner) {}
    virtual ~QorSession() = default;
    QorSession(const QorSession&) = delete;
    QorSession& operator=(const QorSession&) = delete;

    const std::string name;
    std::uint32_t userId;
    QorLink* const link;
};

// A second face of the server session. Nothing calls through it; it is kept so that the server
// session's packet handler has one declaration that serves both of its bases.
class SessionListener {
public:
    virtual void onSessionEvent(std::uintptr_t value) = 0;
    virtual bool onPacketReceived(InPacket& packet) {
        (void)packet;
        return true;
    }

protected:
    ~SessionListener() = default;
};
