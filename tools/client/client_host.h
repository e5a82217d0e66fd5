// The client's host object: the library's two callbacks printed as event lines.
#pragma once

#include "kestrune/kestrune.h"

namespace kestrune::client {

// final: the base's destructor is not virtual, and this type is what gets destroyed.
class ClientHost final : public CKestruneModule {
public:
    void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                        unsigned short code2) override;
    void UDP_OnLoginReply(unsigned short code) override;
};

} // namespace kestrune::client
