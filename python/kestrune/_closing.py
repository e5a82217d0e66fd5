"""What the client and the server share as objects that are closed: the context managers, and
for their asyncio forms the queues that their callbacks fill and their readers await."""

from __future__ import annotations

import asyncio
from types import TracebackType
from typing import Awaitable, Callable, Optional, Type, TypeVar, Union

from .errors import ArgumentError, StateError

_Self = TypeVar("_Self", bound="Closing")
_Item = TypeVar("_Item")


class Closing:
    """``with`` closes it at the end; entering a closed one raises StateError."""

    def _usable(self) -> int:
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    def __enter__(self: _Self) -> _Self:
        self._usable()
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        trace: Optional[TracebackType],
    ) -> None:
        self.close()

    async def __aenter__(self: _Self) -> _Self:
        self._usable()
        return self

    async def __aexit__(self, *exception: object) -> None:
        self.close()


class Closed:
    """Put in a queue when its owner closes, to wake its readers."""


def check_max_received(max_received: int) -> int:
    if isinstance(max_received, bool) or not isinstance(max_received, int):
        raise TypeError(f"max_received must be an int, not {type(max_received).__name__}")
    if max_received < 1:
        raise ArgumentError(f"max_received must be 1 or more, not {max_received}")
    return max_received


async def take(
    queue: "asyncio.Queue[Union[_Item, BaseException, Closed]]", closed: bool, owner: str
) -> _Item:
    """The next item of the queue; the exception put in it raised; StateError once the owner
    (named in the message) is closed and the queue read to its end."""
    if closed and queue.empty():
        raise StateError(f"the {owner} is closed")
    item = await queue.get()
    if isinstance(item, Closed):
        queue.put_nowait(item)  # for the other readers
        raise StateError(f"the {owner} is closed")
    if isinstance(item, BaseException):
        raise item
    return item


async def next_or_stop(recv: Callable[[], Awaitable[_Item]], closed: Callable[[], bool]) -> _Item:
    """What ``async for`` reads: the next item, or the end of the iteration once it is closed."""
    try:
        return await recv()
    except StateError:
        if closed():
            raise StopAsyncIteration from None
        raise
