"""The client with the plain loop, against the reference server on 127.0.0.1."""

from __future__ import annotations

import asyncio
import gc
import logging
import sys
import threading
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import List, Optional, Tuple

import pytest

import kestrune
from support import KEY, pump, wait_for_lines

Echo = Tuple[int, int, Optional[bytes]]


class Recorder(kestrune.Client):
    """Keeps what the callbacks receive."""

    def __init__(self, *arguments, **options) -> None:
        super().__init__(*arguments, **options)
        self.replies: List[int] = []
        self.echoes: List[Echo] = []

    def on_data(self, code1: int, code2: int, data: Optional[bytes]) -> None:
        self.echoes.append((code1, code2, data))

    def on_login_reply(self, code: int) -> None:
        self.replies.append(code)


def logged_in(server, cls=Recorder, **options) -> Recorder:
    client = cls("127.0.0.1", server.port, 7, KEY, **options)
    client.login()
    pump(client, lambda: len(client.replies) == 1)
    return client


def test_login_reply_reaches_a_callable_given_to_the_constructor(server):
    replies: List[int] = []
    with kestrune.Client("127.0.0.1", server.port, 7, KEY.hex(), on_login_reply=replies.append) as client:
        client.login()
        pump(client, lambda: replies == [42])
        assert client.logged_in
        assert client.net_cut is False
    assert "user 7" in server.wait_for_line("login ")


@pytest.mark.parametrize("size", [0, 1, 994])
def test_blocks_come_back_whole(server, size):
    block = bytes((index * 7 + 3) % 256 for index in range(size))
    with logged_in(server) as client:
        client.send(1, 65535, block)
        pump(client, lambda: client.echoes)
        assert client.echoes == [(1, 65535, block)]


def test_a_block_of_995_bytes_raises_and_sends_nothing(server):
    with logged_in(server) as client:
        with pytest.raises(kestrune.BlockTooLongError, match="995 bytes, longer than 994"):
            client.send(2, 2, bytes(995))
        client.send(3, 3, bytearray(b"after"))
        pump(client, lambda: client.echoes)
        client.poll(0.2)
        assert client.echoes == [(3, 3, b"after")]


def test_a_block_cut_short_by_the_server_arrives_as_none(start_server):
    server = start_server("--quirk", "short-block")
    with logged_in(server) as client:
        client.send(11, 12, b"hello")
        pump(client, lambda: client.echoes)
        assert client.echoes == [(11, 12, None)]


def test_the_context_manager_logs_out_and_frees_the_module(server):
    with pytest.raises(RuntimeError, match="inside the block"):
        with logged_in(server) as client:
            raise RuntimeError("inside the block")
    assert client.closed
    server.wait_for_line("logout ")
    with pytest.raises(kestrune.StateError, match="closed"):
        client.send(1, 1, b"x")
    client.close()  # closing again does nothing
    # The module is gone: another client can be made and used.
    with logged_in(server) as again:
        assert again.replies == [42]


def test_a_client_dropped_unclosed_warns_and_frees_the_module(server):
    client = logged_in(server)
    with pytest.warns(ResourceWarning, match="unclosed"):
        del client
        gc.collect()
    with logged_in(server) as again:
        assert again.replies == [42]


# Where the client is made, where the cyclic collector frees it (None: nowhere, it is kept),
# whether the worker thread then ends, and where the next client is made. "worker" is one
# thread that lives until it ends; a further thread, neither, tries a client in between. The
# asyncio client is made inside asyncio.run(), whose loop is closed when it returns.
STRANDINGS = [
    pytest.param("main", "worker", False, "main", False, id="collected-on-a-worker-next-made-here"),
    pytest.param("worker", "main", False, "worker", False, id="made-on-a-worker-next-made-there"),
    pytest.param("worker", "main", True, "main", False, id="made-on-a-worker-that-then-ends"),
    pytest.param("worker", None, True, "main", False, id="left-open-by-a-worker-that-ends"),
    pytest.param("worker", None, True, "main", True, id="left-open-by-asyncio-run-on-a-worker"),
]


