#include "link/qor_link.h"

#include <cstdlib>

#include "cipher/payload_cipher.h"
#include "kestrune/kestrune.h"
#include "platform/platform.h"
#include "platform/text_channel.h"
#include "socket/socket_registry.h"

QorLink* currentLink = nullptr;

namespace {

void writeErrorLine(const char* text) {
    kestrune::platform::writeText(kestrune::platform::TextChannel::ErrorLine,
                                  kestrune::platform::TextLevel::Error, text);
}

} // namespace

QorLink::QorLink(CKestruneModule* owner) : module(nullptr) {
    currentLink = this;
    std::srand(static_cast<unsigned>(kestrune::platform::calendarSeconds()));
    initCipher(0);
    try {
        session_.reset(new ServerSession(this)); // it creates and registers the socket
    } catch (...) {
        // Out of memory: no destructor runs for a constructor that throws, so what was set up
        // goes here, or currentLink would name freed memory and every later module stay idle.
        releaseEverything();
        throw;
    }
    module = owner;
}

QorLink::~QorLink() { releaseEverything(); }

void QorLink::releaseEverything() {
    freeCipher();
    // Deleting the server session releases its socket; whatever else is registered (a socket
    // whose creation failed, kept under -1) goes with the registry.
    session_.reset();
    releaseAllSockets();
    if (currentLink == this) currentLink = nullptr;
}

void QorLink::login(const char* host, unsigned int port, unsigned int loginUserId, const char* key) {
    ServerSession* session = currentServerSession();
    if (!session) return;
    if (!key) {
        writeErrorLine("login not sent: no key was given");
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
        writeErrorLine("login not sent: the server address is not an IPv4 unicast address");
        session->endRefusedLogin(key, loginUserId);
        return;
    }
    session->peerAddress = address;
    session->sendLogin(key, loginUserId);
}

void QorLink::logout() {
    ServerSession* session = currentServerSession();
    if (!session) return;
    // Sent once: the queue is emptied right after, the logout packet with it. The link holds no
    // session but its server session, so there are no others to remove.
    session->sendLogout();
    session->clearSendQueue();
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

void QorLink::onLoginReply(std::uint16_t code) {
    if (module) module->UDP_OnLoginReply(code);
}

void QorLink::sendKeepAlive() {
    if (ServerSession* session = currentServerSession()) session->sendKeepAlive();
}

bool QorLink::netCut() {
    ServerSession* session = currentServerSession();
    return session != nullptr && session->serverSilent();
}

void QorLink::onNetError(std::uint16_t value) { (void)value; }

void QorLink::removeSession(const char* sessionName, std::uint32_t sessionUserId) {
    if (!sessionName || !session_) return;
    if (session_->userId == sessionUserId && session_->name == sessionName) session_.reset();
}

void QorLink::onReceiveEnd() {
    if (--receiveDepth == 0 && destroyWhenIdle) delete this;
}

UdpSession* QorLink::findServerSession() {
    return session_ && session_->name == "server" ? session_.get() : nullptr;
}

void QorLink::sweepSendQueues() {
    // The sessions named "server" or "message"; this link's one session is named "server".
    if (session_ && (session_->name == "server" || session_->name == "message"))
        session_->checkSendQueue();
}

void makeProcessWideState() { socketRegistry(); }

ServerSession* currentServerSession() { return currentLink ? currentLink->firstSession() : nullptr; }
