// The real Kestrune.dll in a host process: its entry point runs the library's start-up on load
// and its shutdown on unload, it exports the dispatch call, and its Winsock use is its own.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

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

} // namespace
