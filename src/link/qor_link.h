// The link between the exported module and the sessions: owns the sessions, turns the module's
// calls into session operations and hands received data back to the module.
#pragma once

#include <cstdint>
#include <list>

#include "link/session.h"

class CKestruneModule;
class UdpSession;

class QorLink {
public:
    explicit QorLink(CKestruneModule* owner);
    virtual ~QorLink();
    QorLink(const QorLink&) = delete;
    QorLink& operator=(const QorLink&) = delete;

    virtual void removeSession(const char* sessionName, std::uint32_t sessionUserId);
    virtual void onNetError(std::uint16_t value);
    virtual void login(const char* host, unsigned int port, unsigned int loginUserId,
                       const char* key);
    virtual void logout();
    virtual void sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                          std::uint16_t code2);
    virtual void deliverData(unsigned char* data, std::uint16_t length, std::uint16_t code1,
                             std::uint16_t code2);

    UdpSession* findServerSession();
    void sweepSendQueues();
    void removeOtherSessions();

    // The first session of the list, or null: what login, logout, data, keep-alive and the
    // silence test act on.
    UdpSession* firstSession();

    std::list<QorSession*> sessions;
    CKestruneModule* module;
    // How many modules refer to this link; the last one to let go destroys it.
    int moduleRefs = 0;
    // Receive steps under way: a callback inside one of them may destroy the last module, and
    // the session, its socket and the link are still in use until the step has acknowledged the
    // packet and returned. The last module then only marks the link, and the outermost step
    // destroys it on its way out.
    int receiveDepth = 0;
    bool destroyWhenIdle = false;

protected:
    // For tests of a single session: a link with no server session, no cipher set-up and no
    // seeding, whose sessions the test adds itself.
    struct WithoutServerSession {};
    QorLink(CKestruneModule* owner, WithoutServerSession);

private:
    void createServerSession();
    // What the destructor does; also what a constructor that runs out of memory undoes.
    void releaseEverything();
};

// The link constructed last; null before the first and after it is destroyed.
extern QorLink* currentLink;

class ServerSession;
// The first session of the current link, as the server session that login, data, keep-alive
// and the silence test act on; null when there is none.
ServerSession* currentServerSession();
