// How a socket object reports the events of its socket to whoever owns it: CMySocket calls it,
// the link's SessionSocket (link/session_socket.h) implements it.
#pragma once

namespace kestrune {

class SocketListener {
public:
    virtual bool onSocketRead() = 0;
    virtual void onSocketConnect(bool succeeded) { (void)succeeded; }
    virtual void onSocketWrite() {}
    virtual void onSocketClose() {}

protected:
    ~SocketListener() = default;
};

} // namespace kestrune
