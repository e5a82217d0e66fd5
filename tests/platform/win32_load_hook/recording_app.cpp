// Stands in for the library's start-up and shutdown in a test DLL built around the real DllMain.
// The calls are counted in environment variables of the process, which outlive the DLL; the
// test program decides through one of them whether the start-up fails.
#include "platform/load_hooks.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

void bump(const char* name) {
    char text[16] = "0";
    GetEnvironmentVariableA(name, text, sizeof text);
    std::snprintf(text, sizeof text, "%d", std::atoi(text) + 1);
    SetEnvironmentVariableA(name, text);
}

} // namespace

namespace kestrune {

bool runLibraryLoad() {
    bump("KESTRUNE_TEST_LOADS");
    char refuse[4] = "";
    GetEnvironmentVariableA("KESTRUNE_TEST_REFUSE_LOAD", refuse, sizeof refuse);
    return refuse[0] != '1';
}

void runLibraryUnload() { bump("KESTRUNE_TEST_UNLOADS"); }

} // namespace kestrune
