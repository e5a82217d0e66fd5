"""Statistics and events, against the reference server on 127.0.0.1.

The events that need real time (a login or packet given up after about 30 s, a silence of ten
minutes) are not run here: the C API has no clock to drive, and the library's own tests cover
them with its manual clock. Those that come at once carry the plumbing: the refused login."""

from __future__ import annotations

import asyncio
import ctypes
import dataclasses
from typing import List

import pytest

import kestrune
from kestrune import _library
from kestrune.observe import COUNTER_NAMES, CEvent, CStatistics
from support import KEY, pump


def test_stats_after_an_exchange_count_what_went_each_way(server):
    replies: List[int] = []
    echoes: List[bytes] = []
    blocks = [b"one", b"two" * 10, bytes(994)]
    with kestrune.Client(
        "127.0.0.1", server.port, 7, KEY,
        on_login_reply=replies.append, on_data=lambda c1, c2, data: echoes.append(data or b""),
    ) as client:
        before = client.stats()
        client.login()
        pump(client, lambda: replies == [42])
        for block in blocks:
            client.send(1, 2, block)
        pump(client, lambda: len(echoes) == 3 and client.stats().send_queue_length == 0)
        stats = client.stats()

    session = stats.session
    assert session.packets_sent == 4  # the login and three blocks
    assert session.packets_acked == 4
    assert (session.packets_resent, session.packets_given_up) == (0, 0)
    assert session.packets_delivered == 4  # the reply and three echoes
    assert session.acks_sent == 4
    assert session.datagrams_sent == session.packets_sent + session.acks_sent
    # The server may carry its acknowledgement in its answer: one datagram for both.
    assert session.datagrams_received >= session.packets_delivered
    # Every datagram has its 20-byte header; the blocks went out and came back.
    payload = sum(len(block) for block in blocks)
    assert session.bytes_sent >= 20 * session.datagrams_sent + payload
    assert session.bytes_received >= 20 * session.datagrams_received + payload
    for name in COUNTER_NAMES:
        if name.startswith("refused_") or name in ("duplicates_refused", "receive_errors", "unknown_commands"):
            assert getattr(session, name) == 0, name
        assert getattr(stats.process, name) >= getattr(session, name), name
        assert getattr(before.session, name) == 0, name

    assert stats.rtt_samples == 4
    assert stats.rtt_min_ms <= stats.rtt_smoothed_ms < 5000
    assert stats.rtt_min_ms <= stats.rtt_last_ms < 5000
    assert stats.rtt_variation_ms < 5000
    assert stats.ms_since_heard < 5000
    assert stats.send_queue_length == 0
    assert (before.rtt_samples, before.send_queue_length) == (0, 0)
    with pytest.raises(dataclasses.FrozenInstanceError):
        stats.rtt_samples = 0  # type: ignore[misc]


class _Padded(ctypes.Structure):
    """The statistics struct of a caller that knows more fields than the library."""

    _fields_ = [("known", CStatistics), ("newer", ctypes.c_uint8 * 64)]


def test_the_statistics_struct_is_the_size_the_library_fills(server):
    library = _library.load()
    with kestrune.Client("127.0.0.1", server.port, 7, KEY) as client:
        exact = CStatistics()
        exact.size = ctypes.sizeof(CStatistics)
        assert library.c.kestrune_get_statistics(client._handle, ctypes.byref(exact)) == 0
        assert exact.size == ctypes.sizeof(CStatistics)

        # A larger struct: the library fills what it knows (the same size as ours), and zeroes
        # the rest.
        padded = _Padded()
        ctypes.memset(ctypes.byref(padded), 0xA5, ctypes.sizeof(padded))
        padded.known.size = ctypes.sizeof(_Padded)
        pointer = ctypes.cast(ctypes.byref(padded), ctypes.POINTER(CStatistics))
        assert library.c.kestrune_get_statistics(client._handle, pointer) == 0
        assert padded.known.size == ctypes.sizeof(CStatistics)
        assert bytes(padded.newer) == bytes(64)

        small = CStatistics()
        small.size = 4
        assert library.c.kestrune_get_statistics(client._handle, ctypes.byref(small)) == -1


@pytest.mark.parametrize("host", ["256.0.0.1", "224.0.0.1", "0.0.0.0", "127.0.0.1x"])
def test_a_refused_login_comes_as_an_event_and_an_error(server, host):
    events: List[kestrune.Event] = []
    with kestrune.Client(host, server.port, 7, KEY, on_event=events.append) as client:
        with pytest.raises(kestrune.ArgumentError):
            client.login()
        assert client.stats().session.packets_sent == 0
    (event,) = events
    assert event.kind is kestrune.EventKind.LOGIN_REFUSED
    assert event.reason is kestrune.LoginRefusal.ADDRESS
    assert (event.seq, event.command, event.silent_ms) == (0, 0, 0)
    assert event.text and "5e1f" not in event.text.lower()


def test_the_event_struct_is_the_size_the_library_sends(server):
    library = _library.load()
    sizes: List[int] = []

    @_library.EventCallback
    def record(user, event):
        sizes.append(event.contents.size)

    with kestrune.Client("256.0.0.1", server.port, 7, KEY) as client:
        assert library.c.kestrune_set_event_callback(client._handle, record, None) == 0
        with pytest.raises(kestrune.ArgumentError):
            client.login()
    assert sizes == [ctypes.sizeof(CEvent)]


def test_an_exception_in_on_event_comes_out_of_the_call_that_ran_it(server):
    class Failing(kestrune.Client):
        def on_event(self, event: kestrune.Event) -> None:
            raise RuntimeError(f"handler saw {event.kind.name}")

    with Failing("256.0.0.1", server.port, 7, KEY) as client:
        with pytest.raises(RuntimeError, match="handler saw LOGIN_REFUSED"):
            client.login()
        # Kept once only: the next call is clean.
        client.sweep()


def test_asyncio_events_wait_for_next_event_until_the_client_closes(server):
    async def session() -> kestrune.Event:
        async with kestrune.AsyncClient("240.0.0.1", server.port, 7, KEY) as client:
            with pytest.raises(kestrune.ArgumentError):
                client.login()
            event = await asyncio.wait_for(client.next_event(), 5)
        with pytest.raises(kestrune.StateError):
            await client.next_event()
        return event

    event = asyncio.run(session())
    assert (event.kind, event.reason) == (kestrune.EventKind.LOGIN_REFUSED, kestrune.LoginRefusal.ADDRESS)

