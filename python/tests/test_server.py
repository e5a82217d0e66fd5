"""The server, against the library's client on 127.0.0.1: the package's own Client in this
process (polled in turn with the server), and kestrune-load's clients for many sessions at once
through a bad network."""

from __future__ import annotations

import asyncio
import ctypes
import gc
import socket
import subprocess
import threading
import time
from typing import Callable, List, Optional, Tuple

import pytest

import kestrune
from kestrune import _library
from kestrune._server_c import CServerStats, server_api
from support import KEY, LOAD

Block = Tuple[int, int, int, bytes]


class Recorder(kestrune.Server):
    """Keeps what the callbacks receive and echoes every block."""

    def __init__(self, *arguments, **options) -> None:
        super().__init__(*arguments, **options)
        self.logins: List[Tuple[int, int, bytes]] = []
        self.blocks: List[Block] = []
        self.ends: List[Tuple[int, object]] = []

    def on_login(self, session: int, user_id: int, key: bytes) -> int:
        self.logins.append((session, user_id, key))
        return 42

    def on_data(self, session: int, code1: int, code2: int, data: bytes) -> None:
        self.blocks.append((session, code1, code2, data))
        self.send(session, code1, code2, data)

    def on_end(self, session: int, reason) -> None:
        self.ends.append((session, reason))


class Player(kestrune.Client):
    def __init__(self, *arguments, **options) -> None:
        super().__init__(*arguments, **options)
        self.replies: List[int] = []
        self.echoes: List[Tuple[int, int, Optional[bytes]]] = []

    def on_login_reply(self, code: int) -> None:
        self.replies.append(code)

    def on_data(self, code1: int, code2: int, data: Optional[bytes]) -> None:
        self.echoes.append((code1, code2, data))


def pump(server: kestrune.Server, client: kestrune.Client, until: Callable[[], object], timeout: float = 5.0) -> None:
    """Polls the server and the client in turn until the condition holds."""
    deadline = time.monotonic() + timeout
    while not until():
        if time.monotonic() >= deadline:
            raise AssertionError("timed out")
        server.poll(0.005)
        client.poll(0.005)


