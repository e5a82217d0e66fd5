#include "client/client_host.h"

#include <iostream>
#include <utility>

#include "client/client_events.h"

namespace kestrune::client {

ClientHost::ClientHost(bool dataAsText, std::string server)
    : dataAsText_(dataAsText), server_(std::move(server)) {
    kestrune::setEventCallback(*this, &ClientHost::onEvent, this);
}

// std::cout and std::endl, like the library's own lines, so that both keep their order on a pipe.
void ClientHost::UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                                unsigned short code2) {
    ++dataBlocks;
    std::cout << dataLine(data, length, code1, code2, dataAsText_) << std::endl;
}

void ClientHost::UDP_OnLoginReply(unsigned short code) {
    loginAnswered = loginEnded = true;
    std::cout << loginReplyLine(code) << std::endl;
}

void ClientHost::onEvent(void* self, const kestrune_event* event) {
    auto* host = static_cast<ClientHost*>(self);
    ++host->events;
    if (event->kind == KESTRUNE_EVENT_LOGIN_TIMEOUT || event->kind == KESTRUNE_EVENT_LOGIN_REFUSED)
        host->loginEnded = true;
    if (event->kind == KESTRUNE_EVENT_PACKET_GIVEN_UP) host->givenUp = true;
    const std::string line = eventLine(*event);
    if (!line.empty()) std::cout << line << std::endl;
    if (event->kind == KESTRUNE_EVENT_LOGIN_TIMEOUT) host->tellNoAnswer();
}

void ClientHost::tellNoAnswer() {
    // Only while nothing answered the login: a wait that times out after the reply says nothing.
    if (noAnswerTold_ || loginAnswered) return;
    noAnswerTold_ = true;
    std::cerr << "error: no answer from " << server_ << " (is the server running?)" << std::endl;
}

} // namespace kestrune::client
