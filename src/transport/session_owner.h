// What a session reports up to the link that owns it. Declared here, where it is called; QorLink
// implements it, and tests implement it with a recorder.
#pragma once

#include <cstdint>

namespace kestrune {

class SessionOwner {
public:
    // A login reply accepted from the server; code is its first body byte (0 when empty).
    virtual void onLoginReply(std::uint16_t code) = 0;
    // A data block accepted from the server: a position inside the received datagram, valid
    // only during the call; null with length 0 when the block was cut short.
    virtual void deliverData(unsigned char* data, std::uint16_t length, std::uint16_t code1,
                             std::uint16_t code2) = 0;
    // A queued packet was given up after its resends: its number and command.
    virtual void onPacketGivenUp(std::uint16_t seq, std::uint16_t command) = 0;
    // Nothing accepted from the server for more than the silence limit (spanMs so far): told
    // once per silence, by the call that notices it. onHeard ends it, with its whole length.
    virtual void onSilent(std::uint32_t spanMs) = 0;
    virtual void onHeard(std::uint32_t silenceMs) = 0;

protected:
    ~SessionOwner() = default;
};

} // namespace kestrune
