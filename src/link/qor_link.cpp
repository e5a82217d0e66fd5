#include "link/qor_link.h"

#include <cstdlib>
#include <iostream>
#include <memory>

#include "cipher/payload_cipher.h"
#include "kestrune/kestrune.h"
#include "platform/platform.h"
#include "socket/socket_registry.h"
#include "transport/server_session.h"

QorLink* currentLink = nullptr;

QorLink::QorLink(CKestruneModule* owner) : module(nullptr) {
    currentLink = this;
    std::srand(static_cast<unsigned>(kestrune::platform::calendarSeconds()));
    initCipher(0);
    try {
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
        std::cerr << "login not sent: no key was given" << std::endl;
        session->endRefusedLogin(nullptr, loginUserId);
        return;
    }
    kestrune::platform::SocketAddress address;
    address.family = kestrune::platform::kFamilyIpv4;
    address.setPort(static_cast<std::uint16_t>(port));
    // The login carries the key in clear: it must go to one server, never to everyone on the
    // network or to a multicast group, least of all because the host text was not an address.
    if (!kestrune::platform::parseIpv4(host, address.address) ||
        !kestrune::platform::isUnicastIpv4(address.address)) {
        std::cerr << "login not sent: the server address is not an IPv4 unicast address"
                  << std::endl;
        session->endRefusedLogin(key, loginUserId);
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
