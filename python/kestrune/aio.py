"""The client on an asyncio event loop: the socket's descriptors are watched by the running
loop, the sweep runs as a task, and the server's packets are awaited."""

from __future__ import annotations

import asyncio
import contextlib
import time
from typing import (
    Any,
    AsyncContextManager,
    AsyncIterator,
    Dict,
    List,
    Optional,
    Tuple,
    Type,
    TypeVar,
    Union,
    overload,
)

from ._key import KeyLike
from ._closing import Closed, check_max_received, next_or_stop, take
from .client import Client
from .errors import KestruneError, StateError
from .observe import Event

Received = Tuple[int, int, Optional[bytes]]
_Async = TypeVar("_Async", bound="AsyncClient")
_Item = TypeVar("_Item")

# Unread events kept for next_event(); past this the oldest go, so that a client whose events
# nobody reads does not grow without end.
_MAX_UNREAD_EVENTS = 256

# Unread data blocks kept for recv() by default. Blocks are never dropped (the library has
# acknowledged them to the server): past this, the socket is no longer read until recv() has
# taken the queue down to half of it.
MAX_RECEIVED = 1024

# Where the loop cannot watch descriptors (Windows, or a loop without add_reader), the module's
# events are fetched this often instead.
_FALLBACK_POLL_SECONDS = 0.01


