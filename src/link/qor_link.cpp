#include "link/qor_link.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "cipher/payload_cipher.h"
#include "kestrune/kestrune.h"
#include "platform/platform.h"
#include "socket/socket_registry.h"
#include "transport/server_session.h"
#include "transport/transport_line.h"

QorLink* currentLink = nullptr;

namespace {

constexpr char kNoKeyText[] = "login not sent: no key was given";
constexpr char kBadAddressText[] = "login not sent: the server address is not an IPv4 unicast address";

} // namespace

QorLink::QorLink(CKestruneModule* owner) : module(nullptr) {
    currentLink = this;
    std::srand(static_cast<unsigned>(kestrune::platform::calendarSeconds()));
    initCipher(0);
    try {
        // The module and a copy or two are recorded without allocating again.
        holders.reserve(4);
        createServerSession();
    } catch (...) {
        // Out of memory: no destructor runs for a constructor that throws, so what was set up
        // goes here, or currentLink would name freed memory and every later module stay idle.
        releaseEverything();
        throw;
    }
    module = owner;
}

QorLink::QorLink(CKestruneModule* owner, WithoutServerSession) : module(owner) {
    currentLink = this;
}

QorLink::~QorLink() { releaseEverything(); }

void QorLink::releaseEverything() {
    freeCipher();
    // Deleting the server session releases its socket; whatever else is registered (a socket
    // whose creation failed, kept under -1) goes with the registry.
    for (QorSession* session : sessions) delete session;
    releaseAllSockets();
    sessions.clear();
    if (currentLink == this) currentLink = nullptr;
}

UdpSession* QorLink::firstSession() {
    return sessions.empty() ? nullptr : static_cast<UdpSession*>(sessions.front());
}

void QorLink::createServerSession() {
    // Held until the list has taken it: a failed insertion must not leave a session (and its
    // registered socket) that nothing owns.
    std::unique_ptr<ServerSession> session(new ServerSession(this));
    sessions.push_back(session.get());
    session.release();
}

void QorLink::login(const char* host, unsigned int port, unsigned int loginUserId, const char* key) {
    ServerSession* session = currentServerSession();
    if (!session) return;
    if (!key) {
        printErrorLine(kNoKeyText);
        session->endRefusedLogin(nullptr, loginUserId);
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
        printErrorLine(kBadAddressText);
        session->endRefusedLogin(key, loginUserId);
        onLoginRefused(KESTRUNE_LOGIN_REFUSED_ADDRESS);
        return;
    }
    session->peerAddress = address;
    session->sendLogin(key, loginUserId);
}

void QorLink::logout() {
    UdpSession* session = currentLink ? currentLink->firstSession() : nullptr;
    if (!session) return;
    OutPacket* packet = session->createPacket(command::kLogout);
    if (encryptBody(*packet)) session->sendReliable(packet);
    else delete packet;
    session->clearSendQueue();
    removeOtherSessions();
}

void QorLink::sendData(const unsigned char* data, std::uint16_t length, std::uint16_t code1,
                       std::uint16_t code2) {
    if (ServerSession* session = currentServerSession())
        session->sendData(data, length, code1, code2);
}

void QorLink::deliverData(unsigned char* data, std::uint16_t length, std::uint16_t code1,
                          std::uint16_t code2) {
    if (module) module->UDP_OnRecvData(data, length, code1, code2);
}

void QorLink::onNetError(std::uint16_t value) { (void)value; }

void QorLink::removeSession(const char* sessionName, std::uint32_t sessionUserId) {
    if (!sessionName) return;
    for (auto it = sessions.begin(); it != sessions.end(); ++it) {
        if ((*it)->userId == sessionUserId && (*it)->name == sessionName) {
            delete *it;
            sessions.erase(it);
            return;
        }
    }
}

UdpSession* QorLink::findServerSession() {
    for (QorSession* session : sessions)
        if (session->name == "server") return static_cast<UdpSession*>(session);
    return nullptr;
}

void QorLink::sweepSendQueues() {
    for (QorSession* session : sessions)
        if (session->name == "server" || session->name == "message")
            static_cast<UdpSession*>(session)->checkSendQueue();
    // The host sweeps about once a second: the one regular call in which silence can show.
    if (UdpSession* server = findServerSession())
        if (ServerSession* session = server->asServerSession())
            session->noticeSilence(kestrune::platform::tickCount());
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

QorLink* linkOf(const CKestruneModule* module) {
    if (!module || !currentLink) return nullptr;
    const auto& holders = currentLink->holders;
    return std::find(holders.begin(), holders.end(), module) != holders.end() ? currentLink
                                                                              : nullptr;
}

void QorLink::removeOtherSessions() {
    if (sessions.size() < 2) return;
    for (std::size_t n = sessions.size() - 1; n > 0; --n) {
        delete sessions.back();
        sessions.pop_back();
    }
}

ServerSession* currentServerSession() {
    UdpSession* first = currentLink ? currentLink->firstSession() : nullptr;
    return first ? first->asServerSession() : nullptr;
}