def settle(server: kestrune.Server, client: kestrune.Client, seconds: float) -> None:
    """Polls both for a while, for what should not come."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        server.poll(0.005)
        client.poll(0.005)


def test_a_client_logs_in_and_its_blocks_come_back_whole():
    with Recorder() as server, Player("127.0.0.1", server.port, 7, KEY) as client:
        client.login()
        pump(server, client, lambda: client.replies)
        (session, user_id, key), = server.logins
        assert (client.replies, user_id, key) == ([42], 7, KEY)

        blocks = [bytes((i * 7 + size) % 256 for i in range(size)) for size in (0, 1, 994)]
        for index, block in enumerate(blocks):
            client.send(index, 65535, block)
        pump(server, client, lambda: len(client.echoes) == 3)
        assert server.blocks == [(session, i, 65535, block) for i, block in enumerate(blocks)]
        assert client.echoes == [(i, 65535, block) for i, block in enumerate(blocks)]

        longest = bytes(range(256)) * 3 + bytes(230)  # the 998 bytes a server packet carries
        server.send(session, 9, 8, longest)
        pump(server, client, lambda: len(client.echoes) == 4)
        assert client.echoes[3] == (9, 8, longest)

        stats = server.stats()
        assert (stats.sessions, stats.unconfirmed, stats.refused_by_program) == (1, 0, 0)
        assert stats.datagrams_received >= 4 and stats.datagrams_sent >= 5

        client.logout()
        pump(server, client, lambda: server.ends)
        assert server.ends == [(session, kestrune.EndReason.LOGOUT)]
        assert server.stats().sessions == 0


def test_the_clients_round_trips_see_the_servers_delay():
    # 80 ms each way, give or take 10: no round trip shorter than 140 ms, less the two whole
    # milliseconds the server's clock may count short.
    with Recorder(delay=0.08, jitter=0.01, seed=5) as server, Player("127.0.0.1", server.port, 7, KEY) as client:
        client.login()
        pump(server, client, lambda: client.replies)
        for index in range(3):
            client.send(index, 1, b"ping")
        pump(server, client, lambda: len(client.echoes) == 3)
        stats = client.stats()
        assert stats.rtt_samples >= 3 and stats.rtt_min_ms >= 138


def test_the_statistics_struct_is_the_size_the_library_fills():
    library = server_api(_library.load())
    with kestrune.Server() as server:
        stats = CServerStats()
        stats.size = ctypes.sizeof(CServerStats)
        assert library.c.kestrune_server_get_stats(server._handle, ctypes.byref(stats)) == 0
        assert stats.size == ctypes.sizeof(CServerStats)


@pytest.mark.parametrize(
    "decision, raised",
    [
        (lambda: -1, None),
        (lambda: None, TypeError),
        (lambda: 256, kestrune.ArgumentError),
        (lambda: 1 / 0, ZeroDivisionError),
    ],
    ids=["negative", "none", "above-255", "raises"],
)
def test_a_login_on_login_does_not_accept_is_refused_unanswered(decision, raised):
    with kestrune.Server(on_login=lambda session, user_id, key: decision()) as server, Player(
        "127.0.0.1", server.port, 7, KEY
    ) as client:
        client.login()
        deadline = time.monotonic() + 5
        while server.stats().refused_by_program == 0:
            assert time.monotonic() < deadline, "the login never came"
            if raised is None:
                server.poll(0.01)
            else:
                with pytest.raises(raised):
                    while server.poll(0.01) == 0:
                        pass
        settle(server, client, 0.3)
        assert client.replies == []
        assert server.stats().sessions == 0


def test_a_session_ended_by_the_program_takes_no_more_sends():
    sent_after_end: List[BaseException] = []

    class Ending(Recorder):
        def on_data(self, session: int, code1: int, code2: int, data: bytes) -> None:
            if data == b"end":  # ended inside the callback: no send is taken from then on
                self.end_session(session)
                try:
                    self.send(session, 1, 1, b"late")
                except kestrune.NoSessionError as error:
                    sent_after_end.append(error)
            else:
                super().on_data(session, code1, code2, data)

    with Ending() as server, Player("127.0.0.1", server.port, 7, KEY) as client:
        client.login()
        pump(server, client, lambda: client.replies)
        session = server.logins[0][0]
        client.send(1, 1, b"end")
        pump(server, client, lambda: server.ends)
        assert server.ends == [(session, kestrune.EndReason.ENDED)]
        assert len(sent_after_end) == 1
        for call in (lambda: server.send(session, 1, 1, b"x"), lambda: server.end_session(session)):
            with pytest.raises(kestrune.NoSessionError):
                call()
        settle(server, client, 0.1)
        assert client.echoes == []


def test_on_end_runs_inside_end_session_and_may_use_the_server():
    seen: List[int] = []

    class Counting(Recorder):
        def on_end(self, session: int, reason) -> None:
            super().on_end(session, reason)
            seen.append(self.stats().sessions)

    with Counting() as server, Player("127.0.0.1", server.port, 7, KEY) as client:
        client.login()
        pump(server, client, lambda: client.replies)
        session = server.logins[0][0]
        server.end_session(session)
        assert server.ends == [(session, kestrune.EndReason.ENDED)] and len(seen) == 1


def test_a_send_from_another_thread_reaches_the_client():
    with Recorder() as server, Player("127.0.0.1", server.port, 7, KEY) as client:
        client.login()
        pump(server, client, lambda: client.replies)
        session = server.logins[0][0]
        # Confirmed first: until then the server sends an endpoint at most twice what it sent,
        # and what it holds back waits for its resend.
        pump(server, client, lambda: server.stats().unconfirmed == 0)
        thread = threading.Thread(target=lambda: [server.send(session, 5, n, b"from afar") for n in range(3)])
        thread.start()
        thread.join()
        pump(server, client, lambda: len(client.echoes) == 3)
        assert client.echoes == [(5, n, b"from afar") for n in range(3)]


def test_a_silent_session_ends_after_idle_timeout():
    with Recorder(idle_timeout=0.2) as server, Player("127.0.0.1", server.port, 7, KEY) as client:
        client.login()
        pump(server, client, lambda: client.replies)
        started = time.monotonic()
        pump(server, client, lambda: server.ends)
        assert server.ends[0][1] is kestrune.EndReason.IDLE
        assert time.monotonic() - started < 3


def test_the_event_lines_go_to_log_without_the_key():
    lines: List[str] = []
    with Recorder(log=lines.append) as server, Player("127.0.0.1", server.port, 7, KEY) as client:
        client.login()
        pump(server, client, lambda: client.replies)
        client.send(1, 2, b"x")
        pump(server, client, lambda: client.echoes)
    assert any("login" in line for line in lines), lines
    assert all(KEY.hex() not in line.lower() for line in lines)


def busy_port() -> Tuple[socket.socket, int]:
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("127.0.0.1", 0))
    return holder, holder.getsockname()[1]


@pytest.mark.parametrize(
    "arguments, options, error, reason",
    [
        (("224.0.0.1",), {}, kestrune.SocketError, "multicast"),
        (("255.255.255.255",), {}, kestrune.SocketError, "broadcast"),
        (("256.0.0.1",), {}, kestrune.SocketError, "not a dotted-decimal"),
        (("127.0.0.1\0x",), {}, kestrune.ArgumentError, "not the text"),
        ((), {"port": 65536}, kestrune.ArgumentError, "port"),
        ((), {"loss": 1.5}, kestrune.ArgumentError, "loss"),
        ((), {"delay": 61}, kestrune.ArgumentError, "delay"),
        ((), {"jitter": -0.1}, kestrune.ArgumentError, "jitter"),
        ((), {"idle_timeout": 0}, kestrune.ArgumentError, "idle_timeout"),
        ((), {"max_sessions": 0}, kestrune.ArgumentError, "max_sessions"),
        ((), {"login_code": 256}, kestrune.ArgumentError, "login_code"),
    ],
)
def test_a_server_that_cannot_be_made_says_why(arguments, options, error, reason):
    with pytest.raises(error, match=reason):
        kestrune.Server(*arguments, **options)


def test_a_port_in_use_is_refused_with_the_systems_reason():
    holder, port = busy_port()
    with holder, pytest.raises(kestrune.SocketError) as refused:
        kestrune.Server("127.0.0.1", port)
    assert refused.value.code == kestrune.errors.ERROR_SOCKET


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s.send(1, 1, 1, bytes(999)), kestrune.BlockTooLongError),
        (lambda s: s.send(1, 65536, 1, b""), kestrune.ArgumentError),
        (lambda s: s.send(-1, 1, 1, b""), kestrune.ArgumentError),
        (lambda s: s.send(12345, 1, 1, b""), kestrune.NoSessionError),
        (lambda s: s.end_session(12345), kestrune.NoSessionError),
    ],
)
def test_refused_calls_raise_and_leave_the_server_usable(call, error):
    with kestrune.Server() as server:
        with pytest.raises(error):
            call(server)
        assert server.poll(0) == 0


def test_poll_and_close_are_refused_inside_a_callback_and_after_close():
    refusals: List[str] = []

    class Inside(Recorder):
        def on_data(self, session, code1, code2, data) -> None:
            for call in (lambda: self.poll(0), self.close):
                try:
                    call()
                except kestrune.StateError as error:
                    refusals.append(str(error))

    with Inside() as server, Player("127.0.0.1", server.port, 7, KEY) as client:
        client.login()
        pump(server, client, lambda: client.replies)
        client.send(1, 1, b"x")
        pump(server, client, lambda: len(refusals) == 2)
        assert not server.closed
    assert all("inside one of its callbacks" in refusal for refusal in refusals)
    assert server.closed
    server.close()  # closing twice does nothing
    for call in (lambda: server.poll(0), lambda: server.send(1, 1, 1), server.stats):
        with pytest.raises(kestrune.StateError, match="closed"):
            call()


def test_an_unclosed_server_is_destroyed_when_collected():
    server = kestrune.Server()
    port = server.port
    with pytest.warns(ResourceWarning, match="unclosed"):
        del server
        gc.collect()
    # The socket is closed: the port binds again.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", port))


def test_many_clients_through_copies_and_reordering_get_every_echo_once():
    if not LOAD.is_file():
        pytest.skip(f"no kestrune-load at {LOAD}: build it or set KESTRUNE_LOAD")
    # No loss: a lost login or block waits 10 s for the client's resend. Copies and reordering
    # both ways, and the server's resends after 50 ms, are what the sessions must come through.
    with Recorder(duplicate=0.2, reorder=0.2, seed=7, resend_interval=0.05) as server:
        load = subprocess.Popen(
            [str(LOAD), "--port", str(server.port), "--clients", "20", "--rate", "20",
             "--duration", "1", "--drain-s", "2", "--seed", "3"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
        )
        deadline = time.monotonic() + 60
        while load.poll() is None and time.monotonic() < deadline:
            server.poll(0.01)
        out = load.communicate(timeout=5)[0]
        stats = server.stats()
    assert load.returncode == 0, out
    # Every client logged in (kestrune-load may log one in again: its new session replaces the
    # old one).
    assert len({user_id for _, user_id, _ in server.logins}) == 20
    assert " missing 0 wrong 0 duplicated 0 " in out, out
    assert stats.copies > 0  # the bad network did its work


# ---- asyncio ------------------------------------------------------------------------------------


def test_asyncio_server_and_client_echo_and_see_the_end():
    async def session() -> None:
        async with kestrune.AsyncServer(login_code=5) as server:
            async with kestrune.connect("127.0.0.1", server.port, 7, KEY) as client:
                assert await client.wait_login(timeout=5) == 5
                client.send(1, 2, b"hello")
                session, code1, code2, data = await asyncio.wait_for(server.recv(), 5)
                server.send(session, code1, code2, data[::-1])
                assert await asyncio.wait_for(client.recv(), 5) == (1, 2, b"olleh")
            # connect() logs out at its end.
            assert await asyncio.wait_for(server.next_end(), 5) == (session, kestrune.EndReason.LOGOUT)
        with pytest.raises(kestrune.StateError):
            await server.recv()
        with pytest.raises(kestrune.StateError):
            server.poll(0)

    asyncio.run(session())


def test_asyncio_server_pauses_at_max_received_and_loses_nothing():
    async def session() -> Tuple[List[bytes], int, int]:
        async with kestrune.AsyncServer(max_received=2) as server:
            async with kestrune.connect("127.0.0.1", server.port, 7, KEY) as client:
                await client.wait_login(timeout=5)
                for index in range(4):
                    client.send(1, index, b"%d" % index)
                deadline = time.monotonic() + 5
                while not server.reading_paused:
                    assert time.monotonic() < deadline, "never paused"
                    await asyncio.sleep(0.01)
                # Paused: what comes now waits in the socket, unread.
                before = server.stats().datagrams_received
                for index in range(4, 8):
                    client.send(1, index, b"%d" % index)
                await asyncio.sleep(0.2)
                after = server.stats().datagrams_received
                got = [(await asyncio.wait_for(server.recv(), 5))[3] for _ in range(8)]
                return got, before, after

    got, before, after = asyncio.run(session())
    assert got == [b"%d" % index for index in range(8)]
    assert before == after


def test_asyncio_an_exception_of_a_callback_comes_out_of_recv():
    class Failing(kestrune.AsyncServer):
        def on_login(self, session: int, user_id: int, key: bytes) -> int:
            raise RuntimeError(f"no user {user_id}")

    async def session() -> None:
        async with Failing() as server:
            client = kestrune.AsyncClient("127.0.0.1", server.port, 7, KEY)
            try:
                client.login()
                with pytest.raises(RuntimeError, match="no user 7"):
                    await asyncio.wait_for(server.recv(), 5)
            finally:
                client.close()
            assert server.stats().refused_by_program == 1

    asyncio.run(session())
