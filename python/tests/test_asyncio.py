"""The client on an asyncio loop, against the reference server on 127.0.0.1."""

from __future__ import annotations

import asyncio
from typing import List

import pytest

import kestrune
from support import KEY, wait_for_lines


def run(coroutine, timeout: float = 10.0):
    return asyncio.run(asyncio.wait_for(coroutine, timeout))


@pytest.mark.parametrize("size", [0, 1, 994])
def test_connect_logs_in_and_echoes(server, size):
    block = bytes((index * 5 + 1) % 256 for index in range(size))

    async def session() -> None:
        async with kestrune.connect("127.0.0.1", server.port, 7, KEY) as client:
            assert await client.wait_login(timeout=5) == 42
            client.send(9, 10, block)
            assert await client.recv() == (9, 10, block)

    run(session())


def test_the_loop_watches_the_socket_and_sweeps_until_the_end(server):
    async def session() -> kestrune.AsyncClient:
        loop = asyncio.get_running_loop()
        async with kestrune.connect("127.0.0.1", server.port, 7, KEY, sweep_interval=0.01) as client:
            (fd,) = client.descriptors()
            assert client._watched == [fd]
            await client.wait_login(timeout=5)
            driver = client._driver
            await asyncio.sleep(0.05)  # the sweep task runs meanwhile
            assert driver is not None and not driver.done()
        assert not loop.remove_reader(fd)  # the reader went with the client
        await asyncio.sleep(0)
        assert driver.cancelled()
        return client

    client = run(session())
    assert client.closed
    server.wait_for_line("logout ")
    with kestrune.Client("127.0.0.1", server.port, 1, KEY):
        pass  # the module was freed


def test_recv_gives_blocks_in_order_and_ends_when_closed(server):
    async def session() -> List[bytes]:
        received: List[bytes] = []
        client = kestrune.AsyncClient("127.0.0.1", server.port, 7, KEY)
        async with client:
            client.login()
            await client.wait_login(timeout=5)
            for index in range(5):
                client.send(1, index, b"block %d" % index)
            async for code1, code2, data in client:
                received.append(data)
                if len(received) == 5:
                    client.close()
        with pytest.raises(kestrune.StateError, match="closed"):
            await client.recv()
        return received

    assert run(session()) == [b"block %d" % index for index in range(5)]


def test_a_slow_reader_stops_the_reading_and_loses_nothing(server):
    # The server echoes every block: a flood that the reader lets wait. One read of the socket
    # delivers at most 64 datagrams, the most the queue may run past its limit.
    count, limit = 100, 8
    sent = [(3, index, b"block %d" % index) for index in range(count)]

    async def session() -> None:
        async with kestrune.connect("127.0.0.1", server.port, 7, KEY, max_received=limit) as client:
            await client.wait_login(timeout=5)
            for block in sent:
                client.send(*block)
            # Waited for on a thread of its own, so that the loop reads the echoes meanwhile.
            await asyncio.get_running_loop().run_in_executor(
                None, wait_for_lines, server, "data ", count
            )
            for _ in range(3):  # the echoes come meanwhile; the queue stays within its bound
                await asyncio.sleep(0.1)
                assert client.reading_paused
                assert limit <= client._received.qsize() <= limit + 64
            received = [await client.recv() for _ in sent]
            assert received == sent  # in order, each once: nothing dropped while paused
            assert not client.reading_paused
            client.send(4, 4, b"after")  # reading goes on as before
            assert await client.recv() == (4, 4, b"after")

    run(session(), timeout=30)


@pytest.mark.parametrize(
    "limit, error",
    [
        (0, kestrune.ArgumentError),
        (-1, kestrune.ArgumentError),
        (8.0, TypeError),
        (True, TypeError),
    ],
)
def test_the_bound_of_the_received_queue_is_checked(server, limit, error):
    async def session() -> None:
        with pytest.raises(error, match="max_received must be"):
            kestrune.AsyncClient("127.0.0.1", server.port, 7, KEY, max_received=limit)

    run(session())


def test_a_subclass_handles_the_callbacks_itself(server):
    class Bot(kestrune.AsyncClient):
        def __init__(self, *arguments, **options) -> None:
            super().__init__(*arguments, **options)
            self.done = asyncio.get_running_loop().create_future()

        def on_login_reply(self, code: int) -> None:
            super().on_login_reply(code)
            self.send(2, 3, b"ping")

        def on_data(self, code1, code2, data) -> None:
            self.done.set_result((code1, code2, data))

    async def session():
        async with kestrune.connect("127.0.0.1", server.port, 7, KEY, client_class=Bot) as bot:
            assert await bot.wait_login(timeout=5) == 42
            return await bot.done

    assert run(session()) == (2, 3, b"ping")


def test_an_exception_in_a_callback_comes_out_of_recv(server):
    class Failing(kestrune.AsyncClient):
        def on_data(self, code1, code2, data) -> None:
            raise LookupError(data)

    async def session() -> None:
        async with kestrune.connect("127.0.0.1", server.port, 7, KEY, client_class=Failing) as client:
            await client.wait_login(timeout=5)
            client.send(1, 1, b"boom")
            with pytest.raises(LookupError, match="boom"):
                await client.recv()

    run(session())


def test_wait_login_fails_when_the_client_closes_first(start_server):
    server = start_server("--loss", "1")  # nothing ever answers

    async def session() -> None:
        async with kestrune.connect("127.0.0.1", server.port, 7, KEY) as client:
            with pytest.raises(asyncio.TimeoutError):
                await client.wait_login(timeout=0.1)
            waiting = asyncio.ensure_future(client.wait_login())
            await asyncio.sleep(0)
            client.close()
            with pytest.raises(kestrune.StateError, match="before the server replied"):
                await waiting

    run(session())


def test_a_client_needs_a_running_loop(server):
    with pytest.raises(RuntimeError):
        kestrune.AsyncClient("127.0.0.1", server.port, 7, KEY)
