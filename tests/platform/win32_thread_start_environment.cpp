// Wine (8.0) can crash a process that ends while one of its threads is still starting: that
// thread takes the termination signal before its own set-up is done, and the process dies of
// SIGSEGV after main has returned (docs/windows.md has the evidence). GoogleTest on Windows
// starts such a thread late: the first of its thread-locals that a thread touches (a
// SCOPED_TRACE, a reported failure) starts a watcher thread that waits for that thread's end. A
// test that opens a SCOPED_TRACE on the main thread and ends at once could thus end the process
// while the watcher is still starting. So the main thread's watcher is started before the first
// test, and the run goes on once that thread runs.
#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

namespace {

// Set by every thread of the program that has finished starting: a thread runs the program's
// TLS callbacks with DLL_THREAD_ATTACH after its set-up and before its own code.
HANDLE threadStarted = CreateEventW(nullptr, FALSE, FALSE, nullptr);

void NTAPI noteThreadStart(PVOID, DWORD reason, PVOID) {
    if (reason == DLL_THREAD_ATTACH && threadStarted != nullptr) SetEvent(threadStarted);
}

// The threads of this process that Windows knows, those still starting included.
int threadsOfThisProcess() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

class MainThreadWatcherStarted : public ::testing::Environment {
public:
    void SetUp() override {
        if (threadStarted == nullptr) return;
        ResetEvent(threadStarted);
        const int before = threadsOfThisProcess();
        { SCOPED_TRACE("starts GoogleTest's watcher of the main thread"); }
        if (before < 0 || threadsOfThisProcess() <= before) return; // already running
        // A guard only: a thread starts in well under a second even on a loaded machine.
        WaitForSingleObject(threadStarted, 10000);
    }
};

[[maybe_unused]] ::testing::Environment* const mainThreadWatcher =
    ::testing::AddGlobalTestEnvironment(new MainThreadWatcherStarted);

// The linker gathers the .CRT$XL* entries, in the order of their names, into the program's list
// of TLS callbacks.
__attribute__((used, section(".CRT$XLK"))) PIMAGE_TLS_CALLBACK noteThreadStartCallback =
    noteThreadStart;

} // namespace
