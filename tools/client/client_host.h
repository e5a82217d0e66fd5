// The client's host object: the library's callbacks and events printed as event lines, and what
// the waits and the exit status need to know of them.
#pragma once

#include <cstdint>
#include <string>

#include "kestrune/kestrune.h"
#include "kestrune/observe.h"

namespace kestrune::client {

// final: the base's destructor is not virtual, and this type is what gets destroyed.
class ClientHost final : public CKestruneModule {
public:
    // server: "HOST:PORT", as the user wrote it, for the line that tells no answer came.
    explicit ClientHost(bool dataAsText = false, std::string server = std::string());

    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override;
    void UDP_OnLoginReply(unsigned short code) override;

    // A login is about to be sent: what is known of the last one starts again.
    void loginStarting() { loginAnswered = loginEnded = noAnswerTold_ = false; }
    // A login that got no answer: a line on standard error says where none came from, once
    // a login (beside its login-timeout or wait-timeout event).
    void tellNoAnswer();

    std::uint64_t dataBlocks = 0;
    std::uint64_t events = 0;
    bool loginAnswered = false; // the last login got its reply
    bool loginEnded = false;    // the last login got its reply or was given up
    bool givenUp = false;       // a packet other than a login was given up

private:
    static void onEvent(void* self, const kestrune_event* event);

    bool dataAsText_;
    std::string server_;
    bool noAnswerTold_ = false;
};

} // namespace kestrune::client
