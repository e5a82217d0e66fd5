// Where a session hands the datagrams it sends: its owner, who holds the socket (the library's
// link), or whatever else drives the session (the load tool, the fuzzers, the simulator, tests).
// Declared here, where it is called; the session itself never touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrune {

class DatagramOutput {
public:
    // One datagram to the session's peer; bytes are valid only during the call. True when it
    // went out: only then is it counted as sent.
    virtual bool transmit(const std::uint8_t* bytes, std::size_t length) = 0;

protected:
    ~DatagramOutput() = default;
};

} // namespace kestrune
