// The process-wide socket handle and the registry that owns the socket objects by handle.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "link/socket_listener.h"
#include "platform/platform.h"

namespace kestrune {

class CMySocket;

// The handle of the socket made last by a server session; -1 until then, never reset.
extern std::int32_t socketHandle;

// The FD_READ | FD_CONNECT | FD_CLOSE mask of the client socket.
constexpr unsigned kClientSocketEvents = kestrune::platform::kEventRead |
                                         kestrune::platform::kEventConnect |
                                         kestrune::platform::kEventClose;

class SocketRegistry {
public:
    // Sets or replaces the entry of a handle.
    void set(std::int32_t handle, kestrune::platform::AsyncSocket* socket) { map_[handle] = socket; }
    bool lookup(std::int32_t handle, kestrune::platform::AsyncSocket** socket) const;
    void remove(std::int32_t handle) { map_.erase(handle); }
    template <typename Visit> void forEach(Visit visit) const {
        for (const auto& entry : map_) visit(entry.first, entry.second);
    }
    void removeAll() { map_.clear(); }
    std::size_t size() const { return map_.size(); }

private:
    std::unordered_map<std::int32_t, kestrune::platform::AsyncSocket*> map_;
};

SocketRegistry& socketRegistry();

std::int32_t createSocket(SocketListener* listener);
void releaseSocket(std::int32_t handle);
void releaseAllSockets();

} // namespace kestrune
