"""Fixtures: the reference server, and a check that no test leaves a client open.

KESTRUNE_SERVER names the kestrune-server to run (default: the one in build/debug, then
build/ci-install); KESTRUNE_LIBRARY the library to load (default: the one bundled with the
package, else build/debug's, then build/ci-install's).
"""

from __future__ import annotations

import gc
import importlib.util
import os
import sys
from pathlib import Path
from typing import Callable, Iterator, List

import pytest

from support import KEY, ROOT, Server, first_file

# The package of this tree, unless another copy (an installed wheel) is importable.
if importlib.util.find_spec("kestrune") is None:
    sys.path.insert(0, str(Path(__file__).resolve().parents[1]))


def _bundles_a_library() -> bool:
    """Whether the kestrune that the tests import (this tree's, or an installed wheel's) has
    the library beside it."""
    spec = importlib.util.find_spec("kestrune")
    folders = (spec.submodule_search_locations or []) if spec else []
    return any((Path(folder) / "libkestrune.so").is_file() for folder in folders)


if "KESTRUNE_LIBRARY" not in os.environ and not _bundles_a_library():
    os.environ["KESTRUNE_LIBRARY"] = str(
        first_file([ROOT / "build/debug/libkestrune.so", ROOT / "build/ci-install/libkestrune.so"])
    )


@pytest.fixture
def start_server() -> Iterator[Callable[..., Server]]:
    started: List[Server] = []

    def start(*arguments: str) -> Server:
        server = Server(*arguments)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def server(start_server: Callable[..., Server]) -> Server:
    return start_server("--reply-code", "42")


@pytest.fixture(autouse=True)
def no_client_left_open() -> Iterator[None]:
    """One client per process: a test that leaves one open would fail the next ones, so it
    fails itself instead."""
    yield
    gc.collect()
    import kestrune

    try:
        probe = kestrune.Client("127.0.0.1", 1, 1, KEY)
    except kestrune.ModuleBusyError:
        pytest.fail("the test left a client open")
    probe.close()
