"""Kestrune for Python: a client of one game server over Kestrune's reliable, partly encrypted
UDP channel, and the server side of the same channel, over the library's C API (ctypes; no
compiler needed).

    with kestrune.Client("127.0.0.1", 7000, 42, key) as client:
        client.login()
        ...
        client.poll(0.1)

or, on asyncio, ``async with kestrune.connect(...) as client: code = await client.wait_login()``.
A server: ``kestrune.Server(bind, port)`` with on_login, on_data and on_end, driven by poll()
(or kestrune.AsyncServer on asyncio).
"""

from . import _library
from ._library import ENVIRONMENT_VARIABLE, MAX_DATA_BLOCK
from ._version import __version__
from .aio import AsyncClient, connect
from .aio_server import AsyncServer
from .client import Client
from ._server_c import MAX_SERVER_BLOCK
from .server import EndReason, Server, ServerStatistics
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
    NoSessionError,
    ServerFullError,
    SocketError,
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
    "AsyncServer",
    "BadKeyError",
    "BlockTooLongError",
    "Client",
    "Counters",
    "ENVIRONMENT_VARIABLE",
    "EndReason",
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
    "MAX_SERVER_BLOCK",
    "ModuleBusyError",
    "NoSessionError",
    "Server",
    "ServerFullError",
    "ServerStatistics",
    "SocketError",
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
