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

} // namespace kestrune::platform::win32
