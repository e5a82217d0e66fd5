// The client's socket as its session sees it: the receive step (the platform's notification, the
// receive into a stack buffer, the sender and size checks, then the session's input) and the send
// step (the session's output, sent to its peer). The only place where the session's datagrams
// meet the platform's socket calls; the session itself does no I/O.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/socket_listener.h"
#include "transport/datagram_output.h"

namespace kestrune {

class UdpSession;

// What the receive step reports to the link that runs it. Around the handling of each received
// packet: inside it the host may destroy its last module from a callback; the link then waits
// for the end to go, and may take the session and this socket with it in onReceiveEnd, after
// which the receive step touches nothing of them.
class ReceiveReports {
public:
    // A receive failed (a datagram longer than the buffer among the causes).
    virtual void onReceiveFailed() = 0;
    virtual void onReceiveStart() = 0;
    virtual void onReceiveEnd() = 0;

protected:
    ~ReceiveReports() = default;
};

class SessionSocket : public SocketListener, public DatagramOutput {
public:
    explicit SessionSocket(ReceiveReports* reports) : reports_(reports) {}

    // The session whose datagrams cross the socket; null: received datagrams are dropped after
    // the size check.
    void attach(UdpSession* session) { session_ = session; }

    // The receive step, on the platform's notification.
    bool onSocketRead() override;
    // The send step: one datagram of the session's to its peer.
    bool transmit(const std::uint8_t* bytes, std::size_t length) override;

private:
    ReceiveReports* const reports_;
    UdpSession* session_ = nullptr;
};

} // namespace kestrune
