"""The client: one Kestrune module behind a Python object, driven by poll()."""

from __future__ import annotations

import builtins
import ctypes
import logging
import os
import threading
import time
import warnings
import weakref
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

from . import _library
from ._closing import Closing
from ._key import KeyLike, parse_key, wipe
from ._library import MAX_DATA_BLOCK, DataCallback, EventCallback, Library, LoginReplyCallback
from .errors import (
    ERROR_BUSY,
    ArgumentError,
    BlockTooLongError,
    KestruneError,
    ModuleBusyError,
    StateError,
    WrongThreadError,
    from_code,
)
from .observe import CStatistics, Event, Statistics

Bytes = Union[bytes, bytearray, memoryview]
DataHandler = Callable[[int, int, Optional[bytes]], None]
LoginReplyHandler = Callable[[int], None]
EventHandler = Callable[[Event], None]

_logger = logging.getLogger("kestrune")

# Where the exceptions of several callbacks of one call can be raised together (3.11 on).
_exception_group: Optional[Any] = getattr(builtins, "BaseExceptionGroup", None)

# The library destroys a module only on the thread that made it (its socket is that thread's).
# A client collected on another thread (the cyclic collector runs wherever it is triggered)
# leaves its module here, under the ident of the thread that made it, with the thunks the
# library may still call until then; that thread destroys it at its next Client() or, at the
# latest, when it ends.
_Pending = Tuple[int, Any]  # the module's handle, its thunks
_pending_lock = threading.Lock()
_pending: Dict[int, List[_Pending]] = {}


def _leave_for_owner(thread: int, module: _Pending) -> None:
    with _pending_lock:
        _pending.setdefault(thread, []).append(module)


def _release_pending(lib: Library) -> bool:
    """Destroys the modules of collected clients that the calling thread made; True when there
    were any. A module the library refuses to destroy now stays for the next time."""
    thread = threading.get_ident()
    with _pending_lock:
        modules = _pending.pop(thread, [])
    kept = [module for module in modules if lib.c.kestrune_module_destroy(module[0]) != 0]
    if kept:
        with _pending_lock:
            _pending.setdefault(thread, []).extend(kept)
    return bool(modules)


def _threads_owing_a_release() -> List[int]:
    with _pending_lock:
        return [thread for thread, modules in _pending.items() if modules]


class _ThreadEnd:
    """Kept in a thread-local slot of every thread that made a client. The interpreter drops it
    on that very thread as the thread ends, the last moment at which the library can destroy
    the thread's modules: those of collected clients, and those of clients still open, which
    nobody could use any more (a client works only on its own thread)."""

    def __init__(self, lib: Library) -> None:
        self.lib = lib
        self.clients: "weakref.WeakSet[Client]" = weakref.WeakSet()

    def __del__(self) -> None:
        for client in list(self.clients):
            try:
                client._release_at_thread_end()
            except Exception:  # its event loop is closed, or the interpreter is shutting down
                pass
        try:
            _release_pending(self.lib)
        except Exception:
            pass


_this_thread = threading.local()


def _watch_thread_end(client: "Client") -> None:
    end = getattr(_this_thread, "end", None)
    if end is None:
        end = _this_thread.end = _ThreadEnd(client._lib)
    end.clients.add(client)


def _raise_together(errors: List[BaseException]) -> None:
    """Raises the exceptions the callbacks of one call raised, if any: one alone; several as an
    ExceptionGroup (3.11 on), or else the first, each other one logged; an exception that is
    not an Exception (KeyboardInterrupt) always alone, the others logged."""
    if not errors:
        return
    if len(errors) == 1:
        raise errors[0]
    stopping = [error for error in errors if not isinstance(error, Exception)]
    if _exception_group is not None and not stopping:
        raise _exception_group(f"{len(errors)} callbacks raised in one call", errors)
    first = (stopping or errors)[0]
    for error in errors:
        if error is not first:
            _logger.error(
                "a callback raised, besides the %s raised for the same call",
                type(first).__name__,
                exc_info=(type(error), error, error.__traceback__),
            )
    raise first


