// Binds the library's start-up and shutdown to the loading and unloading of the shared library:
// this object is constructed by the library's static initialisation and destroyed when the
// library is unloaded (or the process ends). Built only into the shared library.
//
// A failed start-up cannot refuse a load here; it has shown its message and run the shutdown,
// and the unload then does not run the shutdown a second time.
#include "platform/load_hooks.h"

namespace {

class LibraryLifetime {
public:
    LibraryLifetime() : started_(kestrune::runLibraryLoad()) {}
    ~LibraryLifetime() {
        if (started_) kestrune::runLibraryUnload();
    }
    LibraryLifetime(const LibraryLifetime&) = delete;
    LibraryLifetime& operator=(const LibraryLifetime&) = delete;

private:
    bool started_;
};

const LibraryLifetime libraryLifetime;

} // namespace
