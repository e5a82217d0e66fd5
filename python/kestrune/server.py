"""The server: the other end of the client's wire, one kestrune_server behind a Python object,
driven by poll()."""

from __future__ import annotations

import ctypes
import enum
import math
import threading
import time
import warnings
import weakref
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Tuple, Union

from . import _library
from ._closing import Closing
from ._library import Library
from ._server_c import (
    MAX_SERVER_BLOCK,
    SERVER_STAT_NAMES,
    CHandlers,
    COptions,
    CServerStats,
    DataHandler,
    EndHandler,
    LoginHandler,
    LogLine,
    server_api,
)
from .client import Bytes, _check_range, _raise_together
from .errors import ArgumentError, BlockTooLongError, KestruneError, StateError, from_code

LoginDecision = Callable[[int, int, bytes], int]
ServerDataHandler = Callable[[int, int, int, bytes], None]
ServerEndHandler = Callable[[int, "Union[EndReason, int]"], None]

# poll(None) and long timeouts wait in slices of this many seconds, so that a signal (Ctrl-C)
# is handled within one.
_WAIT_SLICE = 0.25

# Servers collected while a handler ran on their thread (the library refuses to destroy a
# server there), with their thunks; destroyed at the next Server() or close().
_leftover_lock = threading.Lock()
_leftover: List[Tuple[int, Any]] = []


class EndReason(enum.IntEnum):
    """Why a session ended (on_end)."""

    LOGOUT = 1  # the client logged out
    IDLE = 2  # nothing heard from it for idle_timeout seconds
    REPLACED = 3  # a new login from its endpoint took its place
    GIVEN_UP = 4  # its login reply was never acknowledged
    ENDED = 5  # the program ended it (end_session)


@dataclass(frozen=True)
class ServerStatistics:
    """What the server has done since it was created (Server.stats())."""

    sessions: int  # alive now
    unconfirmed: int  # of which not yet confirmed (no server packet acknowledged)
    pending: int  # server packets held now (in flight and waiting)
    bytes_in_flight: int  # their bytes
    refused_logins: int  # beyond max_sessions or max_unconfirmed
    refused_takeover: int  # logins that would have replaced a live confirmed session
    refused_by_program: int  # logins on_login refused
    stale_logins: int  # copies of logins of sessions already ended
    expired: int  # sessions ended for silence
    given_up: int  # packets given up (to unconfirmed sessions)
    resends: int
    withheld: int  # datagrams not sent to an unconfirmed endpoint
    busy: int  # client data refused while its session's queue was full
    over_budget: int  # data and sends refused past max_bytes_in_flight
    too_old: int
    copies: int
    bad_packets: int
    unknown_sessions: int
    refused_data: int
    datagrams_received: int
    datagrams_sent: int
    send_failures: int  # datagrams the system refused to send

    @classmethod
    def _from_c(cls, stats: CServerStats) -> "ServerStatistics":
        # A library older than this package fills less: the rest stays 0.
        return cls(**{name: int(getattr(stats, name)) for name in SERVER_STAT_NAMES})


def _milliseconds(name: str, seconds: Optional[float]) -> int:
    """A duration in seconds as the C API's whole milliseconds; None: the library's default."""
    if seconds is None:
        return 0
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(seconds).__name__}")
    if not 0 < seconds <= 0xFFFFFFFF / 1000:
        raise ArgumentError(f"{name} must be more than 0 seconds and at most 49 days, not {seconds}")
    return max(1, math.ceil(seconds * 1000))


