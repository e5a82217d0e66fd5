// The link between the exported module and its session: owns the one server session and its
// socket, turns the module's calls into session operations (with the time, read here), the
// socket's datagrams into the session's input and the session's output into sends, and takes
// what the session reports (SessionOwner) to the host's two callbacks and its event callback.
// Only the link calls the host.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kestrune/observe.h"
#include "link/session_socket.h"
#include "transport/server_session.h"
#include "transport/session_owner.h"

class CKestruneModule;

// QorLink alone of the library's internals stays in the global namespace: the exported header
// declares `class QorLink;` there, because the exported class's one data member points to it.
class QorLink : public kestrune::SessionOwner, public kestrune::ReceiveReports {
public:
    explicit QorLink(CKestruneModule* owner);
    virtual ~QorLink();
    QorLink(const QorLink&) = delete;
    QorLink& operator=(const QorLink&) = delete;

    virtual void removeSession(const char* sessionName, std::uint32_t sessionUserId);
    // A failed receive (0) or a packet given up (its number): nothing reaches the host's class.
    virtual void onNetError(std::uint16_t value);
    virtual void login(const char* host, unsigned int port, unsigned int loginUserId,
                       const char* key);
    virtual void logout();
    virtual void sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                          std::uint16_t code2);
    void deliverData(unsigned char* data, std::uint16_t length, std::uint16_t code1,
                     std::uint16_t code2) override;

    // On the current link's session, as UDP_SendKeepActive and UDP_NetCut act.
    void sendKeepAlive();
    bool netCut();
    void sweepSendQueues();

    // What the session reports. The events reach the event callback, if one is set, while the
    // module that made the link lives.
    void onLoginReply(std::uint16_t code) override;
    void onPacketGivenUp(std::uint16_t seq, std::uint16_t packetCommand) override;
    void onReceiveFailed() override { onNetError(0); }
    void onSilent(std::uint32_t spanMs) override;
    void onHeard(std::uint32_t silenceMs) override;
    void onReceiveStart() override { ++receiveDepth; }
    // Destroys the link (and its session) when the last module went inside the step.
    void onReceiveEnd() override;
    // A login that sent nothing, and why (KESTRUNE_LOGIN_REFUSED_*).
    void onLoginRefused(std::int32_t reason);

    // The server session, or null once removeSession has deleted it: what login, logout, data,
    // keep-alive and the silence test act on (on the current link).
    kestrune::ServerSession* firstSession() { return session_.get(); }

    CKestruneModule* module;
    // How many modules refer to this link; the last one to let go destroys it.
    int moduleRefs = 0;
    // The modules that refer to it, so that a function given a module finds its link.
    std::vector<const CKestruneModule*> holders;
    kestrune_event_callback eventCallback = nullptr;
    void* eventUser = nullptr;
    // Receive steps and host calls under way that may reach the host (LinkInUse): a callback
    // inside one of them may destroy the last module, and the session, its socket and the link
    // are still in use until the step has returned. The last module then only marks the link,
    // and the outermost step destroys it on its way out.
    int receiveDepth = 0;
    bool destroyWhenIdle = false;

private:
    // What the destructor does; also what a constructor that runs out of memory undoes.
    void releaseEverything();
    void emit(std::int32_t kind, const char* text, std::uint16_t seq = 0,
              std::uint16_t packetCommand = 0, std::int32_t reason = 0, std::uint32_t ms = 0);
    // The session goes, and its socket with it.
    void dropSession();

    // Declared before the session, whose output it is, so that it outlives it.
    kestrune::SessionSocket socket_{this};
    std::unique_ptr<kestrune::ServerSession> session_;
    bool socketMade_ = false;
};

namespace kestrune {

// Holds a link in use for its lifetime, as a receive step does: a host call that may reach the
// event callback, in which the host may destroy its last module.
class LinkInUse {
public:
    explicit LinkInUse(QorLink* link) : link_(link) {
        if (link_) link_->onReceiveStart();
    }
    ~LinkInUse() {
        if (link_) link_->onReceiveEnd();
    }
    LinkInUse(const LinkInUse&) = delete;
    LinkInUse& operator=(const LinkInUse&) = delete;

private:
    QorLink* link_;
};

// ---- the live link ----------------------------------------------------------------------------
// The socket handle, the socket registry, the key schedule and currentLink are process-wide, so a
// process has one live link at most, used on the thread that made it. Claiming it, sharing it with
// a copy, letting go of a share and giving it up are each one step under one lock: two threads
// that make and destroy modules at the same time never both hold it, and neither tears down what
// the other holds. The claim lasts from before the link is made until after it is destroyed
// (destroyed late when its last module went inside a callback).

enum class LiveLinkOutcome { Made, Busy, OutOfMemory };

// The process's live link, made for owner on the calling thread, with no share yet; null when
// another link is alive (Busy) or memory ran out (OutOfMemory).
QorLink* makeLiveLink(CKestruneModule* owner, LiveLinkOutcome& outcome);

// Gives module a share of link (made by makeLiveLink). False, and nothing changes, when the call
// comes from a thread other than the one that made the link: a copy made there stays idle.
bool shareLink(QorLink* link, const CKestruneModule* module);

// Takes module's share of link away. True when that was the last share and nothing uses the link
// any more: the caller deletes it then. Inside a call that still uses it, the call deletes it.
bool unshareLink(QorLink* link, CKestruneModule* module);

// The link a module refers to, or null (an idle module, or none). Safe from any thread.
QorLink* linkOf(const CKestruneModule* module);

// The live link; null before the first and after it is destroyed. Written under the live link's
// lock; read freely only on the live link's own thread.
extern QorLink* currentLink;

// Makes the process-wide state that links share (the socket registry) before anything uses it,
// so that it is destroyed after whatever is made later: the library's load runs it first.
void makeProcessWideState();

// The server session of the current link, which login, data, keep-alive and the silence test act
// on; null when there is none.
ServerSession* currentServerSession();

} // namespace kestrune
