"""Kestrune for Python: a client of one game server over Kestrune's reliable, partly encrypted
UDP channel, over the library's C API (ctypes; no compiler needed).

    with kestrune.Client("127.0.0.1", 7000, 42, key) as client:
        client.login()
        ...
        client.poll(0.1)

or, on asyncio, ``async with kestrune.connect(...) as client: code = await client.wait_login()``.
"""

from . import _library
from ._library import ENVIRONMENT_VARIABLE, MAX_DATA_BLOCK
from ._version import __version__
from .aio import AsyncClient, connect
from .client import Client
from .debug import decode_debug_text, log_to_logging, set_debug_output, set_log_sink
from .observe import Counters, Event, EventKind, LogChannel, LogLevel, LogText, LoginRefusal, Statistics
from .errors import (
    ArgumentError,
    BadKeyError,
    BlockTooLongError,
    InternalError,
    KestruneError,
    LibraryError,
    ModuleBusyError,
    StateError,
    WrongThreadError,
)


def library_version() -> str:
    """The loaded library's version, "major.minor.patch"; raises LibraryError when the library
    cannot be loaded, does not report its version, or is of another major.minor version."""
    return _library.load().version_text()


def library_path() -> str:
    """The file the library was loaded from (loading it first if need be)."""
    return _library.load().path


__all__ = [
    "ArgumentError",
    "AsyncClient",
    "BadKeyError",
    "BlockTooLongError",
    "Client",
    "Counters",
    "ENVIRONMENT_VARIABLE",
    "Event",
    "EventKind",
    "InternalError",
    "KestruneError",
    "LibraryError",
    "LogChannel",
    "LogLevel",
    "LogText",
    "LoginRefusal",
    "MAX_DATA_BLOCK",
    "ModuleBusyError",
    "StateError",
    "Statistics",
    "WrongThreadError",
    "__version__",
    "connect",
    "decode_debug_text",
    "library_path",
    "library_version",
    "log_to_logging",
    "set_debug_output",
    "set_log_sink",
]
