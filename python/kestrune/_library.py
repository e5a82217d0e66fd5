"""Finding, loading and checking the shared library, and the prototypes of its C API.

The library is looked for, in this order: the file named by the environment variable
KESTRUNE_LIBRARY (and nothing else when it is set), the copy next to this package (what a wheel
bundles), and the system's search path.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

from ._version import __version__
from .errors import LibraryError
from .observe import CEvent, CLogText, CStatistics

ENVIRONMENT_VARIABLE = "KESTRUNE_LIBRARY"

# The library accepts at most this many bytes in one data block.
MAX_DATA_BLOCK = 994

# void (*)(void* user, const uint8_t* data, uint16_t length, uint16_t code1, uint16_t code2)
DataCallback = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint16
)
# void (*)(void* user, uint16_t code)
LoginReplyCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint16)
# void (*)(void* user, const char* text)
TextCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)
# void (*)(void* user, const kestrune_event* event)
EventCallback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(CEvent))
# void (*)(void* user, const kestrune_log_text* text)
LogSink = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(CLogText))

_Handle = ctypes.c_void_p
_I32 = ctypes.c_int32
_U16 = ctypes.c_uint16

# name: (result type, argument types)
Prototypes = Dict[str, Tuple[Any, List[Any]]]
_PROTOTYPES: Prototypes = {
    "kestrune_module_create": (_Handle, [DataCallback, LoginReplyCallback, ctypes.c_void_p]),
    "kestrune_module_destroy": (_I32, [_Handle]),
    "kestrune_login": (_I32, [_Handle, ctypes.c_char_p, _U16, ctypes.c_uint32, ctypes.c_void_p]),
    "kestrune_logout": (_I32, [_Handle]),
    "kestrune_check_send_queue": (_I32, [_Handle]),
    "kestrune_send_keep_alive": (_I32, [_Handle]),
    "kestrune_send_data": (_I32, [_Handle, ctypes.c_char_p, _U16, _U16, _U16]),
    "kestrune_net_cut": (_I32, [_Handle]),
    "kestrune_set_event_callback": (_I32, [_Handle, EventCallback, ctypes.c_void_p]),
    "kestrune_get_statistics": (_I32, [_Handle, ctypes.POINTER(CStatistics)]),
    "kestrune_last_error": (_I32, []),
    "kestrune_last_error_text": (ctypes.c_char_p, []),
    "kestrune_set_debug_output": (None, [TextCallback, ctypes.c_void_p]),
    "kestrune_set_log_sink": (None, [LogSink, ctypes.c_void_p, _I32]),
    "kestrune_dispatch": (ctypes.c_int, [ctypes.c_int]),
    "kestrune_watch_descriptors": (ctypes.c_int, [ctypes.POINTER(ctypes.c_int), ctypes.c_int]),
}
_VERSION_PROTOTYPES: Prototypes = {
    "kestrune_version": (ctypes.c_uint32, []),
    "kestrune_version_string": (ctypes.c_char_p, []),
}

if sys.platform == "win32":
    _BUNDLED_NAMES = ["Kestrune.dll"]
    _SYSTEM_NAMES = ["Kestrune.dll"]
elif sys.platform == "darwin":
    _BUNDLED_NAMES = ["libkestrune.dylib"]
    _SYSTEM_NAMES = ["libkestrune.0.dylib", "libkestrune.dylib"]
else:
    _BUNDLED_NAMES = ["libkestrune.so", "libkestrune.so.0"]
    _SYSTEM_NAMES = ["libkestrune.so.0", "libkestrune.so"]


class Library:
    """The loaded library: its C functions with their prototypes, where it came from, and its
    version."""

    def __init__(self, cdll: ctypes.CDLL, path: str, version: Tuple[int, int, int]):
        self.c = cdll
        self.path = path
        self.version = version

    def version_text(self) -> str:
        return "%d.%d.%d" % self.version

    def last_error(self) -> Tuple[int, str]:
        """The code and the reason of the calling thread's latest refused call."""
        text = self.c.kestrune_last_error_text()
        return int(self.c.kestrune_last_error()), text.decode("utf-8", "replace") if text else ""


def _unversioned(path: str) -> LibraryError:
    return LibraryError(
        f"{path} does not report its version (it has no kestrune_version): it is older than "
        f"this package ({__version__}); use the library built with it"
    )


_lock = threading.Lock()
_loaded: Optional[Library] = None


def _package_version() -> Tuple[int, int, int]:
    major, minor, patch = (int(part) for part in __version__.split(".")[:3])
    return major, minor, patch


def _candidates() -> List[str]:
    chosen = os.environ.get(ENVIRONMENT_VARIABLE)
    if chosen:
        return [chosen]
    here = Path(__file__).resolve().parent
    found = [str(here / name) for name in _BUNDLED_NAMES if (here / name).is_file()]
    found += _SYSTEM_NAMES
    located = ctypes.util.find_library("kestrune")
    if located and located not in found:
        found.append(located)
    return found


def _open(candidates: List[str]) -> Tuple[ctypes.CDLL, str]:
    failures = []
    for candidate in candidates:
        try:
            return ctypes.CDLL(candidate, use_errno=True), candidate
        except OSError as error:
            failures.append(f"  {candidate}: {error}")
    where = (
        f"{ENVIRONMENT_VARIABLE} names {candidates[0]}"
        if os.environ.get(ENVIRONMENT_VARIABLE)
        else f"looked next to the package and on the system path; set {ENVIRONMENT_VARIABLE} to "
        "the library's file to choose one"
    )
    raise LibraryError("the Kestrune library could not be loaded (" + where + "):\n" + "\n".join(failures))


def _declare(cdll: ctypes.CDLL, prototypes: Prototypes) -> bool:
    for name, (result, arguments) in prototypes.items():
        try:
            function = getattr(cdll, name)
        except AttributeError:
            return False
        function.restype = result
        function.argtypes = arguments
    return True


def _read_version(cdll: ctypes.CDLL, path: str) -> Tuple[int, int, int]:
    """The library's version, if it is one this package works with; LibraryError otherwise."""
    if not _declare(cdll, _VERSION_PROTOTYPES):
        raise _unversioned(path)
    packed = int(cdll.kestrune_version())
    version = ((packed >> 16) & 0xFFFF, (packed >> 8) & 0xFF, packed & 0xFF)
    wanted = _package_version()
    # Within one major.minor the C API only grows; another one may have changed it.
    if version[:2] != wanted[:2]:
        text = cdll.kestrune_version_string()
        shown = text.decode("ascii", "replace") if text else "%d.%d.%d" % version
        raise LibraryError(
            f"{path} is version {shown}, but this package ({__version__}) needs "
            f"{wanted[0]}.{wanted[1]}.x; use the library built with it or set {ENVIRONMENT_VARIABLE}"
        )
    return version


def load() -> Library:
    """The library, loaded and checked on first use."""
    global _loaded
    with _lock:
        if _loaded is None:
            cdll, path = _open(_candidates())
            if not _declare(cdll, _PROTOTYPES):
                missing = [name for name in _PROTOTYPES if not hasattr(cdll, name)]
                raise LibraryError(
                    f"{path} is not a Kestrune library this package ({__version__}) can use: "
                    f"it lacks {', '.join(missing)}"
                )
            library = Library(cdll, path, _read_version(cdll, path))
            from . import debug  # it needs this module: imported here, not at the top

            debug.install_default(library)  # its texts go to logging from the first one
            _loaded = library
        return _loaded
