#include "client/client_host.h"

#include <iostream>

#include "client/client_events.h"

namespace kestrune::client {

// std::cout and std::endl, like the library's own lines, so that both keep their order on a pipe.
void ClientHost::UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                                unsigned short code2) {
    std::cout << dataLine(data, length, code1, code2) << std::endl;
}

void ClientHost::UDP_OnLoginReply(unsigned short code) {
    std::cout << loginReplyLine(code) << std::endl;
}

} // namespace kestrune::client
