#include "link/my_socket.h"

namespace kestrune {

// The listener's results are not looked at, and only the connect event's outcome is passed on.

void CMySocket::onReceive(int errorCode) {
    (void)errorCode;
    listener->onSocketRead();
}

void CMySocket::onSend(int errorCode) {
    (void)errorCode;
    listener->onSocketWrite();
}

void CMySocket::onConnect(int errorCode) { listener->onSocketConnect(errorCode == 0); }

void CMySocket::onClose(int errorCode) {
    (void)errorCode;
    listener->onSocketClose();
}

} // namespace kestrune
