// Win32 asynchronous datagram sockets. WSAAsyncSelect posts each selected event as a window
// message to a message-only window of the thread that created the socket, so the notifications
// arrive from that thread's own message loop and from no other thread.
#include "platform/backend.h"
#include "platform/platform.h"
#include "platform/routes.h"
#include "platform/win32/socket_window.h"

#include <winsock2.h>
#include <mswsock.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <initializer_list>
#include <new>
#include <unordered_map>

extern "C" IMAGE_DOS_HEADER __ImageBase; // this module's own load address, DLL or program

namespace kestrune::platform {

namespace {

static_assert(sizeof(sockaddr_in) == sizeof(SocketAddress), "SocketAddress mirrors sockaddr_in");
static_assert(kEventRead == FD_READ && kEventWrite == FD_WRITE && kEventConnect == FD_CONNECT &&
                  kEventClose == FD_CLOSE,
              "the event bits are the Winsock ones");

const wchar_t kWindowClass[] = L"KestruneSocketWindow";

// Each live socket of a thread gets its own message number. A notification is delivered only
// when both its number and its socket handle name a live socket, so one still queued for a
// closed socket is dropped even when Winsock has already reused the handle.
constexpr UINT kFirstMessage = WM_APP;
constexpr UINT kLastMessage = 0xBFFF;

struct LiveSocket {
    SOCKET socket;
    AsyncSocket* owner;
};

// One per thread that has live sockets; the window goes when the thread's last socket closes,
// so that no window outlives the code of its window procedure when the library is unloaded.
struct SocketWindow {
    HWND window = nullptr;
    std::unordered_map<UINT, LiveSocket> byMessage;
};

// Every per-thread value of this back end lives in slots of the system's thread-local storage,
// none in a thread_local: on this target the compiler emulates those, and at a thread's exit
// frees its copies in an order of its own, after which a read gives a fresh copy. A socket
// owned by an object that dies late in the thread's exit must still find its window to close,
// and the system's slots last as long as the thread (or until the library is unloaded, when no
// code of it runs any more). A process has a bounded number of slots (1,088), so the three are
// taken together when first needed (the first socket or dispatch) and given back when the
// library is unloaded (releaseThreadState): a host that loads and unloads the DLL again and again
// would run out of them otherwise. TLS_OUT_OF_INDEXES: no slot (none could be taken, or they have been given
// back), and then no socket can be made.
struct ThreadSlots {
    DWORD window;
    DWORD delivered;
    DWORD nextMessageOffset;
};

std::atomic<bool> slotsTaken{false};

ThreadSlots& threadSlots() {
    static ThreadSlots slots = [] {
        const ThreadSlots taken{TlsAlloc(), TlsAlloc(), TlsAlloc()};
        slotsTaken = true;
        return taken;
    }();
    return slots;
}

DWORD windowSlot() { return threadSlots().window; }

SocketWindow* threadWindow() {
    const DWORD slot = windowSlot();
    return slot == TLS_OUT_OF_INDEXES ? nullptr : static_cast<SocketWindow*>(TlsGetValue(slot));
}

// A number of the thread held in a slot's value itself, so that it outlives the window: the
// window goes when a handler closes the thread's last socket in the middle of a dispatch, while
// the dispatch still counts deliveries, and a later window must not reuse message numbers that
// may still be queued for the closed sockets.
class ThreadNumber {
public:
    explicit ThreadNumber(DWORD slot) : slot_(slot) {}
    bool usable() const { return slot_ != TLS_OUT_OF_INDEXES; }
    UINT get() const {
        return usable() ? static_cast<UINT>(reinterpret_cast<UINT_PTR>(TlsGetValue(slot_))) : 0;
    }
    void set(UINT value) { TlsSetValue(slot_, reinterpret_cast<void*>(static_cast<UINT_PTR>(value))); }

private:
    DWORD slot_;
};

ThreadNumber delivered() { return ThreadNumber(threadSlots().delivered); }

// Kept as the distance from kFirstMessage, so that a fresh slot's 0 is the first number.
ThreadNumber nextMessageOffset() { return ThreadNumber(threadSlots().nextMessageOffset); }

HINSTANCE thisModule() { return reinterpret_cast<HINSTANCE>(&__ImageBase); }

LRESULT CALLBACK socketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message < kFirstMessage || message > kLastMessage)
        return DefWindowProcW(window, message, wParam, lParam);
    const auto* state = reinterpret_cast<SocketWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state == nullptr) return 0;
    const auto found = state->byMessage.find(message);
    if (found == state->byMessage.end() || found->second.socket != static_cast<SOCKET>(wParam))
        return 0;
    // The event in the low word, the error in the high word (WSAGETSELECTEVENT/ERROR). The
    // handler may close sockets, this one included, so nothing of the table is used after it.
    const auto bits = static_cast<unsigned long>(lParam);
    delivered().set(delivered().get() + 1);
    found->second.owner->notify(static_cast<unsigned>(bits & 0xFFFFu),
                                static_cast<int>((bits >> 16) & 0xFFFFu));
    return 0;
}