@pytest.mark.filterwarnings("ignore::ResourceWarning")
@pytest.mark.parametrize("made_on, collected_on, worker_ends, next_on, on_asyncio", STRANDINGS)
def test_a_client_collected_away_from_its_thread_does_not_strand_its_module(
    server, made_on, collected_on, worker_ends, next_on, on_asyncio
):
    worker = ThreadPoolExecutor(max_workers=1)
    neither = ThreadPoolExecutor(max_workers=1)

    def on(where, call):
        return call() if where == "main" else worker.submit(call).result()

    def made() -> kestrune.Client:
        if on_asyncio:

            async def in_a_loop() -> kestrune.Client:
                return kestrune.AsyncClient("127.0.0.1", server.port, 7, KEY)

            client = asyncio.run(in_a_loop())
        else:
            client = Recorder("127.0.0.1", server.port, 7, KEY)
        client.cycle = client  # only the cyclic collector frees it
        client.thread = threading.get_ident()
        return client

    def next_client() -> List[int]:
        with logged_in(server) as client:
            return client.replies

    gc.disable()  # so that the collector runs only where the test says
    try:
        client = on(made_on, made)
        owner = client.thread
        if collected_on is not None:
            gone = weakref.ref(client)
            del client
            on(collected_on, gc.collect)
            assert gone() is None
            if not worker_ends:
                # Its module waits for its own thread: any other is told which.
                told = rf"thread {owner} \(.*\) frees it at its next Client\(\)"
                with pytest.raises(kestrune.ModuleBusyError, match=told):
                    neither.submit(made).result()
        if worker_ends:
            worker.shutdown(wait=True)
        assert on(next_on, next_client) == [42]
        if collected_on is None:
            assert client.closed
    finally:
        gc.enable()
        worker.shutdown(wait=True)
        neither.shutdown(wait=True)


def test_a_second_client_in_the_process_raises(server):
    with kestrune.Client("127.0.0.1", server.port, 1, KEY):
        with pytest.raises(kestrune.ModuleBusyError, match="another module is alive") as raised:
            kestrune.Client("127.0.0.1", server.port, 2, KEY)
        assert raised.value.code == kestrune.errors.ERROR_BUSY


def test_calls_from_another_thread_raise(server):
    with logged_in(server) as client:
        errors: List[BaseException] = []

        def use_it() -> None:
            for call in (lambda: client.send(1, 1, b"x"), client.close, lambda: client.poll(0)):
                try:
                    call()
                except kestrune.WrongThreadError as error:
                    errors.append(error)

        thread = threading.Thread(target=use_it)
        thread.start()
        thread.join()
        assert len(errors) == 3
        assert not client.closed
        client.send(4, 4, b"still mine")
        pump(client, lambda: client.echoes)


def test_the_key_is_wiped_and_needed_again_for_the_next_login(server):
    with Recorder("127.0.0.1", server.port, 7, KEY) as client:
        own_buffer = client._key
        assert own_buffer == KEY
        client.login()
        assert own_buffer == bytes(8) and client._key is None
        pump(client, lambda: client.replies == [42])
        client.logout()
        with pytest.raises(kestrune.StateError, match="pass it to login"):
            client.login()
        client.login(KEY.hex().upper())
        pump(client, lambda: client.replies == [42, 42])
        assert KEY.hex() not in repr(client)


@pytest.mark.parametrize(
    "key, error",
    [
        (KEY[:7], kestrune.BadKeyError),
        (KEY + b"\0", kestrune.BadKeyError),
        (KEY.hex()[:15], kestrune.BadKeyError),
        (KEY.hex()[:15] + "g", kestrune.BadKeyError),
        (KEY.hex().encode(), kestrune.BadKeyError),  # hex digits as bytes: 16 bytes, not a key
        (12345678, TypeError),
    ],
)
def test_bad_keys_are_refused_without_being_shown(server, key, error):
    with pytest.raises(error) as raised:
        kestrune.Client("127.0.0.1", server.port, 1, key)
    assert KEY.hex()[:15] not in str(raised.value)