def _check_range(name: str, value: int, largest: int) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    if not 0 <= value <= largest:
        raise ArgumentError(f"{name} must be from 0 to {largest}, not {value}")
    return value


def _host_bytes(host: str) -> bytes:
    # A NUL would end the text early in C: "127.0.0.1\0x" must not pass as "127.0.0.1".
    if "\0" in host or not host.isascii():
        raise ArgumentError("the host is not the text of a unicast IPv4 address")
    return host.encode("ascii")


class Client(Closing):
    """A client of one game server: log in, send data blocks, receive the server's.

    ``host`` is IPv4 text such as "127.0.0.1" (no name lookup), ``port`` the server's UDP port,
    ``user_id`` the 32-bit id every packet carries, and ``key`` the 8-byte login key, as bytes or
    16 hex digits. The key is copied into a buffer of the client's own, which is wiped as soon as
    the library has read it in login().

    The server's packets reach ``on_data`` and ``on_login_reply``, the client's events (a login
    or a packet given up, the server silent or heard again, a login refused) ``on_event``:
    override the methods, or pass callables under those names. They run inside poll() (or the
    event loop, for AsyncClient), on the thread that created the client, events also inside the
    call they come from (login(), sweep(), net_cut); an exception raised by one comes out of the
    call that ran it. When several callbacks of one call raise, all their exceptions come out
    together: as an ExceptionGroup (BaseExceptionGroup) on Python 3.11 and later, in the order
    they were raised; before 3.11 the first is raised and each of the others is logged through
    logging's "kestrune" logger. An exception that is not an Exception (KeyboardInterrupt,
    SystemExit) is raised alone on every version, so that it still stops the program, and the
    others of that call are logged. stats() reads the connection's statistics.

    The library serves one client per process: creating a second while one is open raises
    ModuleBusyError. All calls must come from the thread that created the client
    (WrongThreadError otherwise). Use it as a context manager, or call close(): that logs out
    (when logged in) and frees the module.

    A client that is never closed frees its module when it is collected (with a
    ResourceWarning, and without a logout). The library frees a module only on the thread that
    made it, so a client collected on another thread (where the cyclic collector happened to
    run) leaves its module to that thread: it is freed at the thread's next Client(), before
    the new module is made, or when the thread ends, whichever comes first. Until then a
    Client() made on any other thread raises ModuleBusyError, whose message names the thread
    that still has to free it. A thread that ends with a client still open frees that client's
    module too (the client is closed: no thread could use it any more).
    """

    def __init__(
        self,
        host: str,
        port: int,
        user_id: int,
        key: KeyLike,
        *,
        on_data: Optional[DataHandler] = None,
        on_login_reply: Optional[LoginReplyHandler] = None,
        on_event: Optional[EventHandler] = None,
        sweep_interval: float = 1.0,
        keepalive_interval: Optional[float] = None,
    ) -> None:
        self._handle: Optional[int] = None
        self._key: Optional[bytearray] = None
        if not isinstance(host, str):
            raise TypeError(f"host must be a str, not {type(host).__name__}")
        self.host = host
        self.port = _check_range("port", port, 0xFFFF)
        self.user_id = _check_range("user_id", user_id, 0xFFFFFFFF)
        if sweep_interval <= 0:
            raise ArgumentError("sweep_interval must be more than 0 seconds")
        if keepalive_interval is not None and keepalive_interval <= 0:
            raise ArgumentError("keepalive_interval must be more than 0 seconds, or None")
        self.sweep_interval = float(sweep_interval)
        self.keepalive_interval = keepalive_interval
        # Given callables stand in for the methods on this one object.
        if on_data is not None:
            setattr(self, "on_data", on_data)
        if on_login_reply is not None:
            setattr(self, "on_login_reply", on_login_reply)
        if on_event is not None:
            setattr(self, "on_event", on_event)

        self._lib: Library = _library.load()
        self._key = parse_key(key)
        self._thread = threading.get_ident()
        self._logged_in = False
        self._callback_errors: List[BaseException] = []
        self._callback_depth = 0
        self._next_sweep = time.monotonic() + self.sweep_interval
        self._next_keepalive: Optional[float] = None

        # The callbacks hold the client weakly: a client that nobody holds is collected, and its
        # module destroyed, as usual. The thunks must live as long as the module.
        this = weakref.ref(self)

        def data_thunk(user: Any, data: Optional[int], length: int, code1: int, code2: int) -> None:
            client = this()
            if client is not None:
                block = None if not data else ctypes.string_at(data, length)
                client._run_callback(client.on_data, code1, code2, block)

        def login_reply_thunk(user: Any, code: int) -> None:
            client = this()
            if client is not None:
                client._run_callback(client.on_login_reply, code)

        def event_thunk(user: Any, event: Any) -> None:
            client = this()
            known = Event._from_c(event.contents) if event else None
            if client is not None and known is not None:
                client._run_callback(client.on_event, known)

        self._thunks = (
            DataCallback(data_thunk),
            LoginReplyCallback(login_reply_thunk),
            EventCallback(event_thunk),
        )
        # A module this thread left behind goes first: the library serves one at a time. It may
        # also be left while the library is refusing the new one (collected meanwhile), hence
        # the second try.
        released = _release_pending(self._lib)
        handle = self._lib.c.kestrune_module_create(self._thunks[0], self._thunks[1], None)
        if not handle and not released and _release_pending(self._lib):
            handle = self._lib.c.kestrune_module_create(self._thunks[0], self._thunks[1], None)
        if not handle:
            wipe(self._key)
            self._key = None
            raise self._refusal_to_create()
        self._handle = handle
        _watch_thread_end(self)
        self._check(self._lib.c.kestrune_set_event_callback(handle, self._thunks[2], None))

    # ---- callbacks: override, or pass callables to the constructor -------------------------

    def on_data(self, code1: int, code2: int, data: Optional[bytes]) -> None:
        """A data block from the server with its two codes. data is None when the server's
        packet said its block was longer than what it carried."""

    def on_login_reply(self, code: int) -> None:
        """The server's reply to a login, 0 to 255; what it means is up to the server."""

    def on_event(self, event: Event) -> None:
        """An event of the client (kestrune.EventKind): a login or a packet given up, the server
        silent or heard again, a login refused. Events of kinds this package does not know (from
        a newer library) are not passed on."""

    # ---- statistics ---------------------------------------------------------------------------

    def stats(self) -> Statistics:
        """The connection's statistics now: counters since the latest login and for the whole
        process, the round-trip times, the send queue's length."""
        handle = self._usable()
        statistics = CStatistics()
        statistics.size = ctypes.sizeof(CStatistics)
        self._check(self._lib.c.kestrune_get_statistics(handle, ctypes.byref(statistics)))
        return Statistics._from_c(statistics)

    # ---- the session ----------------------------------------------------------------------------

    def login(self, key: Optional[KeyLike] = None) -> None:
        """Sends the login; its reply comes to on_login_reply. The key buffer is wiped after the
        call, so a later login() needs the key again (``key``)."""
        handle = self._usable()
        host = _host_bytes(self.host)
        if key is not None:
            replacement = parse_key(key)
            if self._key is not None:
                wipe(self._key)
            self._key = replacement
        if self._key is None:
            raise StateError("the key was wiped after the last login: pass it to login() again")
        secret = (ctypes.c_uint8 * len(self._key)).from_buffer(self._key)
        try:
            result = self._lib.c.kestrune_login(
                handle, host, self.port, self.user_id, ctypes.addressof(secret)
            )
        finally:
            del secret
            wipe(self._key)
            self._key = None
        self._check(result)
        self._logged_in = True
        if self.keepalive_interval is not None:
            self._next_keepalive = time.monotonic() + self.keepalive_interval

    def send(self, code1: int, code2: int, data: Bytes = b"") -> None:
        """Sends one data block of at most 994 bytes with its two codes (0 to 65535). The block
        is copied during the call; the library resends it until the server acknowledges it."""
        handle = self._usable()
        _check_range("code1", code1, 0xFFFF)
        _check_range("code2", code2, 0xFFFF)
        block = data if isinstance(data, bytes) else bytes(memoryview(data).cast("B"))
        if len(block) > MAX_DATA_BLOCK:
            raise BlockTooLongError(
                f"the data block is {len(block)} bytes, longer than {MAX_DATA_BLOCK}"
            )
        self._require_login()
        self._check(self._lib.c.kestrune_send_data(handle, block, len(block), code1, code2))

    def keep_alive(self) -> None:
        """Sends a keep-alive (the server answers it; nothing reaches the callbacks)."""
        handle = self._usable()
        self._require_login()
        self._check(self._lib.c.kestrune_send_keep_alive(handle))

    def logout(self) -> None:
        """Sends the logout once and drops what waits to be resent. login() may follow."""
        handle = self._usable()
        self._check(self._lib.c.kestrune_logout(handle))
        self._logged_in = False
        self._next_keepalive = None

    def sweep(self) -> None:
        """Resends what has waited 10 seconds for its acknowledgement and gives up what was
        resent twice. poll() and the asyncio driver call it every sweep_interval seconds."""
        self._check(self._lib.c.kestrune_check_send_queue(self._usable()))

    @property
    def net_cut(self) -> bool:
        """True once nothing has been heard from the server for more than 10 minutes."""
        result = self._lib.c.kestrune_net_cut(self._usable())
        self._check(result)
        return int(result) == 1

    @property
    def logged_in(self) -> bool:
        """Whether login() was called and no logout() since. The library itself keeps no such
        state: whether the server accepted is for its reply code to say."""
        return self._logged_in

    @property
    def closed(self) -> bool:
        return self._handle is None

    # ---- the plain loop -----------------------------------------------------------------------

    def poll(self, timeout: Optional[float] = 0.0) -> int:
        """Waits up to timeout seconds (None: until something arrives) for the server's packets,
        runs the callbacks of those that came, and sweeps the send queue (and sends the
        keep-alive) whenever it is due, also while waiting. Returns the number of socket events
        handled, 0 when the time ran out."""
        self._usable()
        now = time.monotonic()
        deadline = None if timeout is None else now + max(0.0, timeout)
        while True:
            wake = self._next_duty() if deadline is None else min(deadline, self._next_duty())
            wait_ms = max(0, int((wake - now) * 1000 + 0.999))
            handled = self._dispatch(wait_ms)
            now = self._do_duties()
            if handled > 0 or (deadline is not None and now >= deadline):
                return handled

    def descriptors(self) -> List[int]:
        """The file descriptors to watch for reading in a loop of one's own (POSIX): when one is
        readable, call poll(0). Empty on Windows, where poll() is the way."""
        self._usable()
        capacity = 4
        while True:
            fds = (ctypes.c_int * capacity)()
            count = int(self._lib.c.kestrune_watch_descriptors(fds, capacity))
            if count <= capacity:
                return list(fds[: max(0, count)])
            capacity = count

    # ---- closing --------------------------------------------------------------------------------

    def close(self) -> None:
        """Logs out when logged in, then frees the module; a new client may then be created.
        Closing a closed client does nothing."""
        if self._handle is None:
            return
        self._on_thread()
        if self._callback_depth > 0:
            # The library still uses the session when the callback returns.
            raise StateError("a client cannot be closed from inside one of its callbacks")
        if self._logged_in:
            self.logout()
        self._check(self._lib.c.kestrune_module_destroy(self._handle))
        self._handle = None
        self._thunks = None  # type: ignore[assignment]
        self._detached()

    def __del__(self) -> None:
        if getattr(self, "_key", None) is not None:
            wipe(self._key)  # type: ignore[arg-type]
        handle = getattr(self, "_handle", None)
        if handle is None:
            return
        warnings.warn(f"unclosed {self!r}", ResourceWarning, source=self)
        self._free_unclosed(handle)

    def _release_at_thread_end(self) -> None:
        handle = self._handle
        if handle is not None:
            warnings.warn(f"{self!r} was still open when its thread ended", ResourceWarning)
            self._free_unclosed(handle)
            self._detached()

    def _free_unclosed(self, handle: int) -> None:
        self._handle = None
        try:
            if threading.get_ident() == self._thread:
                if self._lib.c.kestrune_module_destroy(handle) == 0:
                    self._thunks = None  # type: ignore[assignment]
                    return
        except Exception:  # the interpreter is shutting down
            return
        _leave_for_owner(self._thread, (handle, self._thunks))

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else ("logged in" if self._logged_in else "open")
        return f"<{type(self).__name__} {self.host}:{self.port} user {self.user_id} {state}>"

    # ---- inside -------------------------------------------------------------------------------

    def _detached(self) -> None:
        """Called once the module is destroyed (AsyncClient takes its readers off the loop)."""

    def _callback_failed(self, error: BaseException) -> None:
        self._callback_errors.append(error)

    def _run_callback(self, callback: Callable[..., None], *arguments: Any) -> None:
        # Nothing may unwind into the library: the exception is kept and raised once the
        # library has returned.
        self._callback_depth += 1
        try:
            callback(*arguments)
        except BaseException as error:  # KeyboardInterrupt too: raised once the library returns
            self._callback_failed(error)
        finally:
            self._callback_depth -= 1

    def _raise_callback_error(self) -> None:
        errors, self._callback_errors = self._callback_errors, []
        _raise_together(errors)

    def _dispatch(self, timeout_ms: int) -> int:
        handled = int(self._lib.c.kestrune_dispatch(timeout_ms))
        if handled < 0:
            code = ctypes.get_errno()
            raise KestruneError(f"waiting for the socket failed: {code} ({os.strerror(code)})")
        self._raise_callback_error()
        return handled

    def _next_duty(self) -> float:
        if self._next_keepalive is None:
            return self._next_sweep
        return min(self._next_sweep, self._next_keepalive)

    def _do_duties(self) -> float:
        now = time.monotonic()
        if now >= self._next_sweep:
            self.sweep()
            self._next_sweep = now + self.sweep_interval
        if self._next_keepalive is not None and now >= self._next_keepalive:
            self.keep_alive()
            self._next_keepalive = now + (self.keepalive_interval or 0.0)
        return now

    def _on_thread(self) -> None:
        if threading.get_ident() != self._thread:
            raise WrongThreadError(
                "the client was created on another thread and may be used only there"
            )

    def _usable(self) -> int:
        if self._handle is None:
            raise StateError("the client is closed")
        self._on_thread()
        return self._handle

    def _require_login(self) -> None:
        if not self._logged_in:
            raise StateError("not logged in: call login() first")

    def _refusal(self) -> KestruneError:
        code, reason = self._lib.last_error()
        return from_code(code, reason)

    def _refusal_to_create(self) -> KestruneError:
        refusal = self._refusal()
        owing = [thread for thread in _threads_owing_a_release() if thread != self._thread]
        if refusal.code == ERROR_BUSY and owing:
            names = {thread.ident: thread.name for thread in threading.enumerate()}
            return ModuleBusyError(
                f"{refusal.reason}: that of a client collected away from its thread; thread "
                f"{owing[0]} ({names.get(owing[0], 'gone')}) frees it at its next Client() or "
                "when it ends",
                ERROR_BUSY,
            )
        return refusal

    def _check(self, result: int) -> None:
        # An event callback may have run inside the call: its exception comes first.
        self._raise_callback_error()
        if result < 0:
            raise self._refusal()


