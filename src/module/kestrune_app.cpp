#include "module/kestrune_app.h"

#include "link/qor_link.h"
#include "platform/platform.h"
#include "platform/text_channel.h"

namespace kestrune {


// The library carries no string table; this is its own wording of the socket-support failure.
const char* const kSocketSupportFailedText = "Kestrune could not start its socket support.";
const char* const kSocketStartupFailedText = "WSAStartup 失败";

namespace {

void messageBox(const char* text) {
    platform::writeText(platform::TextChannel::MessageBox, platform::TextLevel::Error, text);
}

} // namespace

int CKestruneApp::InitInstance() {
    if (!platform::startAsyncSocketSupport()) {
        messageBox(kSocketSupportFailedText);
        return 0;
    }
    // The library still starts; sends and receives will fail without further report.
    if (platform::startSockets() != 0) messageBox(kSocketStartupFailedText);
    return 1;
}

int CKestruneApp::ExitInstance() {
    // Also after a failed or skipped start-up: the cleanup's result is not looked at.
    platform::cleanupSockets();
    return 0;
}

CKestruneApp& theApp() {
    static CKestruneApp app;
    return app;
}

bool runLibraryLoad() {
    // The process-wide objects first, the registry before the application object, so that they
    // are destroyed the other way round.
    makeProcessWideState();
    CKestruneApp& app = theApp();
    if (app.InitInstance() == 0) {
        app.ExitInstance();
        return false;
    }
    return true;
}

void runLibraryUnload() { theApp().ExitInstance(); }

} // namespace kestrune
