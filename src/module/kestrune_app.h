// The library's application object: starts the socket support when the library is loaded and
// cleans it up when it is unloaded.
#pragma once

#include "platform/load_hooks.h" // runLibraryLoad and runLibraryUnload, defined here

namespace kestrune {

class CKestruneApp {
public:
    CKestruneApp() = default;
    virtual ~CKestruneApp() = default;

    // 1 when start-up succeeded; 0 refuses the load.
    virtual int InitInstance();
    virtual int ExitInstance();
};

CKestruneApp& theApp();

// The text shown when the asynchronous-socket support cannot start.
extern const char* const kSocketSupportFailedText;
// Shown when the sockets interface cannot start (UTF-8 here; the message box shows it as is).
extern const char* const kSocketStartupFailedText;

} // namespace kestrune
