"""The server side of the C API (kestrune/server.h): its structs, handler types and prototypes,
declared on first use, since a library built for Windows has no server."""

from __future__ import annotations

import ctypes
import threading
from typing import Set

from ._library import Library, Prototypes, _declare
from .errors import LibraryError

# The longest block kestrune_server_send takes.
MAX_SERVER_BLOCK = 998

# int (*)(void* user, uint64_t session, uint32_t user_id, const uint8_t key[8])
LoginHandler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint32, ctypes.c_void_p)
# void (*)(void* user, uint64_t session, uint16_t code1, uint16_t code2, const uint8_t* data,
#          uint16_t length)
DataHandler = ctypes.CFUNCTYPE(
    None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_void_p, ctypes.c_uint16
)
# void (*)(void* user, uint64_t session, int reason)
EndHandler = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_uint64, ctypes.c_int)
# void (*)(void* user, const char* line)
LogLine = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p)


class CHandlers(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("on_login", LoginHandler),
        ("on_data", DataHandler),
        ("on_end", EndHandler),
    ]


class COptions(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_uint32),
        ("max_sessions", ctypes.c_uint32),
        ("max_unconfirmed", ctypes.c_uint32),
        ("idle_ms", ctypes.c_uint32),
        ("resend_ms", ctypes.c_uint32),
        ("max_resends", ctypes.c_uint32),
        ("takeover_ms", ctypes.c_uint32),
        ("threads", ctypes.c_uint32),
        ("max_bytes_in_flight", ctypes.c_uint64),
        ("loss", ctypes.c_double),
        ("duplicate", ctypes.c_double),
        ("reorder", ctypes.c_double),
        ("seed", ctypes.c_uint64),
        ("delay_ms", ctypes.c_uint32),
        ("jitter_ms", ctypes.c_uint32),
    ]


# The counters of kestrune_server_stats after its size and reserved fields, in its order.
SERVER_STAT_NAMES = (
    "sessions",
    "unconfirmed",
    "pending",
    "bytes_in_flight",
    "refused_logins",
    "refused_takeover",
    "refused_by_program",
    "stale_logins",
    "expired",
    "given_up",
    "resends",
    "withheld",
    "busy",
    "over_budget",
    "too_old",
    "copies",
    "bad_packets",
    "unknown_sessions",
    "refused_data",
    "datagrams_received",
    "datagrams_sent",
    "send_failures",
)


class CServerStats(ctypes.Structure):
    _fields_ = [("size", ctypes.c_uint32), ("reserved", ctypes.c_uint32)] + [
        (name, ctypes.c_uint64) for name in SERVER_STAT_NAMES
    ]


_Server = ctypes.c_void_p
_Int = ctypes.c_int
_PROTOTYPES: Prototypes = {
    "kestrune_server_create_with": (
        _Server,
        [ctypes.c_char_p, ctypes.c_uint16, ctypes.POINTER(CHandlers), ctypes.c_void_p, ctypes.POINTER(COptions)],
    ),
    "kestrune_server_port": (_Int, [_Server]),
    "kestrune_server_dispatch": (_Int, [_Server, _Int]),
    "kestrune_server_send": (
        _Int,
        [_Server, ctypes.c_uint64, ctypes.c_uint16, ctypes.c_uint16, ctypes.c_char_p, ctypes.c_uint16],
    ),
    "kestrune_server_end_session": (_Int, [_Server, ctypes.c_uint64]),
    "kestrune_server_get_stats": (_Int, [_Server, ctypes.POINTER(CServerStats)]),
    "kestrune_server_set_log": (_Int, [_Server, LogLine, ctypes.c_void_p]),
    "kestrune_server_destroy": (None, [_Server]),
}

_lock = threading.Lock()
_declared: Set[int] = set()


def server_api(library: Library) -> Library:
    """The library, with its server functions declared; LibraryError when it has none."""
    with _lock:
        if id(library) not in _declared:
            if not _declare(library.c, _PROTOTYPES):
                raise LibraryError(
                    f"{library.path} has no server side (kestrune/server.h): it is built for "
                    "Windows, or older than this package"
                )
            _declared.add(id(library))
    return library
