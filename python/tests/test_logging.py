"""Where the library's texts go: to logging by default, nothing on standard output or standard
error; to the library's own defaults when asked (set_log_sink(None)); the debugger texts to
set_debug_output either way."""

from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

import kestrune
from support import KEY, pump

PACKAGE_PARENT = Path(kestrune.__file__).resolve().parents[1]
TOO_SHORT = "packet size is too small"

# A fresh interpreter, so that what it shows is what a program gets from the first text on:
# a login that is replied to and acknowledged (DEBUG transport lines), and a reply too short to
# be a packet (a WARNING one).
CHILD = """
import json, logging, socket, sys, time
import kestrune

mode, port, key = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
records = []

class Keep(logging.Handler):
    def emit(self, record):
        text = record.kestrune_text
        records.append([record.name, record.levelname, record.getMessage(), text.channel.name])

if mode == "logging":
    logging.getLogger("kestrune").addHandler(Keep())
    logging.getLogger("kestrune").setLevel(logging.DEBUG)
elif mode == "defaults":
    kestrune.set_log_sink(None)

replies = []
with kestrune.Client("127.0.0.1", port, 7, key, on_login_reply=replies.append) as client:
    client.login()
    deadline = time.monotonic() + 5
    while not (replies and client.stats().send_queue_length == 0):
        assert time.monotonic() < deadline, "no reply"
        client.poll(0.05)
# A server of the test's own, which answers the login with a datagram too short to be a packet.
with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as fake:
    fake.bind(("127.0.0.1", 0))
    with kestrune.Client("127.0.0.1", fake.getsockname()[1], 7, key) as client:
        client.login()
        fake.sendto(b"short", fake.recvfrom(2048)[1])
        deadline = time.monotonic() + 5
        while client.stats().session.refused_too_short == 0:
            assert time.monotonic() < deadline, "the short datagram never came"
            client.poll(0.05)
print("records " + json.dumps(records))
"""


def run_child(mode: str, port: int) -> subprocess.CompletedProcess:
    env = dict(os.environ, PYTHONPATH=str(PACKAGE_PARENT))
    done = subprocess.run(
        [sys.executable, "-c", CHILD, mode, str(port), KEY.hex()],
        env=env, capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.parametrize(
    "mode, on_standard_streams, logged",
    [
        # Nothing configured: nothing anywhere (the NullHandler keeps logging's last resort,
        # which prints warnings and errors on standard error, from showing the warning).
        ("quiet", False, False),
        ("logging", False, True),
        ("defaults", True, False),
    ],
)
def test_where_the_library_lines_go(server, mode, on_standard_streams, logged):
    done = run_child(mode, server.port)
    out, records_line = done.stdout.rsplit("records ", 1)
    records = json.loads(records_line)

    assert (" is ACKed" in out) is on_standard_streams
    assert (TOO_SHORT in out) is on_standard_streams
    if not on_standard_streams:
        assert (out, done.stderr) == ("", "")
    if not logged:
        assert records == []
        return
    acked = [r for r in records if r[2].endswith(" is ACKed")]
    assert acked and all(r[:2] == ["kestrune.transport", "DEBUG"] and r[3] == "TRANSPORT" for r in acked)
    assert ["kestrune.transport", "WARNING", TOO_SHORT, "TRANSPORT"] in records
    assert all(KEY.hex() not in r[2].lower() for r in records)


@pytest.fixture
def restore_output():
    yield
    kestrune.set_debug_output(None)
    kestrune.set_log_sink(kestrune.log_to_logging)


@pytest.mark.parametrize(
    "log_sink",
    [None, (None,), (lambda text: None,), (lambda text: None, True)],
    ids=["logging", "library-defaults", "own-sink", "own-sink-and-defaults"],
)
def test_debugger_texts_arrive_decoded_once_each(server, restore_output, log_sink):
    texts: List[str] = []
    if log_sink is not None:
        kestrune.set_log_sink(*log_sink)
    kestrune.set_debug_output(texts.append)
    replies: List[int] = []
    with kestrune.Client("127.0.0.1", server.port, 7, KEY, on_login_reply=replies.append) as client:
        client.login()
        pump(client, lambda: replies)
        delivered = client.stats().session.packets_delivered
    # One text per accepted server packet: the login reply.
    assert delivered == 1
    assert len(texts) == 1 and texts[0].startswith("[UDP] 7 收到服务器信息，当前Tick: ")



def log_in_and_settle(server) -> None:
    """A login whose reply came and whose packet was acknowledged, so that its lines were
    written."""
    replies: List[int] = []
    with kestrune.Client("127.0.0.1", server.port, 7, KEY, on_login_reply=replies.append) as client:
        client.login()
        pump(client, lambda: replies and client.stats().send_queue_length == 0)


def test_each_choice_of_sink_sends_the_lines_where_it_says(server, restore_output, caplog, capfd):
    caplog.set_level("DEBUG", logger="kestrune")
    texts: List[kestrune.LogText] = []
    choices = [
        # (set_log_sink's arguments, to the sink, on standard output, to logging)
        ((texts.append,), True, False, False),
        ((texts.append, True), True, True, False),
        ((None,), False, True, False),
        ((kestrune.log_to_logging,), False, False, True),
    ]
    for arguments, to_sink, to_stdout, to_logging in choices:
        kestrune.set_log_sink(*arguments)
        texts.clear()
        caplog.clear()
        capfd.readouterr()
        log_in_and_settle(server)
        out = capfd.readouterr().out
        logged = [r for r in caplog.records if r.name.startswith("kestrune.")]

        transport = [text for text in texts if text.channel is kestrune.LogChannel.TRANSPORT]
        assert any(text.text.endswith(" is ACKed") for text in transport) is to_sink, arguments
        assert all(isinstance(text.level, kestrune.LogLevel) and text.raw for text in transport)
        assert all("\n" not in text.text for text in texts)
        assert ("is ACKed" in out) is to_stdout, arguments
        acked = [r for r in logged if r.getMessage().endswith(" is ACKed")]
        assert bool(acked) is to_logging, arguments
        assert all(r.name == "kestrune.transport" and r.levelname == "DEBUG" for r in acked)
        assert all(r.kestrune_text.text == r.getMessage() for r in logged)


def test_the_log_sink_cannot_be_changed_from_inside_it(server, restore_output):
    refusals: List[Exception] = []

    def sink(text: kestrune.LogText) -> None:
        try:
            kestrune.set_log_sink(None)
        except kestrune.StateError as error:
            refusals.append(error)

    kestrune.set_log_sink(sink)
    log_in_and_settle(server)
    assert refusals