@pytest.mark.parametrize(
    "host", ["localhost", "127.0.0.1\0.5", "255.255.255.255", "224.0.0.1", "127.0.0.1.1", "é"]
)
def test_hosts_that_are_not_unicast_ipv4_are_refused_at_login(server, host):
    with kestrune.Client(host, server.port, 1, KEY) as client:
        with pytest.raises(kestrune.ArgumentError, match="not the text of a unicast IPv4 address"):
            client.login()
        assert not client.logged_in


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.send(65536, 0, b""), kestrune.ArgumentError),
        (lambda c: c.send(0, -1, b""), kestrune.ArgumentError),
        (lambda c: c.send(0, 0, "text"), TypeError),
    ],
)
def test_bad_send_arguments_raise(server, call, error):
    with logged_in(server) as client:
        with pytest.raises(error):
            call(client)


def test_sending_before_login_raises(server):
    with kestrune.Client("127.0.0.1", server.port, 1, KEY) as client:
        for call in (lambda: client.send(1, 1, b"x"), client.keep_alive):
            with pytest.raises(kestrune.StateError, match="not logged in"):
                call()


def test_an_exception_in_a_callback_comes_out_of_poll(server):
    class Failing(Recorder):
        def on_data(self, code1, code2, data):
            raise LookupError(data)

    with logged_in(server, Failing) as client:
        client.send(5, 5, b"boom")
        with pytest.raises(LookupError, match="boom"):
            pump(client, lambda: False)


@pytest.mark.parametrize(
    "raised, groups, comes_out, logged",
    [
        pytest.param(
            [LookupError, KeyError, OSError], True, "group", [], id="all-in-one-group"
        ),
        pytest.param(
            [LookupError, KeyError, OSError], False, LookupError, [KeyError, OSError],
            id="before-3.11-the-first-the-others-logged",
        ),
        pytest.param(
            [LookupError, KeyboardInterrupt, OSError], True, KeyboardInterrupt,
            [LookupError, OSError], id="an-interrupt-alone-the-others-logged",
        ),
    ],
)
def test_every_exception_of_the_callbacks_of_one_poll_comes_out(
    server, monkeypatch, caplog, raised, groups, comes_out, logged
):
    if not groups:  # what the package does where the interpreter has no exception groups
        monkeypatch.setattr(kestrune.client, "_exception_group", None, raising=False)
    elif sys.version_info < (3, 11):
        pytest.skip("exception groups came with Python 3.11")

    class Failing(Recorder):
        def on_data(self, code1, code2, data):
            raise raised[code2](data)

    with logged_in(server, Failing) as client:
        for index in range(len(raised)):
            client.send(8, index, b"block %d" % index)
        wait_for_lines(server, "data ", len(raised))
        time.sleep(0.2)  # the echoes are all waiting: the next poll's one dispatch takes them
        with caplog.at_level(logging.ERROR, logger="kestrune"):
            with pytest.raises(BaseException) as caught:
                client.poll(0)
        blocks = [b"block %d" % index for index in range(len(raised))]
        if comes_out == "group":
            assert isinstance(caught.value, BaseExceptionGroup)
            assert [(type(error), error.args[0]) for error in caught.value.exceptions] == list(
                zip(raised, blocks)
            )
        else:
            assert type(caught.value) is comes_out
            assert caught.value.args == (blocks[raised.index(comes_out)],)
        assert [record.exc_info[0] for record in caplog.records] == logged
        assert [record.exc_info[1].args[0] for record in caplog.records] == [
            blocks[raised.index(kind)] for kind in logged
        ]
        client.poll(0.2)  # none of them is kept back to come out of a later call


def test_closing_inside_a_callback_raises_and_keeps_the_client(server):
    class Closing(Recorder):
        def on_data(self, code1, code2, data):
            super().on_data(code1, code2, data)
            self.close()

    with logged_in(server, Closing) as client:
        client.send(6, 6, b"x")
        with pytest.raises(kestrune.StateError, match="inside one of its callbacks"):
            pump(client, lambda: False)
        assert not client.closed and client.logged_in


def test_poll_sends_the_keepalives_by_itself(server):
    def keepalives() -> int:
        return sum(line.startswith("keepalive ") for line in server.lines())

    with logged_in(server, keepalive_interval=0.05) as client:
        pump(client, lambda: keepalives() >= 2)