def _time_on_the_way(name: str, seconds: float) -> int:
    """A delay of the bad network in whole milliseconds, 0 to 60 seconds."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {type(seconds).__name__}")
    if not 0 <= seconds <= 60:
        raise ArgumentError(f"{name} must be 0 to 60 seconds, not {seconds}")
    return round(seconds * 1000)


def _count(name: str, value: Optional[int], largest: int) -> int:
    if value is None:
        return 0
    if _check_range(name, value, largest) == 0:
        raise ArgumentError(f"{name} must be at least 1, or None for the library's default")
    return value


def _probability(name: str, value: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not 0 <= value <= 1:
        raise ArgumentError(f"{name} must be a probability from 0 to 1, not {value!r}")
    return float(value)


def _release_leftovers(lib: Library) -> None:
    with _leftover_lock:
        leftovers = list(_leftover)
        _leftover.clear()
    for handle, _thunks in leftovers:
        lib.c.kestrune_server_destroy(handle)
        if lib.last_error()[0] != 0:  # still inside a handler on this thread
            with _leftover_lock:
                _leftover.append((handle, _thunks))


class Server(Closing):
    """A server of Kestrune clients on one UDP socket: answers their logins, decrypts their data
    blocks, acknowledges, numbers and resends its own packets, answers keep-alives.

    ``bind`` is the dotted IPv4 address to listen on ("0.0.0.0": every one; multicast and
    broadcast addresses are refused), ``port`` its UDP port (0: a free one; ``server.port`` says
    which). The program decides through three callbacks, overridden or passed as callables
    under the same names:

    - ``on_login(session, user_id, key) -> int``: a new session (``session`` its handle, an int;
      ``key`` the login's 8 bytes). Return the login reply's code, 0 to 255, to accept it, or a
      negative number to refuse it (nothing is kept, nothing sent). The default accepts every
      login with ``login_code``. Anything else returned (None, a code above 255) refuses the
      login and raises TypeError or ArgumentError out of poll().
    - ``on_data(session, code1, code2, data)``: a data block from the client, decrypted, once
      per client packet. The first block sent to the session from inside it carries the
      packet's acknowledgement.
    - ``on_end(session, reason)``: the session is gone (an EndReason); its handle names nothing
      any more.

    They run inside poll(), on the thread that calls it; an exception raised in one comes out of
    that poll() once the library has returned (several together as in Client), and a login
    whose on_login raised is refused. send() and end_session() may be called from any thread,
    inside the callbacks too; poll() from one thread at a time, never from inside a callback.
    Options (None: the library's default): ``max_sessions`` (confirmed sessions, 10000),
    ``max_unconfirmed`` (sessions that have acknowledged nothing yet, a budget of their own,
    1000), ``idle_timeout`` (seconds of silence that end a session, 120), ``resend_interval``
    (seconds before a packet goes again, 1), ``max_resends`` (to an unconfirmed session before
    it is given up, 2), ``takeover_after`` (seconds a confirmed session must have been silent
    before a login with another key from its endpoint replaces it, 30),
    ``max_bytes_in_flight`` (server packets held unacknowledged, all sessions, 64 MiB); and a
    bad network for tests: ``loss``, ``duplicate``, ``reorder`` (each 0 to 1, both directions),
    ``delay`` and ``jitter`` (seconds every datagram spends on the way, give or take up to
    ``jitter``, each at most 60; with jitter a later datagram may overtake an earlier one), all
    decided by ``seed``. ``log``: a callable that receives every event line of the server (what
    kestrune-server prints); none by default, which costs nothing.

    Use it as a context manager, or call close(). A server never closed is destroyed when it is
    collected (with a ResourceWarning).
    """

    def __init__(
        self,
        bind: str = "127.0.0.1",
        port: int = 0,
        *,
        on_login: Optional[LoginDecision] = None,
        on_data: Optional[ServerDataHandler] = None,
        on_end: Optional[ServerEndHandler] = None,
        login_code: int = 0,
        max_sessions: Optional[int] = None,
        max_unconfirmed: Optional[int] = None,
        idle_timeout: Optional[float] = None,
        resend_interval: Optional[float] = None,
        max_resends: Optional[int] = None,
        takeover_after: Optional[float] = None,
        max_bytes_in_flight: Optional[int] = None,
        loss: float = 0.0,
        duplicate: float = 0.0,
        reorder: float = 0.0,
        delay: float = 0.0,
        jitter: float = 0.0,
        seed: Optional[int] = None,
        log: Optional[Callable[[str], None]] = None,
    ) -> None:
        self._handle: Optional[int] = None
        if not isinstance(bind, str):
            raise TypeError(f"bind must be a str, not {type(bind).__name__}")
        if "\0" in bind or not bind.isascii():
            raise ArgumentError("the bind address is not the text of an IPv4 address")
        _check_range("port", port, 0xFFFF)
        self.login_code = _check_range("login_code", login_code, 0xFF)
        if on_login is not None:
            setattr(self, "on_login", on_login)
        if on_data is not None:
            setattr(self, "on_data", on_data)
        if on_end is not None:
            setattr(self, "on_end", on_end)

        options = COptions()
        options.size = ctypes.sizeof(COptions)
        options.max_sessions = _count("max_sessions", max_sessions, 0xFFFFFFFF)
        options.max_unconfirmed = _count("max_unconfirmed", max_unconfirmed, 0xFFFFFFFF)
        options.idle_ms = _milliseconds("idle_timeout", idle_timeout)
        options.resend_ms = _milliseconds("resend_interval", resend_interval)
        options.max_resends = _count("max_resends", max_resends, 0xFFFFFFFF)
        options.takeover_ms = _milliseconds("takeover_after", takeover_after)
        options.max_bytes_in_flight = _count("max_bytes_in_flight", max_bytes_in_flight, 2**64 - 1)
        options.loss = _probability("loss", loss)
        options.duplicate = _probability("duplicate", duplicate)
        options.reorder = _probability("reorder", reorder)
        options.delay_ms = _time_on_the_way("delay", delay)
        options.jitter_ms = _time_on_the_way("jitter", jitter)
        # 0 asks the library for a random seed; a given 0 is kept apart from it.
        options.seed = 0 if seed is None else (_check_range("seed", seed, 2**64 - 1) or 2**64 - 1)

        self._lib = server_api(_library.load())
        self._callback_errors: List[BaseException] = []
        self._depth = 0
        self._driving = threading.Lock()  # held by the thread inside poll()
        # Held around every call that needs the handle; reentrant, since on_end may run inside
        # end_session and call send or stats.
        self._closing = threading.RLock()

        # The thunks hold the server weakly, so that a server nobody holds is collected; they
        # must live as long as the library may call them.
        this = weakref.ref(self)

        def login_thunk(user: Any, session: int, user_id: int, key: Optional[int]) -> int:
            server = this()
            if server is None:
                return -1
            return server._decide_login(int(session), int(user_id), ctypes.string_at(key, 8) if key else b"")

        def data_thunk(user: Any, session: int, code1: int, code2: int, data: Optional[int], length: int) -> None:
            server = this()
            if server is not None:
                block = ctypes.string_at(data, length) if data and length else b""
                server._run_callback(server.on_data, int(session), code1, code2, block)

        def end_thunk(user: Any, session: int, reason: int) -> None:
            server = this()
            if server is not None:
                known: Union[EndReason, int] = (
                    EndReason(reason) if reason in EndReason._value2member_map_ else int(reason)
                )
                server._run_callback(server.on_end, int(session), known)

        def log_thunk(user: Any, line: Optional[bytes]) -> None:
            server = this()
            if server is not None and log is not None:
                server._run_callback(log, (line or b"").decode("utf-8", "replace"))

        handlers = CHandlers()
        handlers.size = ctypes.sizeof(CHandlers)
        handlers.on_login = LoginHandler(login_thunk)
        handlers.on_data = DataHandler(data_thunk)
        handlers.on_end = EndHandler(end_thunk)
        self._thunks: Any = (handlers, LogLine(log_thunk))

        _release_leftovers(self._lib)
        handle = self._lib.c.kestrune_server_create_with(
            bind.encode("ascii"), port, ctypes.byref(handlers), None, ctypes.byref(options)
        )
        if not handle:
            raise self._refusal()
        self._handle = handle
        if log is not None:
            self._check(self._lib.c.kestrune_server_set_log(handle, self._thunks[1], None))
        self._bind = bind
        self.port = int(self._lib.c.kestrune_server_port(handle))

    # ---- callbacks: override, or pass callables to the constructor -------------------------

    def on_login(self, session: int, user_id: int, key: bytes) -> int:
        """A new session: the login reply's code (0 to 255) accepts it, a negative value refuses
        it. The default accepts every login with login_code."""
        return self.login_code

    def on_data(self, session: int, code1: int, code2: int, data: bytes) -> None:
        """A data block from the client of this session, decrypted."""

    def on_end(self, session: int, reason: Union[EndReason, int]) -> None:
        """The session is gone: an EndReason (a plain int for a reason this package does not
        know, from a newer library)."""

    # ---- what the program does ----------------------------------------------------------------

    def send(self, session: int, code1: int, code2: int, data: Bytes = b"") -> None:
        """Sends one data block of at most 998 bytes with its two codes (0 to 65535) to a
        session; it is copied, numbered and resent until the client acknowledges it. Any thread.
        Raises NoSessionError for a session that is gone, ServerFullError when its queue (or the
        budget of bytes in flight) is full."""
        _check_range("session", session, 2**64 - 1)
        _check_range("code1", code1, 0xFFFF)
        _check_range("code2", code2, 0xFFFF)
        block = data if isinstance(data, bytes) else bytes(memoryview(data).cast("B"))
        if len(block) > MAX_SERVER_BLOCK:
            raise BlockTooLongError(f"the data block is {len(block)} bytes, longer than {MAX_SERVER_BLOCK}")
        with self._closing:
            result = self._lib.c.kestrune_server_send(self._usable(), session, code1, code2, block, len(block))
        if result < 0:
            raise self._refusal()

    def end_session(self, session: int) -> None:
        """Ends a session: nothing more is sent to it, and on_end comes with EndReason.ENDED:
        inside this call, or, called from a callback, once the datagram being handled is done.
        Any thread."""
        _check_range("session", session, 2**64 - 1)
        with self._closing:
            result = self._lib.c.kestrune_server_end_session(self._usable(), session)
        self._raise_callback_errors()
        if result < 0:
            raise self._refusal()

    def stats(self) -> ServerStatistics:
        """The server's counters now."""
        stats = CServerStats()
        stats.size = ctypes.sizeof(CServerStats)
        with self._closing:
            result = self._lib.c.kestrune_server_get_stats(self._usable(), ctypes.byref(stats))
        if result < 0:
            raise self._refusal()
        return ServerStatistics._from_c(stats)

    def poll(self, timeout: Optional[float] = 0.0) -> int:
        """Waits up to timeout seconds (None: until something arrives) for the clients'
        datagrams, handles them (the callbacks run inside) and what fell due (resends,
        sessions gone silent). Returns the number of datagrams handled, 0 when the time ran
        out."""
        if self._depth > 0:
            raise StateError("a server is not polled from inside one of its callbacks")
        if not self._driving.acquire(blocking=False):
            raise StateError("the server is being polled on another thread")
        try:
            deadline = None if timeout is None else time.monotonic() + max(0.0, timeout)
            while True:
                left = _WAIT_SLICE if deadline is None else min(_WAIT_SLICE, deadline - time.monotonic())
                handled = self._dispatch(max(0, int(left * 1000 + 0.999)))
                if handled > 0 or (deadline is not None and time.monotonic() >= deadline):
                    return handled
        finally:
            self._driving.release()

    # ---- closing --------------------------------------------------------------------------------

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the socket and lets go of every session (no on_end for them). Closing a closed
        server does nothing. Not from inside a callback, nor while another thread polls."""
        if self._handle is None:
            return
        if self._depth > 0:
            raise StateError("a server cannot be closed from inside one of its callbacks")
        if not self._driving.acquire(blocking=False):
            raise StateError("the server is being polled on another thread")
        try:
            with self._closing:
                handle, self._handle = self._handle, None
                if handle is not None:
                    self._lib.c.kestrune_server_destroy(handle)
                    if self._lib.last_error()[0] != 0:  # inside another server's callback
                        self._handle = handle
                        raise self._refusal()
        finally:
            self._driving.release()
        self._thunks = None
        self._detached()
        _release_leftovers(self._lib)

    def __del__(self) -> None:
        handle = getattr(self, "_handle", None)
        if handle is None:
            return
        warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
        self._handle = None
        try:
            self._lib.c.kestrune_server_destroy(handle)
            if self._lib.last_error()[0] != 0:
                with _leftover_lock:
                    _leftover.append((handle, self._thunks))
        except Exception:  # the interpreter is shutting down
            pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<{type(self).__name__} {getattr(self, '_bind', '?')}:{getattr(self, 'port', '?')} {state}>"

    # ---- inside -------------------------------------------------------------------------------

    def _detached(self) -> None:
        """Called once the server is destroyed (AsyncServer stops its driver and wakes its
        readers)."""

    def _usable(self) -> int:
        if self._handle is None:
            raise StateError("the server is closed")
        return self._handle

    def _decide_login(self, session: int, user_id: int, key: bytes) -> int:
        self._depth += 1
        try:
            code = self.on_login(session, user_id, key)
            if isinstance(code, bool) or not isinstance(code, int):
                raise TypeError(
                    "on_login must return an int (0 to 255 accepts, negative refuses), "
                    f"not {type(code).__name__}"
                )
            if code > 0xFF:
                raise ArgumentError(f"on_login returned {code}: a login reply's code is at most 255")
            return max(code, -1)
        except BaseException as error:  # raised once the library has returned
            self._callback_errors.append(error)
            return -1
        finally:
            self._depth -= 1

    def _run_callback(self, callback: Callable[..., None], *arguments: Any) -> None:
        self._depth += 1
        try:
            callback(*arguments)
        except BaseException as error:  # nothing may unwind into the library
            self._callback_errors.append(error)
        finally:
            self._depth -= 1

    def _raise_callback_errors(self) -> None:
        errors, self._callback_errors = self._callback_errors, []
        _raise_together(errors)

    def _dispatch(self, timeout_ms: int) -> int:
        handled = int(self._lib.c.kestrune_server_dispatch(self._usable(), timeout_ms))
        self._raise_callback_errors()
        if handled < 0:
            raise self._refusal()
        return handled

    def _check(self, result: int) -> None:
        if result < 0:
            raise self._refusal()

    def _refusal(self) -> KestruneError:
        code, reason = self._lib.last_error()
        return from_code(code, reason)
