// The link between the exported module and the sessions: owns the sessions, turns the module's
// calls into session operations and hands received data back to the module.
#pragma once

#include <cstdint>
#include <list>
#include <vector>

#include "kestrune/observe.h"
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
    // What the host hears of besides its two callbacks; each reaches the event callback, if one
    // is set, while the module that made the link lives.
    void onPacketGivenUp(std::uint16_t seq, std::uint16_t packetCommand);
    void onSilent(std::uint32_t spanMs);
    void onHeard(std::uint32_t silenceMs);
    void onLoginRefused(std::int32_t reason);
    void removeOtherSessions();

    // The first session of the list, or null: what login, logout, data, keep-alive and the
    // silence test act on.
    UdpSession* firstSession();

    std::list<QorSession*> sessions;
    CKestruneModule* module;
    // How many modules refer to this link; the last one to let go destroys it.
    int moduleRefs = 0;
    // The modules that refer to it, so that a function given a module finds its link.
    std::vector<const CKestruneModule*> holders;
    kestrune_event_callback eventCallback = nullptr;
    void* eventUser = nullptr;
    // Calls of the host's and notifications under way that may reach the host: a callback inside
    // one of them may destroy the last module while the link is still in use. The last module
    // then only marks the link, and the outermost call destroys it on its way out (InUse).
    int useDepth = 0;
    bool destroyWhenIdle = false;

protected:
    // For tests of a single session: a link with no server session, no cipher set-up and no
    // seeding, whose sessions the test adds itself.
    struct WithoutServerSession {};
    QorLink(CKestruneModule* owner, WithoutServerSession);

private:
    void createServerSession();
    void emit(std::int32_t kind, const char* text, std::uint16_t seq = 0,
              std::uint16_t packetCommand = 0, std::int32_t reason = 0, std::uint32_t ms = 0);
    // What the destructor does; also what a constructor that runs out of memory undoes.
    void releaseEverything();
};

// Holds a link in use for its lifetime: see QorLink::useDepth.
class LinkInUse {
public:
    explicit LinkInUse(QorLink* link) : link_(link) {
        if (link_) ++link_->useDepth;
    }
    ~LinkInUse() {
        if (link_ && --link_->useDepth == 0 && link_->destroyWhenIdle) delete link_;
    }
    LinkInUse(const LinkInUse&) = delete;
    LinkInUse& operator=(const LinkInUse&) = delete;

private:
    QorLink* link_;
};

// The link a module refers to, or null (an idle module, or none).
QorLink* linkOf(const CKestruneModule* module);

// The link constructed last; null before the first and after it is destroyed.
extern QorLink* currentLink;

class ServerSession;
// The first session of the current link, as the server session that login, data, keep-alive
// and the silence test act on; null when there is none.
ServerSession* currentServerSession();
