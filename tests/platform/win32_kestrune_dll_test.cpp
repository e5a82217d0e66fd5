// The real Kestrune.dll in a host process: its entry point runs the library's start-up on load
// and its shutdown on unload, it exports the dispatch call, and its Winsock use is its own. A
// host that loads and unloads it again and again, as a plug-in host does, gets back what each
// load took.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <vector>

namespace {

using Dispatch = int (*)(int);

bool hostSocketWorks() {
    const SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
    if (probe == INVALID_SOCKET) return false;
    closesocket(probe);
    return true;
}

TEST(Win32KestruneDll, LoadsRunsAndUnloadsInAHostProcess) {
    HMODULE library = LoadLibraryW(L"Kestrune.dll");
    ASSERT_NE(library, nullptr) << "error " << GetLastError();

    void* const found = reinterpret_cast<void*>(GetProcAddress(library, "kestrune_dispatch"));
    const auto dispatch = reinterpret_cast<Dispatch>(found);
    ASSERT_NE(dispatch, nullptr);
    EXPECT_EQ(dispatch(0), 0);
    EXPECT_EQ(dispatch(-1), 0); // no socket on this thread: returns at once

    EXPECT_TRUE(FreeLibrary(library));
    // One cleanup for its one start-up: a second (or one for a failed start-up) would have
    // ended this program's own Winsock use.
    EXPECT_TRUE(hostSocketWorks());

    // Loaded a second time, at whatever address: its start-up runs again.
    library = LoadLibraryW(L"Kestrune.dll");
    ASSERT_NE(library, nullptr) << "error " << GetLastError();
    EXPECT_TRUE(FreeLibrary(library));
}

// ---- loaded again and again ------------------------------------------------------------------

// The DLL loaded by name with the C calls these tests make, looked up as a host in another
// language binds them; unloaded when it goes unless unload() ran.
class LoadedKestrune {
public:
    LoadedKestrune() : library_(LoadLibraryW(L"Kestrune.dll")) {
        create = reinterpret_cast<Create>(find("kestrune_module_create"));
        destroy = reinterpret_cast<Destroy>(find("kestrune_module_destroy"));
        login = reinterpret_cast<Login>(find("kestrune_login"));
    }
    ~LoadedKestrune() { unload(); }
    LoadedKestrune(const LoadedKestrune&) = delete;
    LoadedKestrune& operator=(const LoadedKestrune&) = delete;

    bool ok() const { return create != nullptr && destroy != nullptr && login != nullptr; }
    bool unload() {
        HMODULE library = library_;
        library_ = nullptr;
        return library != nullptr && FreeLibrary(library) != 0;
    }

    using Create = void* (*)(void*, void*, void*);
    using Destroy = std::int32_t (*)(void*);
    using Login = std::int32_t (*)(void*, const char*, std::uint16_t, std::uint32_t,
                                   const std::uint8_t*);
    Create create = nullptr;
    Destroy destroy = nullptr;
    Login login = nullptr;

private:
    void* find(const char* name) const {
        return library_ ? reinterpret_cast<void*>(GetProcAddress(library_, name)) : nullptr;
    }
    HMODULE library_;
};

// A plain Winsock socket of the host on 127.0.0.1, whose receives give up after two seconds.
class HostPeer {
public:
    HostPeer() : socket_(socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof local;
        const DWORD timeoutMs = 2000;
        if (socket_ == INVALID_SOCKET ||
            bind(socket_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                       sizeof timeoutMs) != 0)
            return;
        port_ = ntohs(local.sin_port);
    }
    ~HostPeer() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
    }
    HostPeer(const HostPeer&) = delete;
    HostPeer& operator=(const HostPeer&) = delete;