class AsyncClient(Client):
    """A Client driven by the running asyncio event loop, which it must be created in.

    The data blocks that the default on_data receives wait in a queue for ``await recv()``, the
    events that the default on_event receives in another for ``await next_event()`` (the latest
    256 unread ones); ``await wait_login()`` gives the reply to the latest login(). Override
    on_data, on_event or on_login_reply to handle them yourself instead (call the base method to
    keep the queue and wait_login()). An exception raised in a callback comes out of the next
    recv(), the next next_event() and a waiting wait_login(). ``async with`` closes the client
    at the end (logs out, frees the module); kestrune.connect() also logs in at the start.

    The queue of blocks is bounded by backpressure, not by dropping: once ``max_received``
    blocks (default 1024) wait in it, the client stops reading its socket, and reads again once
    recv() has taken it down to half; ``reading_paused`` says which it is. A block the library
    has acknowledged to the server is thus never dropped, and the queue holds at most
    max_received blocks plus the rest of the one read of the socket that filled it (64
    datagrams at most). While reading is paused nothing from the server is received or
    acknowledged: what it sends waits in the system's socket buffer (or is lost there, and the
    server sends it again), and so do its acknowledgements of the client's own packets.
    """

    def __init__(
        self,
        host: str,
        port: int,
        user_id: int,
        key: KeyLike,
        *,
        max_received: int = MAX_RECEIVED,
        **options: Any,
    ) -> None:
        self.max_received = check_max_received(max_received)
        self._loop = asyncio.get_running_loop()
        self._paused = False
        self._received: "asyncio.Queue[Union[Received, BaseException, Closed]]" = asyncio.Queue()
        self._events: "asyncio.Queue[Union[Event, BaseException, Closed]]" = asyncio.Queue()
        self._login_reply: Optional["asyncio.Future[int]"] = None
        self._watched: List[int] = []
        self._driver: Optional["asyncio.Task[None]"] = None
        super().__init__(host, port, user_id, key, **options)
        self._watch()
        self._driver = self._loop.create_task(self._drive())

    # ---- callbacks ------------------------------------------------------------------------------

    def on_data(self, code1: int, code2: int, data: Optional[bytes]) -> None:
        self._received.put_nowait((code1, code2, data))
        if self._received.qsize() >= self.max_received:
            self._pause_reading()

    def on_event(self, event: Event) -> None:
        if self._events.qsize() >= _MAX_UNREAD_EVENTS:
            self._events.get_nowait()
        self._events.put_nowait(event)

    def on_login_reply(self, code: int) -> None:
        if self._login_reply is not None and not self._login_reply.done():
            self._login_reply.set_result(code)

    # ---- awaiting the server --------------------------------------------------------------------

    async def recv(self) -> Received:
        """The next data block from the server as (code1, code2, data); data is None when the
        server's packet said its block was longer than what it carried."""
        block = await self._take(self._received)
        if self._paused and self._received.qsize() <= self.max_received // 2:
            self._resume_reading()
        return block

    @property
    def reading_paused(self) -> bool:
        """True while the socket is not read because max_received blocks wait for recv()."""
        return self._paused

    async def next_event(self) -> Event:
        """The next event of the client (kestrune.Event), in the order they came."""
        return await self._take(self._events)

    async def wait_login(self, timeout: Optional[float] = None) -> int:
        """The server's reply code to the latest login(). Raises asyncio.TimeoutError after
        timeout seconds (the login itself goes on: the sweep resends it)."""
        if self._login_reply is None:
            raise StateError("not logged in: call login() first")
        waiting = asyncio.shield(self._login_reply)
        if timeout is None:
            return await waiting
        return await asyncio.wait_for(waiting, timeout)

    def __aiter__(self) -> "AsyncClient":
        return self

    async def __anext__(self) -> Received:
        return await next_or_stop(self.recv, lambda: self.closed)

    # ---- the session ----------------------------------------------------------------------------

    def login(self, key: Optional[KeyLike] = None) -> None:
        super().login(key)
        self._end_login_wait(StateError("a new login was sent before the server replied"))
        self._login_reply = self._loop.create_future()

    def logout(self) -> None:
        super().logout()
        self._end_login_wait(StateError("logged out before the server replied to the login"))

    def poll(self, timeout: Optional[float] = 0.0) -> int:
        raise StateError("an AsyncClient is driven by its event loop: await recv() instead")

    # ---- inside -------------------------------------------------------------------------------

    def _watch(self) -> None:
        for fd in self.descriptors():
            try:
                self._loop.add_reader(fd, self._readable)
            except NotImplementedError:
                break
            self._watched.append(fd)

    def _pause_reading(self) -> None:
        if not self._paused:
            self._paused = True
            for fd in self._watched:
                self._loop.remove_reader(fd)

    def _resume_reading(self) -> None:
        if self._paused and not self.closed:
            self._paused = False
            # The loop's readiness is level-triggered: what waits in the socket wakes it at once.
            for fd in self._watched:
                self._loop.add_reader(fd, self._readable)

    def _readable(self) -> None:
        if self.closed or self._paused:
            return
        try:
            self._dispatch(0)
        except Exception as error:  # other exceptions (KeyboardInterrupt) stop the loop
            self._fail(error)

    async def _drive(self) -> None:
        while not self.closed:
            delay = max(0.0, self._next_duty() - time.monotonic())
            if not self._watched:
                delay = min(delay, _FALLBACK_POLL_SECONDS)
            await asyncio.sleep(delay)
            if self.closed:
                return
            if not self._watched:
                self._readable()
            try:
                self._do_duties()
            except Exception as error:
                self._fail(error)

    async def _take(self, queue: "asyncio.Queue[Union[_Item, BaseException, Closed]]") -> _Item:
        return await take(queue, self.closed, "client")

    def _fail(self, error: BaseException) -> None:
        self._received.put_nowait(error)
        self._events.put_nowait(error)
        self._settle_login_wait(error)

    def _settle_login_wait(self, error: BaseException) -> None:
        if self._login_reply is not None and not self._login_reply.done():
            self._login_reply.set_exception(error)
            self._login_reply.exception()  # nobody may be waiting: no "never retrieved" warning

    def _end_login_wait(self, reason: KestruneError) -> None:
        self._settle_login_wait(reason)
        self._login_reply = None

    def _detached(self) -> None:
        if not self._paused:
            for fd in self._watched:
                self._loop.remove_reader(fd)
        self._watched = []
        if self._driver is not None and self._driver is not asyncio.current_task(self._loop):
            self._driver.cancel()
        self._driver = None
        self._end_login_wait(StateError("the client was closed before the server replied"))
        self._received.put_nowait(Closed())
        self._events.put_nowait(Closed())


@overload
def connect(
    host: str, port: int, user_id: int, key: KeyLike, *, client_class: Type[_Async], **options: Any
) -> AsyncContextManager[_Async]: ...


@overload
def connect(
    host: str, port: int, user_id: int, key: KeyLike, **options: Any
) -> AsyncContextManager[AsyncClient]: ...


def connect(
    host: str, port: int, user_id: int, key: KeyLike, *, client_class: Any = None, **options: Any
) -> AsyncContextManager[Any]:
    """``async with kestrune.connect(host, port, user_id, key) as client:`` makes an AsyncClient
    (or client_class) on the running loop, logs in, and at the end logs out and closes it. The
    login's reply code: ``await client.wait_login()``. Other keyword arguments go to the
    client's constructor."""
    return _session(client_class or AsyncClient, host, port, user_id, key, options)


@contextlib.asynccontextmanager
async def _session(
    client_class: Type[AsyncClient],
    host: str,
    port: int,
    user_id: int,
    key: KeyLike,
    options: Dict[str, Any],
) -> AsyncIterator[AsyncClient]:
    client = client_class(host, port, user_id, key, **options)
    try:
        client.login()
        yield client
    finally:
        client.close()
