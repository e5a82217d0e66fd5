// What the platform's load hook (posix/load_hooks.cpp, win32/dllmain.cpp) runs when the library
// is loaded and unloaded. Declared here, where it is called; defined by the application object
// above this layer (module/kestrune_app.cpp).
#pragma once

namespace kestrune {

// Start-up, and on failure the shutdown. False when the load is refused.
bool runLibraryLoad();
void runLibraryUnload();

} // namespace kestrune
