// How a socket object reports the events of its socket to whoever owns it: CMySocket calls it,
// the sessions (transport/session.h) implement it.
#pragma once

class SocketListener {
public:
    virtual bool onSocketRead() = 0;
    virtual void onSocketConnect(bool succeeded) { (void)succeeded; }
    virtual void onSocketWrite() {}
    virtual void onSocketClose() {}

protected:
    ~SocketListener() = default; // sessions are deleted through QorSession
};