SocketWindow* windowOfThisThread() {
    if (SocketWindow* existing = threadWindow()) return existing;
    if (windowSlot() == TLS_OUT_OF_INDEXES || !delivered().usable() ||
        !nextMessageOffset().usable())
        return nullptr;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = socketWindowProc;
    windowClass.hInstance = thisModule();
    windowClass.lpszClassName = kWindowClass;
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return nullptr;
    auto* state = new (std::nothrow) SocketWindow;
    if (state == nullptr) return nullptr;
    state->window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    thisModule(), nullptr);
    if (state->window == nullptr) {
        delete state;
        return nullptr;
    }
    SetWindowLongPtrW(state->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
    TlsSetValue(windowSlot(), state);
    return state;
}

void releaseWindowIfUnused() {
    SocketWindow* state = threadWindow();
    if (state == nullptr || !state->byMessage.empty()) return;
    TlsSetValue(windowSlot(), nullptr);
    SetWindowLongPtrW(state->window, GWLP_USERDATA, 0);
    DestroyWindow(state->window);
    delete state;
}

// A free message number of this thread, or 0 when every one is taken.
UINT allocateMessage(const SocketWindow& state) {
    for (UINT tries = 0; tries <= kLastMessage - kFirstMessage; ++tries) {
        const UINT message = kFirstMessage + nextMessageOffset().get();
        nextMessageOffset().set(message == kLastMessage ? 0 : message + 1 - kFirstMessage);
        if (state.byMessage.count(message) == 0) return message;
    }
    return 0;
}

void forget(SOCKET socket) {
    SocketWindow* state = threadWindow();
    if (state == nullptr) return;
    for (auto entry = state->byMessage.begin(); entry != state->byMessage.end(); ++entry) {
        if (entry->second.socket == socket) {
            state->byMessage.erase(entry);
            break;
        }
    }
    releaseWindowIfUnused();
}

// Windows reports an ICMP port-unreachable, caused by an earlier send, as a failed receive on a
// datagram socket. Nothing here can act on it, so it is switched off where the system allows.
void stopConnectionResetReports(SOCKET socket) {
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(socket, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
             nullptr);
}

// The code of a failed system call that is not a socket call (a window, a handle's flags).
int systemError() {
    const DWORD error = GetLastError();
    return error != 0 ? static_cast<int>(error) : WSAENOBUFS;
}

// A datagram socket that no child process inherits, even one the host starts with handle
// inheritance (it could read the server's datagrams or send as the client). Systems before
// Windows 7 SP1 refuse WSA_FLAG_NO_HANDLE_INHERIT; there the handle's flag is cleared right after.
// Overlapped, as socket() makes them. INVALID_SOCKET with the error set when none can be made.
SOCKET openDatagramSocket() {
    if (route::forced(Fault::NoInheritFlagRefused) == 0) {
        const SOCKET socket = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0,
                                         WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (socket != INVALID_SOCKET) return socket;
    }
    const SOCKET socket = WSASocketW(AF_INET, SOCK_DGRAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (socket == INVALID_SOCKET) return INVALID_SOCKET;
    if (!SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)) {
        const int error = systemError();
        closesocket(socket);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return socket;
}

backend::Outcome failed(int code) {
    return {code == WSAEMSGSIZE ? backend::SocketResult::TooLong : backend::SocketResult::Failed,
            code, -1};
}

} // namespace

unsigned win32::deliveredNotifications() { return delivered().get(); }

bool win32::hasLiveSockets() { return threadWindow() != nullptr; }

void win32::unregisterSocketWindowClass() { UnregisterClassW(kWindowClass, thisModule()); }

void win32::releaseThreadState() {
    if (!slotsTaken) return; // no socket was ever made, and no slot taken
    // The host unloads the library with sockets of this thread still open (its module alive):
    // closed, and their window destroyed, so that no notification reaches a window procedure
    // whose code is gone. Their objects stay as the host left them; nothing can reach them now.
    if (SocketWindow* state = threadWindow()) {
        for (const auto& entry : state->byMessage) closesocket(entry.second.socket);
        state->byMessage.clear();
        releaseWindowIfUnused();
    }
    ThreadSlots& slots = threadSlots();
    for (DWORD* slot : {&slots.window, &slots.delivered, &slots.nextMessageOffset}) {
        if (*slot != TLS_OUT_OF_INDEXES) TlsFree(*slot);
        *slot = TLS_OUT_OF_INDEXES;
    }
}

