"""What the package's metadata carries: the licence (the repository's LICENSE) and the test
extra, in the wheel build_wheel.sh makes and in `pip install .[test]` from the source tree,
the latter into a fresh virtual environment, offline (pytest comes from the system's
packages)."""

from __future__ import annotations

import email
import os
import shutil
import subprocess
import sys
import zipfile
from email.message import Message
from pathlib import Path

import pytest

import kestrune
from support import ROOT

SOURCE = ROOT / "python"
LICENSE = ROOT / "LICENSE"

pytestmark = pytest.mark.skipif(
    Path(kestrune.__file__).resolve().parent != SOURCE / "kestrune",
    reason="checks the source tree's packaging, not an installed copy",
)


def check_metadata(metadata: Message, license_text: str) -> None:
    assert metadata["Name"] == "kestrune"
    assert metadata["Version"] == kestrune.__version__
    assert metadata["License"] == "MIT"
    assert "License :: OSI Approved :: MIT License" in metadata.get_all("Classifier", [])
    assert license_text == LICENSE.read_text()
    assert "test" in metadata.get_all("Provides-Extra", [])
    requires = [r.replace(" ", "") for r in metadata.get_all("Requires-Dist", [])]
    assert any(r.startswith("pytest") and "extra=='test'" in r for r in requires), requires


def test_the_wheel_carries_the_licence_and_the_test_extra(tmp_path):
    built = subprocess.run(
        [str(SOURCE / "build_wheel.sh"), kestrune.library_path(), str(tmp_path)],
        env=dict(os.environ, PYTHON=sys.executable), capture_output=True, text=True, check=True,
    )
    with zipfile.ZipFile(built.stdout.strip()) as wheel:
        info = next(n for n in wheel.namelist() if n.endswith(".dist-info/METADATA")).rsplit("/", 1)[0]
        metadata = email.message_from_bytes(wheel.read(f"{info}/METADATA"))
        check_metadata(metadata, wheel.read(f"{info}/LICENSE").decode())
        assert "kestrune/libkestrune.so" in wheel.namelist()


def test_pip_install_with_the_test_extra_from_the_source_tree(tmp_path):
    # The layout of the repository, python/LICENSE the link to the LICENSE above it.
    tree = tmp_path / "tree"
    shutil.copytree(
        SOURCE, tree / "python", symlinks=True,
        ignore=shutil.ignore_patterns("tests", "examples", "build", "dist", "*.egg-info", "__pycache__", ".*"),
    )
    shutil.copy(LICENSE, tree / "LICENSE")
    env = tmp_path / "env"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages", str(env)], check=True)
    python = str(env / "bin" / "python")
    subprocess.run(
        [sys.executable, "-m", "pip", "--python", python, "install", "-q", "--no-index",
         "--no-build-isolation", f"{tree / 'python'}[test]"],
        check=True, capture_output=True,
    )
    script = (
        "import importlib.metadata as m, sys, pytest\n"
        "d = m.distribution('kestrune')\n"
        "licence = next(f for f in d.files if f.name == 'LICENSE')\n"
        "sys.stdout.write(d.read_text('METADATA') + '\\0' + licence.read_text())\n"
    )
    shown = subprocess.run([python, "-c", script], capture_output=True, text=True, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    metadata, license_text = shown.stdout.split("\0")
    check_metadata(email.message_from_string(metadata), license_text)
