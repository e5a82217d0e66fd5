// The client's datagram socket: passes the platform's notifications to its session.
#pragma once

#include "link/socket_listener.h"
#include "platform/platform.h"

namespace kestrune {

class CMySocket : public kestrune::platform::AsyncSocket {
public:
    explicit CMySocket(SocketListener* socketListener) : listener(socketListener) {}
    ~CMySocket() override = default;

    SocketListener* const listener;

protected:
    void onReceive(int errorCode) override;
    void onSend(int errorCode) override;
    void onConnect(int errorCode) override;
    void onClose(int errorCode) override;
};

} // namespace kestrune
