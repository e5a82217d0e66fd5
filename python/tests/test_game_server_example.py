"""The C++ example game server (examples/game_server) played by the Python client through a
lossy, duplicating and reordering network: every move is answered once, with the score so far."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest

import kestrune
from support import KEY, ROOT, first_file

GAME_SERVER = Path(
    os.environ.get("KESTRUNE_GAME_SERVER")
    or first_file(
        [
            ROOT / "build/debug/examples/kestrune-game-server",
            ROOT / "build/ci-install/examples/kestrune-game-server",
        ]
    )
)
MOVES = [b"north", b"east", b"south-west", b"x" * 40, b"wait", b"", b"jump"]


def start_game(*arguments: str) -> Tuple[subprocess.Popen, int]:
    process = subprocess.Popen(
        [str(GAME_SERVER), "--port", "0", *arguments], stdout=subprocess.PIPE, text=True
    )
    assert process.stdout is not None
    line = process.stdout.readline()
    if not line.startswith("listening 127.0.0.1:"):
        process.kill()
        pytest.fail(f"the game server did not start: {line!r}")
    return process, int(line.rsplit(":", 1)[1])


@pytest.mark.skipif(not GAME_SERVER.is_file(), reason="the example game server is not built")
def test_every_move_is_answered_once_through_a_bad_network():
    process, port = start_game("--loss", "0.2", "--dup", "0.2", "--reorder", "0.2", "--seed", "3")
    answers: Dict[int, List[bytes]] = {}
    replies: List[int] = []

    def on_data(code1: int, code2: int, data: Optional[bytes]) -> None:
        assert code1 == 100 and data is not None
        answers.setdefault(code2, []).append(data)

    try:
        with kestrune.Client("127.0.0.1", port, 9, KEY, on_data=on_data, on_login_reply=replies.append) as client:
            deadline = time.monotonic() + 60
            last_login = 0.0
            while not replies:  # a login lost on the way is tried again, as a game would
                assert time.monotonic() < deadline, "never logged in"
                if time.monotonic() - last_login > 1:
                    client.login(KEY)
                    last_login = time.monotonic()
                client.poll(0.02)
            assert replies[-1] == 1
            for move in MOVES:
                client.send(1, 0, move)
            last_sweep = time.monotonic()
            while len(answers) < len(MOVES):  # the client resends what is lost, at its sweeps
                assert time.monotonic() < deadline, f"answers for {sorted(answers)} only"
                client.poll(0.02)
                if time.monotonic() - last_sweep >= 1:
                    client.sweep()
                    last_sweep = time.monotonic()
            end = time.monotonic() + 1.5  # copies the network made have time to come, and must not count
            while time.monotonic() < end:
                client.poll(0.02)
    finally:
        process.terminate()
        process.wait(10)

    # The moves may arrive in any order; each is answered once, under the number of moves made,
    # with the score of every move up to it.
    assert sorted(answers) == list(range(1, len(MOVES) + 1))
    assert all(len(copies) == 1 for copies in answers.values()), answers
    scores = [int(answers[n][0].split(b" ")[1]) for n in sorted(answers)]
    assert scores == sorted(scores) and scores[-1] == sum(len(move) for move in MOVES)
    assert sorted(answers[n][0].split(b" after ", 1)[1] for n in answers) == sorted(MOVES)
