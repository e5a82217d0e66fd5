"""What the tests share: the reference server as a child process, the key, a polling helper."""

from __future__ import annotations

import os
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, List

import pytest

ROOT = Path(__file__).resolve().parents[2]


def first_file(candidates: List[Path]) -> Path:
    for candidate in candidates:
        if candidate.is_file():
            return candidate
    return candidates[0]


SERVER = Path(
    os.environ.get("KESTRUNE_SERVER")
    or first_file(
        [ROOT / "build/debug/tools/kestrune-server", ROOT / "build/ci-install/tools/kestrune-server"]
    )
)

LOAD = Path(
    os.environ.get("KESTRUNE_LOAD")
    or first_file([ROOT / "build/debug/tools/kestrune-load", ROOT / "build/ci-install/tools/kestrune-load"])
)

KEY = bytes.fromhex("5e1f0a2b3c4d6e7f")


class Server:
    """A kestrune-server on 127.0.0.1 and a free port; its event lines go to a file."""

    def __init__(self, *arguments: str) -> None:
        if not SERVER.is_file():
            pytest.fail(f"no kestrune-server at {SERVER}: build it or set KESTRUNE_SERVER")
        self._log = tempfile.NamedTemporaryFile(prefix="kestrune-server-", suffix=".log")
        self.process = subprocess.Popen(
            [str(SERVER), "--port", "0", *arguments],
            stdout=self._log,
            stderr=subprocess.STDOUT,
        )
        self.port = self._read_port()

    def _read_port(self) -> int:
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            for line in self.lines():
                if line.startswith("listening 127.0.0.1:"):
                    return int(line.rsplit(":", 1)[1])
            if self.process.poll() is not None:
                break
            time.sleep(0.01)
        self.stop()
        pytest.fail("the server did not say where it listens:\n" + "\n".join(self.lines()))

    def lines(self) -> List[str]:
        return Path(self._log.name).read_text(errors="replace").splitlines()

    def wait_for_line(self, prefix: str, timeout: float = 5.0) -> str:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for line in self.lines():
                if line.startswith(prefix):
                    return line
            time.sleep(0.01)
        raise AssertionError(f"the server never said {prefix!r}:\n" + "\n".join(self.lines()))

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._log.close()


def wait_for_lines(server: Server, prefix: str, count: int, timeout: float = 5.0) -> None:
    """Waits until the server has written count lines that start with prefix."""
    deadline = time.monotonic() + timeout
    while sum(line.startswith(prefix) for line in server.lines()) < count:
        if time.monotonic() >= deadline:
            raise AssertionError(f"the server wrote fewer than {count} {prefix!r} lines")
        time.sleep(0.01)


def pump(client, until: Callable[[], bool], timeout: float = 5.0) -> None:
    """Polls the client until the condition holds; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not until():
        if time.monotonic() >= deadline:
            raise AssertionError("timed out waiting for the server")
        client.poll(0.05)
