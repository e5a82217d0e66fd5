"""Over a lossy, duplicating link: copies of the server's packets (its own duplicates and its
resends of echoes whose acknowledgement was lost) are never handed over twice, in either loop."""

from __future__ import annotations

import asyncio
import time
from collections import Counter
from typing import List, Optional

import pytest

import kestrune
from support import KEY, pump

BLOCKS = [b"copy %03d" % index for index in range(60)]
# The seed replays the same drops; with this one the login gets through the first time, so the
# test needs none of the client's 10-second retransmissions.
LOSSY = ("--reply-code", "42", "--loss", "0.3", "--dup", "0.2", "--seed", "20", "--resend-ms", "50")
GATHER_SECONDS = 3.0


def gather_with_poll(port: int) -> List[Optional[bytes]]:
    received: List[Optional[bytes]] = []
    replies: List[int] = []
    with kestrune.Client(
        "127.0.0.1",
        port,
        7,
        KEY,
        on_data=lambda code1, code2, data: received.append(data),
        on_login_reply=replies.append,
    ) as client:
        client.login()
        pump(client, lambda: replies)
        for index, block in enumerate(BLOCKS):
            client.send(1, index, block)
        deadline = time.monotonic() + GATHER_SECONDS
        while len(received) < len(BLOCKS) and time.monotonic() < deadline:
            client.poll(0.05)
        client.poll(0.3)  # and the copies still under way
    return received


async def gather_with_asyncio(port: int) -> List[Optional[bytes]]:
    received: List[Optional[bytes]] = []
    async with kestrune.connect("127.0.0.1", port, 7, KEY) as client:
        await client.wait_login(timeout=5)
        for index, block in enumerate(BLOCKS):
            client.send(1, index, block)

        async def collect() -> None:
            while True:
                received.append((await client.recv())[2])

        try:
            await asyncio.wait_for(collect(), GATHER_SECONDS)
        except asyncio.TimeoutError:
            pass
    return received


@pytest.mark.parametrize("loop", ["poll", "asyncio"])
def test_copies_are_never_delivered_twice(start_server, loop):
    server = start_server(*LOSSY)
    if loop == "poll":
        received = gather_with_poll(server.port)
    else:
        received = asyncio.run(gather_with_asyncio(server.port))

    twice = {block: count for block, count in Counter(received).items() if count > 1}
    assert not twice
    assert set(received) <= set(BLOCKS)
    assert len(received) >= len(BLOCKS) // 3  # most echoes get through in three seconds
    # The client did meet copies: duplicated echo datagrams (20 + 6 + 8 bytes) and resends.
    lines = server.lines()
    assert any(line.startswith("dup out") and line.endswith("len 34") for line in lines)
    assert any(line.startswith("resend ") for line in lines)
