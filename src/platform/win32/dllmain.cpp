// The library's load hook on Windows: the application object's start-up when Kestrune.dll is
// attached to a process, its shutdown when the DLL is detached. The runtime has constructed the
// process-wide objects before the attach and destroys them after the detach.
#include "platform/load_hooks.h"
#include "platform/win32/socket_window.h"

#include <windows.h>

namespace {
// Whether the start-up succeeded and its shutdown is still due. Windows also sends a detach
// right after a refused attach, when the start-up has already run the shutdown itself.
bool started = false;
} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        started = kestrune::runLibraryLoad();
        return started ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
        if (started) {
            started = false;
            kestrune::runLibraryUnload();
        }
        // An unload gives back the threads' slots, which a host that loads the library again and
        // again would run out of. At the end of the process (reserved set) the other threads are
        // gone and the system takes everything back with the process: nothing to give back.
        if (reserved == nullptr) kestrune::platform::win32::releaseThreadState();
        kestrune::platform::win32::unregisterSocketWindowClass();
        return TRUE;
    default: // threads that start or end run nothing of the library
        return TRUE;
    }
}
