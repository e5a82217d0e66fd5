// Kestrune: one reliable, partly encrypted datagram channel from a game client to its server.
//
// Derive from CKestruneModule, implement the two callbacks, and drive everything from the thread
// that constructed the module and runs its message loop (see kestrune/message_loop.h on POSIX).
// This header includes no system header.
//
// Threads. A process has one live module at a time (its socket, the key schedule and the
// library's other process-wide state serve one). Any thread may construct a module, and two
// threads may construct and destroy modules at the same time: one of them gets the live module,
// every other module constructed while it lives stays idle (its methods do nothing, UDP_NetCut
// returns false, the functions of kestrune/observe.h refuse it) and writes the line "Kestrune: another module is alive in this process; this one
// stays idle" to standard error; once the live module and its copies are gone, the next module
// constructed is live. Destroying a module, live or idle, never touches another thread's module.
// Use each module, and destroy it, on the thread that constructed it: a copy made or assigned on
// another thread than the live module's stays idle (with the same line). Calling the methods of a
// module, or destroying it, from another thread than its own is not supported.
#ifndef KESTRUNE_H
#define KESTRUNE_H

#include "kestrune/export.h"

class QorLink;

// The destructor is deliberately not virtual (the host destroys its object through its own type),
// which compilers may point out for a class with virtual functions. It cannot become virtual: the
// class's layout and its two virtual slots are what hosts are built against. A host built with
// -Wnon-virtual-dtor (and -Werror) gets that warning on its own derived class too; to silence it
// for that class, put this line just before it:
//     #pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
// (GCC and clang both read it; clang alone is also content when the class is `final`).
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#endif

class KESTRUNE_API CKestruneModule {
public:
    CKestruneModule();
    // A copy refers to the same link as the original; the link lives until the last module that
    // refers to it is destroyed. Callbacks always go to the module that created the link. A copy
    // made on another thread than the link's stays idle (see Threads above).
    CKestruneModule(const CKestruneModule& other);
    // Not virtual: destroy the object through the host's own derived type. Allowed inside either
    // callback: no callback follows, the packet being handled is still acknowledged, and the
    // socket is closed when the library has finished with that packet, before the host's message
    // loop goes on. A module made inside that same callback stays idle, like any second module.
    ~CKestruneModule();
    CKestruneModule& operator=(const CKestruneModule& other);

    // Starts a session with the server at host (IPv4 text as inet_addr reads it, no name lookup;
    // refused unless unicast) and port (low 16 bits used). key points to exactly 8 bytes; it
    // goes to the server in the login packet and encrypts every later data body. Both strings
    // are read only during the call.
    void UDP_Login(char* host, unsigned int port, unsigned int userId, char* key);
    // Sends one logout packet and forgets everything still waiting for acknowledgement.
    void UDP_Logout();
    // Retransmits what has waited 10 seconds or more; call it periodically (about once a second).
    void UDP_CheckSendQueue();
    void UDP_SendKeepActive();
    // Sends length bytes (at most 994) tagged with two codes; they are copied during the call.
    void UDP_SendDataToServer(unsigned char* data, unsigned short length, unsigned short code1,
                              unsigned short code2);
    // True when nothing has been heard from the server for more than 600000 ms.
    bool UDP_NetCut();

    // Data from the server. data points into the received datagram and is valid only until the
    // callback returns; it is null (and length 0) when the packet's block was cut short.
    virtual void UDP_OnRecvData(unsigned char* data, unsigned short length, unsigned short code1,
                                unsigned short code2) = 0;
    // The server's reply code to a login (0 to 255).
    virtual void UDP_OnLoginReply(unsigned short code) = 0;

private:
    QorLink* link;
};

#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The members take char* and unsigned char* for the sake of hosts already built against them,
// but the library only reads what they point to. These inline forms take const pointers, so that
// a string literal or a const buffer needs no cast (and gives no -Wwrite-strings warning); they
// call the members above and add nothing to what the library exports.
inline void kestrune_cxx_login(CKestruneModule& module, const char* host, unsigned int port,
                               unsigned int userId, const char* key) {
    module.UDP_Login(const_cast<char*>(host), port, userId, const_cast<char*>(key));
}
inline void kestrune_cxx_login(CKestruneModule& module, const char* host, unsigned int port,
                               unsigned int userId, const unsigned char* key) {
    kestrune_cxx_login(module, host, port, userId, reinterpret_cast<const char*>(key));
}
inline void kestrune_cxx_send_data(CKestruneModule& module, const unsigned char* data,
                                   unsigned short length, unsigned short code1,
                                   unsigned short code2) {
    module.UDP_SendDataToServer(const_cast<unsigned char*>(data), length, code1, code2);
}
inline void kestrune_cxx_send_data(CKestruneModule& module, const char* data,
                                   unsigned short length, unsigned short code1,
                                   unsigned short code2) {
    kestrune_cxx_send_data(module, reinterpret_cast<const unsigned char*>(data), length, code1,
                           code2);
}

#endif
