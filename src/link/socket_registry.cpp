#include "link/socket_registry.h"

#include <cstdio>
#include <memory>

#include "platform/text_channel.h"
#include "link/my_socket.h"

namespace kestrune {


std::int32_t socketHandle = -1;

bool SocketRegistry::lookup(std::int32_t handle, platform::AsyncSocket** socket) const {
    const auto found = map_.find(handle);
    if (found == map_.end()) return false;
    if (socket != nullptr) *socket = found->second;
    return true;
}

SocketRegistry& socketRegistry() {
    // Made on first use, so it exists before anything can register a socket.
    static SocketRegistry registry;
    return registry;
}

std::int32_t createSocket(SocketListener* listener) {
    // Held until the registry has taken it: if memory runs out on the way, the socket closes
    // instead of staying open, polled, with a listener that is about to be freed.
    std::unique_ptr<CMySocket> socket(new CMySocket(listener));
    if (!socket->create(0, platform::kSocketTypeDatagram, kClientSocketEvents, nullptr)) {
        char text[32];
        std::snprintf(text, sizeof text, "nCode: %d", socket->lastError());
        platform::writeText(platform::TextChannel::MessageBox, platform::TextLevel::Error, text);
    }
    const std::int32_t handle = socket->handle();
    // Registered even after a failure (under -1 then). An object already registered under the
    // same handle can only be an earlier failed one, which holds no socket and which nothing
    // else refers to: deleted here rather than left unreachable, once the new one has its place.
    platform::AsyncSocket* previous = nullptr;
    const bool replaces = socketRegistry().lookup(handle, &previous);
    socketRegistry().set(handle, socket.get());
    CMySocket* const registered = socket.release();
    if (replaces && previous != registered) delete previous;
    return handle;
}

void releaseSocket(std::int32_t handle) {
    if (handle < 0) return;
    platform::AsyncSocket* socket = nullptr;
    if (!socketRegistry().lookup(handle, &socket)) return;
    socketRegistry().remove(handle);
    delete socket; // closes its socket
}

void releaseAllSockets() {
    socketRegistry().forEach([](std::int32_t, platform::AsyncSocket* socket) { delete socket; });
    socketRegistry().removeAll();
}

} // namespace kestrune
