// What the Win32 back end's files share about the hidden window that receives socket events.
#pragma once

namespace kestrune::platform::win32 {

// Socket notifications handed to their sockets on the calling thread so far; wraps around.
unsigned deliveredNotifications();

// Whether the calling thread has a socket that can still be notified.
bool hasLiveSockets();

// Removes the window class of the socket windows, so that a later load of the library at another
// address does not find a class whose window procedure is gone. Fails harmlessly while windows of
// the class still exist.
void unregisterSocketWindowClass();

// What the back end holds for threads, given back when the library is unloaded (FreeLibrary, not
// the end of the process): the sockets and the window that the calling thread still has, if the
// host unloads the library before destroying its module, then the thread-local storage slots.
// Call it after the library's shutdown, which may still close sockets through the slots, and
// before the window class is removed. Nothing is left to give back after a refused load (no
// socket was made) or a second call. Afterwards no socket can be made, and closing one only
// closes it: what the runtime destroys after the detach finds no slot.
void releaseThreadState();

} // namespace kestrune::platform::win32
