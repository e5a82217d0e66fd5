"""The exceptions of the package: one base class, one class per reason a call is refused."""

from __future__ import annotations

from typing import Optional

# The C API's codes (include/kestrune/kestrune_c.h).
OK = 0
ERROR_ARGUMENT = -1
ERROR_STATE = -2
ERROR_INTERNAL = -3
ERROR_THREAD = -4
ERROR_BUSY = -5
# The server's (include/kestrune/server.h).
ERROR_SERVER_FULL = -10
ERROR_NO_SESSION = -11
ERROR_SOCKET = -12


class KestruneError(Exception):
    """Base class of every error this package raises.

    ``code`` is the C API's negative error code when the library refused the call, None when the
    package refused it before calling the library.
    """

    def __init__(self, reason: str, code: Optional[int] = None) -> None:
        super().__init__(reason)
        self.reason = reason
        self.code = code


class LibraryError(KestruneError):
    """The shared library cannot be found or loaded, or is not the version this package needs."""


class ArgumentError(KestruneError, ValueError):
    """An argument was refused (a host that is not IPv4 text, a code out of range...)."""


class BadKeyError(ArgumentError):
    """The login key is not 8 bytes or 16 hex digits. The message never shows the key."""


class BlockTooLongError(ArgumentError):
    """A data block is longer than the 994 bytes a packet carries."""


class StateError(KestruneError):
    """The call is not allowed now: the client is closed, not logged in yet, or the call was made
    from inside one of its own callbacks where the library still uses the session."""


class ModuleBusyError(KestruneError):
    """Another client is alive in this process: the library serves one at a time. It may be
    one already collected on a thread other than its own, whose module waits for that thread
    to free it (at its next Client() or when it ends): the message then names the thread."""


class WrongThreadError(KestruneError):
    """The client was used from a thread other than the one that created it."""


class InternalError(KestruneError):
    """The library could not do it (out of memory)."""


class ServerFullError(KestruneError):
    """Server.send: the session's queue of unacknowledged packets is full, or the server's budget
    of bytes in flight is spent; nothing was queued. Send again once the client has
    acknowledged."""


class NoSessionError(KestruneError):
    """Server.send or end_session: no session has this handle (never, or no longer)."""


class SocketError(KestruneError):
    """The server's socket could not be made or bound (the port in use, say)."""


_BY_CODE = {
    ERROR_ARGUMENT: ArgumentError,
    ERROR_STATE: StateError,
    ERROR_INTERNAL: InternalError,
    ERROR_THREAD: WrongThreadError,
    ERROR_BUSY: ModuleBusyError,
    ERROR_SERVER_FULL: ServerFullError,
    ERROR_NO_SESSION: NoSessionError,
    ERROR_SOCKET: SocketError,
}


def from_code(code: int, reason: str) -> KestruneError:
    """The exception for a refusal of the C API, with the library's own reason."""
    cls = _BY_CODE.get(code, KestruneError)
    return cls(reason or f"the library refused the call (code {code})", code)
