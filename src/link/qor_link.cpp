#include "link/qor_link.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "cipher/payload_cipher.h"
#include "kestrune/kestrune.h"
#include "platform/platform.h"
#include "platform/text_channel.h"
#include "link/session_numbers.h"
#include "link/socket_registry.h"

namespace kestrune {

QorLink* currentLink = nullptr;

namespace {

// Guards currentLink, the claim and the live link's holders and count of shares. Constant-
// initialised, so a module made by a host's static initialisation finds it ready; with GCC's
// library its destructor does nothing, so one destroyed late at exit finds it still usable.
std::mutex liveLinkLock;
bool liveLinkClaimed = false;
std::thread::id liveLinkThread;

void giveUpLiveLink() {
    const std::lock_guard<std::mutex> hold(liveLinkLock);
    liveLinkClaimed = false;
    liveLinkThread = std::thread::id();
}

constexpr char kNoKeyText[] = "login not sent: no key was given";
constexpr char kBadAddressText[] = "login not sent: the server address is not an IPv4 unicast address";

using kestrune::platform::writeErrorLine;

// The time the session is told with each call that may queue or sweep.
SessionTime timeNow() {
    return SessionTime{kestrune::platform::tickCount(), kestrune::platform::calendarSeconds()};
}

} // namespace
} // namespace kestrune

// QorLink is global (see qor_link.h); its members name the library's internals from here.
using namespace kestrune;

QorLink::QorLink(CKestruneModule* owner) : module(nullptr) {
    std::srand(static_cast<unsigned>(kestrune::platform::calendarSeconds()));
    initCipher(0);
    try {
        // The module and a copy or two are recorded without allocating again.
        holders.reserve(4);
        session_.reset(new ServerSession(this, &socket_, drawSessionNumbers(this),
                                         kestrune::platform::tickCount()));
        socket_.attach(session_.get());
        socketHandle = createSocket(&socket_); // made and registered
        socketMade_ = true;
    } catch (...) {
        // Out of memory: no destructor runs for a constructor that throws, so what was set up
        // goes here; makeLiveLink then gives up the claim, or every later module would stay idle.
        releaseEverything();
        throw;
    }
    module = owner;
    // Named once it is whole: linkOf reads it from any thread.
    const std::lock_guard<std::mutex> hold(liveLinkLock);
    currentLink = this;
}

QorLink::~QorLink() {
    releaseEverything();
    giveUpLiveLink(); // last: the next link may set everything up again
}

void QorLink::releaseEverything() {
    freeCipher();
    // The server session goes with its socket; whatever else is registered (a socket whose
    // creation failed, kept under -1) goes with the registry.
    dropSession();
    releaseAllSockets();
    const std::lock_guard<std::mutex> hold(liveLinkLock);
    if (currentLink == this) currentLink = nullptr;
}

void QorLink::login(const char* host, unsigned int port, unsigned int loginUserId, const char* key) {
    ServerSession* session = currentServerSession();
    if (!session) return;
    if (!key) {
        writeErrorLine(kNoKeyText);
        session->endRefusedLogin(nullptr, loginUserId, drawSessionNumbers(session));
        onLoginRefused(KESTRUNE_LOGIN_REFUSED_NO_KEY);
        return;
    }
    kestrune::platform::SocketAddress address;
    address.family = kestrune::platform::kFamilyIpv4;
    address.setPort(static_cast<std::uint16_t>(port));
    // The login carries the key in clear: it must go to one server, never to everyone on the
    // network or to a multicast group, least of all because the host text was not an address.
    if (!kestrune::platform::parseIpv4(host, address.address) ||
        !kestrune::platform::isUnicastIpv4(address.address)) {
        writeErrorLine(kBadAddressText);
        session->endRefusedLogin(key, loginUserId, drawSessionNumbers(session));
        onLoginRefused(KESTRUNE_LOGIN_REFUSED_ADDRESS);
        return;
    }
    session->peerAddress = address;
    session->sendLogin(key, loginUserId, drawSessionNumbers(session), timeNow());
}

void QorLink::logout() {
    ServerSession* session = currentServerSession();
    if (!session) return;
    // Sent once: the queue is emptied right after, the logout packet with it. The link holds no
    // session but its server session, so there are no others to remove.
    session->sendLogout(timeNow());
    session->clearSendQueue();
}

void QorLink::sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                       std::uint16_t code2) {
    if (ServerSession* session = currentServerSession())
        session->sendData(data, length, code1, code2, timeNow());
}

void QorLink::deliverData(unsigned char* data, std::uint16_t length, std::uint16_t code1,
                          std::uint16_t code2) {
    if (module) module->UDP_OnRecvData(data, length, code1, code2);
}

void QorLink::onLoginReply(std::uint16_t code) {
    if (module) module->UDP_OnLoginReply(code);
}

void QorLink::sendKeepAlive() {
    if (ServerSession* session = currentServerSession()) session->sendKeepAlive(timeNow());
}

bool QorLink::netCut() {
    ServerSession* session = currentServerSession();
    return session != nullptr && session->serverSilent(kestrune::platform::tickCount());
}

void QorLink::onNetError(std::uint16_t value) { (void)value; }

void QorLink::removeSession(const char* sessionName, std::uint32_t sessionUserId) {
    if (!sessionName || !session_) return;
    if (session_->userId == sessionUserId && session_->name == sessionName) dropSession();
}