    bool ok() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    // Whether a datagram came within the time-out; its sender in *from.
    bool receive(sockaddr_in* from) {
        char buffer[2048];
        int length = sizeof *from;
        return recvfrom(socket_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(from),
                        &length) > 0;
    }
    bool sendTo(const sockaddr_in& to) {
        const char datagram[] = "late";
        return sendto(socket_, datagram, sizeof datagram, 0,
                      reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0;
    }

private:
    SOCKET socket_;
    std::uint16_t port_ = 0;
};

const std::uint8_t kKey[8] = {1, 2, 3, 4, 5, 6, 7, 8};

// Logs a module of the loaded DLL in to the peer: whether its socket was made and sent the
// login there, the socket's address in *from.
bool logsIn(LoadedKestrune& kestrune, void* module, HostPeer& peer, sockaddr_in* from) {
    return kestrune.login(module, "127.0.0.1", peer.port(), 42, kKey) == 0 && peer.receive(from);
}

// The slots of the system's thread-local storage still free in this process: takes every one,
// then gives them all back.
int freeThreadSlots() {
    std::vector<DWORD> taken;
    for (DWORD slot = TlsAlloc(); slot != TLS_OUT_OF_INDEXES; slot = TlsAlloc())
        taken.push_back(slot);
    for (const DWORD slot : taken) TlsFree(slot);
    return static_cast<int>(taken.size());
}

// A process has 1,088 slots in all (in Windows and in Wine alike), and every load whose module
// makes a socket takes the back end's three. 400 loads would need more than every slot the
// process has if even one of the three stayed taken after each unload (about 1.5 s under Wine).
TEST(Win32KestruneDll, UnloadGivesBackTheThreadSlotsOfItsSockets) {
    constexpr int kLoads = 400;
    const auto loadMakeSocketAndUnload = [] {
        LoadedKestrune kestrune;
        if (!kestrune.ok()) return false;
        void* const module = kestrune.create(nullptr, nullptr, nullptr);
        if (module == nullptr) return false;
        kestrune.destroy(module);
        return kestrune.unload();
    };
    // The first load also takes what the host process keeps for good (its window station).
    ASSERT_TRUE(loadMakeSocketAndUnload());
    const int freeBefore = freeThreadSlots();
    for (int load = 0; load < kLoads; ++load)
        ASSERT_TRUE(loadMakeSocketAndUnload()) << "load " << load;
    const int freeAfter = freeThreadSlots();
    // The threads library that the toolchain links into the DLL takes one slot of its own on
    // each load and never gives it back; none of the back end's may stay taken.
    EXPECT_LE(freeBefore - freeAfter, kLoads) << freeBefore << " free before, " << freeAfter
                                               << " after";

    // A module still gets a working socket, and the host still gets slots of its own.
    HostPeer peer;
    ASSERT_TRUE(peer.ok());
    {
        LoadedKestrune kestrune;
        ASSERT_TRUE(kestrune.ok());
        void* const module = kestrune.create(nullptr, nullptr, nullptr);
        ASSERT_NE(module, nullptr);
        sockaddr_in from{};
        EXPECT_TRUE(logsIn(kestrune, module, peer, &from));
        EXPECT_EQ(kestrune.destroy(module), 0);
        EXPECT_TRUE(kestrune.unload());
    }
    const DWORD slot = TlsAlloc();
    EXPECT_NE(slot, TLS_OUT_OF_INDEXES);
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
}

// Runs this thread's waiting messages, as the host's loop would after the unload.
void runWaitingMessages() {
    for (int round = 0; round < 20; ++round) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
}

// A host in error: it unloads the DLL while its module is alive. The socket of that module must
// not outlive the library's code, or the next datagram to it would have this thread's message
// loop call a window procedure that is gone; and the library must load and work again.
TEST(Win32KestruneDll, UnloadWithAModuleStillAliveClosesItsSocket) {
    HostPeer peer;
    ASSERT_TRUE(peer.ok());
    sockaddr_in left{};
    {
        LoadedKestrune kestrune;
        ASSERT_TRUE(kestrune.ok());
        void* const module = kestrune.create(nullptr, nullptr, nullptr);
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(logsIn(kestrune, module, peer, &left));
        ASSERT_TRUE(kestrune.unload()); // the module is never destroyed
    }
    // Its port is free again: the socket was closed, and nothing will notify its window.
    const SOCKET probe = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_NE(probe, INVALID_SOCKET);
    const bool portFree = bind(probe, reinterpret_cast<const sockaddr*>(&left), sizeof left) == 0;
    closesocket(probe);
    EXPECT_TRUE(portFree) << "port " << ntohs(left.sin_port) << ": error " << WSAGetLastError();
    EXPECT_TRUE(peer.sendTo(left));
    runWaitingMessages();

    LoadedKestrune kestrune;
    ASSERT_TRUE(kestrune.ok());
    void* const module = kestrune.create(nullptr, nullptr, nullptr);
    ASSERT_NE(module, nullptr);
    sockaddr_in from{};
    EXPECT_TRUE(logsIn(kestrune, module, peer, &from));
    EXPECT_TRUE(peer.sendTo(from));
    runWaitingMessages(); // reaches the new module's window
    EXPECT_EQ(kestrune.destroy(module), 0);
}

} // namespace
