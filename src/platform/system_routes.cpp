// The released library's routes (platform/routes.h): every call goes to the back end.
#include "platform/routes.h"

namespace kestrune::platform::route {

// Hands each socket and random-bytes request on with its arguments unchanged and returns the back
// end's result as it came, keeping no state; the two test points are inert, so a caller asking for
// a forced fault gets 0, meaning none.
int forced(Fault) { return 0; }
void countCleanup() {}
bool randomBytes(void* buffer, std::size_t size) { return backend::systemRandomBytes(buffer, size); }

// The backend:: qualifier is needed: a bare openSocket here would name this function again and
// recurse.
backend::Outcome openSocket(AsyncSocket* owner, const SocketAddress& local, unsigned eventMask) {
    return backend::openSocket(owner, local, eventMask);
}

void closeSocket(AsyncSocket* owner, SocketHandle handle) { backend::closeSocket(owner, handle); }

backend::Outcome sendDatagram(SocketHandle handle, const std::uint8_t* data, std::size_t length,
                              const SocketAddress& to) {
    return backend::sendDatagram(handle, data, length, to);
}

backend::Outcome receiveDatagram(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                                 SocketAddress* from) {
    return backend::receiveDatagram(handle, buffer, capacity, from);
}

std::uint16_t boundPort(SocketHandle handle) { return backend::boundPort(handle); }

} // namespace kestrune::platform::route