void QorLink::dropSession() {
    socket_.attach(nullptr);
    session_.reset();
    // The handle of the socket made last, as the session's sends and receives use it.
    if (socketMade_) releaseSocket(socketHandle);
    socketMade_ = false;
}

void QorLink::onReceiveEnd() {
    if (--receiveDepth == 0 && destroyWhenIdle) delete this;
}

void QorLink::sweepSendQueues() {
    // The sessions named "server" or "message"; this link's one session is named "server".
    if (session_ && (session_->name == "server" || session_->name == "message"))
        session_->checkSendQueue(timeNow());
    // The host sweeps about once a second: the one regular call in which silence can show.
    if (session_) session_->noticeSilence(kestrune::platform::tickCount());
}

void QorLink::emit(std::int32_t kind, const char* text, std::uint16_t seq,
                   std::uint16_t packetCommand, std::int32_t reason, std::uint32_t ms) {
    if (!eventCallback || !module) return;
    kestrune_event event{};
    event.size = sizeof event;
    event.kind = kind;
    event.seq = seq;
    event.command = packetCommand;
    event.reason = reason;
    event.silent_ms = ms;
    event.text = text;
    eventCallback(eventUser, &event);
}

void QorLink::onPacketGivenUp(std::uint16_t seq, std::uint16_t packetCommand) {
    onNetError(seq);
    char text[96];
    if (packetCommand == command::kLogin) {
        std::snprintf(text, sizeof text,
                      "login packet %u given up: no acknowledgement after two resends",
                      static_cast<unsigned>(seq));
        emit(KESTRUNE_EVENT_LOGIN_TIMEOUT, text, seq, packetCommand);
    } else {
        std::snprintf(text, sizeof text,
                      "packet %u (command %u) given up: no acknowledgement after two resends",
                      static_cast<unsigned>(seq), static_cast<unsigned>(packetCommand));
        emit(KESTRUNE_EVENT_PACKET_GIVEN_UP, text, seq, packetCommand);
    }
}

void QorLink::onSilent(std::uint32_t spanMs) {
    char text[64];
    std::snprintf(text, sizeof text, "nothing heard from the server for %lu ms",
                  static_cast<unsigned long>(spanMs));
    emit(KESTRUNE_EVENT_SILENT, text, 0, 0, 0, spanMs);
}

void QorLink::onHeard(std::uint32_t silenceMs) {
    char text[64];
    std::snprintf(text, sizeof text, "the server is heard again after %lu ms",
                  static_cast<unsigned long>(silenceMs));
    emit(KESTRUNE_EVENT_HEARD, text, 0, 0, 0, silenceMs);
}

void QorLink::onLoginRefused(std::int32_t reason) {
    emit(KESTRUNE_EVENT_LOGIN_REFUSED,
         reason == KESTRUNE_LOGIN_REFUSED_NO_KEY ? kNoKeyText : kBadAddressText, 0, 0, reason);
}

namespace kestrune {

QorLink* makeLiveLink(CKestruneModule* owner, LiveLinkOutcome& outcome) {
    {
        const std::lock_guard<std::mutex> hold(liveLinkLock);
        if (liveLinkClaimed) {
            outcome = LiveLinkOutcome::Busy;
            return nullptr;
        }
        liveLinkClaimed = true;
        liveLinkThread = std::this_thread::get_id();
    }
    try {
        QorLink* const link = new QorLink(owner);
        outcome = LiveLinkOutcome::Made;
        return link;
    } catch (...) {
        // The constructor has undone what it set up, or it never ran.
        giveUpLiveLink();
        outcome = LiveLinkOutcome::OutOfMemory;
        return nullptr;
    }
}

bool shareLink(QorLink* link, const CKestruneModule* module) {
    const std::lock_guard<std::mutex> hold(liveLinkLock);
    // Its socket is polled and closed on its own thread only.
    if (liveLinkThread != std::this_thread::get_id()) return false;
    ++link->moduleRefs;
    // Out of memory, the module still shares the link; only the functions of kestrune/observe.h
    // do not find it then. No exception leaves a constructor of the exported class.
    try {
        link->holders.push_back(module);
    } catch (...) {
    }
    return true;
}

bool unshareLink(QorLink* link, CKestruneModule* module) {
    const std::lock_guard<std::mutex> hold(liveLinkLock);
    // Callbacks stop once the module that created the link is gone.
    if (link->module == module) link->module = nullptr;
    auto& holders = link->holders;
    holders.erase(std::remove(holders.begin(), holders.end(), module), holders.end());
    if (--link->moduleRefs > 0) return false;
    if (link->receiveDepth == 0) return true;
    link->destroyWhenIdle = true;
    return false;
}

QorLink* linkOf(const CKestruneModule* module) {
    if (!module) return nullptr;
    const std::lock_guard<std::mutex> hold(liveLinkLock);
    if (!currentLink) return nullptr;
    const auto& holders = currentLink->holders;
    return std::find(holders.begin(), holders.end(), module) != holders.end() ? currentLink
                                                                              : nullptr;
}

void makeProcessWideState() { socketRegistry(); }

ServerSession* currentServerSession() { return currentLink ? currentLink->firstSession() : nullptr; }

} // namespace kestrune