namespace backend {

int nativeCode(SocketResult result) {
    switch (result) {
    case SocketResult::Done: return 0;
    case SocketResult::BadHandle: return WSAENOTSOCK;
    case SocketResult::BadBuffer: return WSAEFAULT;
    case SocketResult::TooLong: return WSAEMSGSIZE;
    case SocketResult::WrongFamily: return WSAEAFNOSUPPORT;
    case SocketResult::AlreadyOpen: return WSAEISCONN;
    case SocketResult::WrongType: return WSAEPROTONOSUPPORT;
    case SocketResult::BadAddress: return WSAEINVAL;
    case SocketResult::Unavailable: return WSAENETDOWN;
    case SocketResult::Failed: break;
    }
    return WSAEINVAL;
}

void recordSocketError(int code) { WSASetLastError(code); }

Outcome openSocket(AsyncSocket* owner, const SocketAddress& local, unsigned eventMask) {
    sockaddr_in bound;
    std::memcpy(&bound, &local, sizeof bound);
    const SOCKET socket = openDatagramSocket();
    if (socket == INVALID_SOCKET) return failed(WSAGetLastError());
    const auto closeAndFail = [socket](int error) {
        closesocket(socket);
        releaseWindowIfUnused();
        return failed(error);
    };
    // Non-blocking also when no event is selected; WSAAsyncSelect would refuse it afterwards.
    u_long nonBlocking = 1;
    if (ioctlsocket(socket, static_cast<long>(FIONBIO), &nonBlocking) == SOCKET_ERROR)
        return closeAndFail(WSAGetLastError());
    stopConnectionResetReports(socket);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) == SOCKET_ERROR)
        return closeAndFail(WSAGetLastError());

    SocketWindow* state = windowOfThisThread();
    if (state == nullptr) return closeAndFail(systemError());
    const UINT message = allocateMessage(*state);
    if (message == 0) return closeAndFail(WSAENOBUFS);
    const auto events = static_cast<long>(eventMask);
    if (WSAAsyncSelect(socket, state->window, message, events) == SOCKET_ERROR)
        return closeAndFail(WSAGetLastError());
    state->byMessage.emplace(message, LiveSocket{socket, owner});
    return done(static_cast<SocketHandle>(socket));
}

void closeSocket(AsyncSocket* owner, SocketHandle handle) {
    (void)owner;
    const auto socket = static_cast<SOCKET>(handle);
    forget(socket);
    closesocket(socket); // also ends the WSAAsyncSelect registration
}

Outcome sendDatagram(SocketHandle handle, const std::uint8_t* data, std::size_t length,
                     const SocketAddress& to) {
    sockaddr_in address;
    std::memcpy(&address, &to, sizeof address);
    const int sent =
        sendto(static_cast<SOCKET>(handle), reinterpret_cast<const char*>(data),
               static_cast<int>(length), 0, reinterpret_cast<const sockaddr*>(&address),
               sizeof address);
    return sent == SOCKET_ERROR ? failed(WSAGetLastError()) : done(sent);
}

Outcome receiveDatagram(SocketHandle handle, std::uint8_t* buffer, std::size_t capacity,
                        SocketAddress* from) {
    sockaddr_in address{};
    int addressLength = sizeof address;
    // A longer datagram fails with WSAEMSGSIZE; Winsock has then already discarded it.
    const int received = recvfrom(static_cast<SOCKET>(handle), reinterpret_cast<char*>(buffer),
                                  static_cast<int>(capacity), 0,
                                  reinterpret_cast<sockaddr*>(&address), &addressLength);
    if (received == SOCKET_ERROR) return failed(WSAGetLastError());
    *from = SocketAddress{};
    if (addressLength == static_cast<int>(sizeof address) && address.sin_family == AF_INET)
        std::memcpy(static_cast<void*>(from), &address, sizeof *from);
    return done(received);
}

std::uint16_t boundPort(SocketHandle handle) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(static_cast<SOCKET>(handle), reinterpret_cast<sockaddr*>(&address), &length) ==
            SOCKET_ERROR ||
        address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}

} // namespace backend

int lastSocketError() { return WSAGetLastError(); }

} // namespace kestrune::platform
