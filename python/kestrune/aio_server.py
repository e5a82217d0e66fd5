"""The server on an asyncio event loop: a task of the loop drives it, and the clients' data
blocks are awaited."""

from __future__ import annotations

import asyncio
from typing import Any, Optional, Tuple, TypeVar, Union

from ._closing import Closed, check_max_received, next_or_stop, take
from .errors import ArgumentError, StateError
from .server import EndReason, Server

ServerReceived = Tuple[int, int, int, bytes]  # session, code1, code2, data
Ended = Tuple[int, Union[EndReason, int]]  # session, reason
_Item = TypeVar("_Item")

# Unread ends kept for next_end(); past this the oldest go.
_MAX_UNREAD_ENDS = 256

# Blocks kept for recv() by default. None is dropped (each has been acknowledged to its
# client): past this the server is not driven until recv() has taken the queue down to half.
MAX_RECEIVED = 1024

# The library's server has no descriptor for the loop to watch: the task drives it this often.
POLL_INTERVAL = 0.005
# Batches of datagrams handled in one turn of the task at most.
_TURNS = 16


class AsyncServer(Server):
    """A Server driven by the running asyncio event loop, which it must be created in.

    A task of the loop handles what came every ``poll_interval`` seconds (default 0.005: the
    library's server gives the loop no descriptor to watch); the callbacks run there, on the
    loop's thread. The blocks that the default on_data receives wait for ``await recv()`` (or
    ``async for session, code1, code2, data in server``), the sessions that end for ``await
    next_end()`` (the latest 256 unread); on_login decides at once, as in Server (the default
    accepts with login_code). Override on_data or on_end to handle them yourself instead (call
    the base method to keep the queue). An exception raised in a callback comes out of the next
    recv() and next_end(). ``async with`` closes the server at the end.

    The queue of blocks is bounded by backpressure: once ``max_received`` blocks wait in it the
    server is no longer driven (its clients' datagrams wait in the socket's buffer, and its own
    resends wait too) until recv() has taken it down to half.
    """

    def __init__(
        self,
        bind: str = "127.0.0.1",
        port: int = 0,
        *,
        max_received: int = MAX_RECEIVED,
        poll_interval: float = POLL_INTERVAL,
        **options: Any,
    ) -> None:
        self.max_received = check_max_received(max_received)
        if not poll_interval > 0:
            raise ArgumentError("poll_interval must be more than 0 seconds")
        self._loop = asyncio.get_running_loop()
        self.poll_interval = float(poll_interval)
        self._paused = False
        self._received: "asyncio.Queue[Union[ServerReceived, BaseException, Closed]]" = asyncio.Queue()
        self._ends: "asyncio.Queue[Union[Ended, BaseException, Closed]]" = asyncio.Queue()
        self._driver: Optional["asyncio.Task[None]"] = None
        super().__init__(bind, port, **options)
        self._driver = self._loop.create_task(self._drive())

    # ---- callbacks ------------------------------------------------------------------------------

    def on_data(self, session: int, code1: int, code2: int, data: bytes) -> None:
        self._received.put_nowait((session, code1, code2, data))
        if self._received.qsize() >= self.max_received:
            self._paused = True

    def on_end(self, session: int, reason: Union[EndReason, int]) -> None:
        if self._ends.qsize() >= _MAX_UNREAD_ENDS:
            self._ends.get_nowait()
        self._ends.put_nowait((session, reason))

    # ---- awaiting the clients -------------------------------------------------------------------

    async def recv(self) -> ServerReceived:
        """The next data block from a client as (session, code1, code2, data)."""
        block = await self._take(self._received)
        if self._paused and self._received.qsize() <= self.max_received // 2:
            self._paused = False
        return block

    async def next_end(self) -> Ended:
        """The next session that ended, as (session, reason), in the order they ended."""
        return await self._take(self._ends)

    @property
    def reading_paused(self) -> bool:
        """True while the server is not driven because max_received blocks wait for recv()."""
        return self._paused

    def __aiter__(self) -> "AsyncServer":
        return self

    async def __anext__(self) -> ServerReceived:
        return await next_or_stop(self.recv, lambda: self.closed)

    def poll(self, timeout: Optional[float] = 0.0) -> int:
        raise StateError("an AsyncServer is driven by its event loop: await recv() instead")

    # ---- inside -------------------------------------------------------------------------------

    async def _drive(self) -> None:
        while not self.closed:
            busy = False
            if not self._paused:
                try:
                    # What waits, a few batches at a time; while datagrams keep coming the loop
                    # gets its turn between them without the interval's wait.
                    for _ in range(_TURNS):
                        if self._dispatch(0) == 0 or self._paused or self.closed:
                            break
                    else:
                        busy = True
                except Exception as error:  # others (KeyboardInterrupt) stop the loop
                    self._fail(error)
            await asyncio.sleep(0 if busy else self.poll_interval)

    async def _take(self, queue: "asyncio.Queue[Union[_Item, BaseException, Closed]]") -> _Item:
        return await take(queue, self.closed, "server")

    def _fail(self, error: BaseException) -> None:
        self._received.put_nowait(error)
        self._ends.put_nowait(error)

    def _detached(self) -> None:
        if self._driver is not None and self._driver is not asyncio.current_task(self._loop):
            self._driver.cancel()
        self._driver = None
        self._received.put_nowait(Closed())
        self._ends.put_nowait(Closed())
