"""Finding and checking the shared library. Each case loads it in a fresh interpreter, since a
process loads it once."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import Dict, Optional

import pytest

import kestrune
from support import ROOT

HERE = Path(__file__).resolve().parent
PACKAGE_PARENT = Path(kestrune.__file__).resolve().parents[1]


LOAD_SCRIPT = (
    "import kestrune\n"
    "try:\n"
    "    print('loaded', kestrune.library_path(), kestrune.library_version())\n"
    "except kestrune.LibraryError as error:\n"
    "    print('refused', error)\n"
)


def load_in_child(
    library: Optional[str], extra_env: Optional[Dict[str, str]] = None, script: str = LOAD_SCRIPT
) -> str:
    """What a fresh interpreter says when it loads the library: its path and version, or the
    LibraryError's message."""
    env = {k: v for k, v in os.environ.items() if k not in ("KESTRUNE_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(PACKAGE_PARENT)
    if library is not None:
        env["KESTRUNE_LIBRARY"] = library
    env.update(extra_env or {})
    done = subprocess.run(
        [sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


@pytest.fixture(scope="module")
def stub(tmp_path_factory):
    """Builds a stand-in library with the given definitions; the path of the result."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler for the stand-in libraries")
    folder = tmp_path_factory.mktemp("stubs")

    def build(name: str, *definitions: str) -> str:
        output = folder / f"lib{name}.so"
        command = [compiler, "-shared", "-fPIC", "-o", str(output), str(HERE / "stub_library.c")]
        subprocess.run(command + [f"-D{d}" for d in definitions], check=True)
        return str(output)

    return build


def test_a_missing_file_named_by_the_variable_is_refused_by_name(tmp_path):
    missing = str(tmp_path / "nowhere.so")
    said = load_in_child(missing)
    assert said.startswith("refused the Kestrune library could not be loaded")
    assert f"KESTRUNE_LIBRARY names {missing}" in said


def test_a_library_without_the_c_api_is_refused(stub):
    said = load_in_child(stub("other", "STUB_NOT_KESTRUNE"))
    assert re.search(r"is not a Kestrune library .* it lacks kestrune_module_create", said)


def test_a_library_of_another_minor_version_is_refused(stub):
    said = load_in_child(stub("old", "STUB_VERSION=0x000903", 'STUB_VERSION_TEXT="0.9.3"'))
    assert f"is version 0.9.3, but this package ({kestrune.__version__}) needs 0.1.x" in said


def test_another_patch_level_is_accepted(stub):
    said = load_in_child(stub("patched", "STUB_VERSION=0x000107", 'STUB_VERSION_TEXT="0.1.7"'))
    assert said.startswith("loaded ") and said.endswith(" 0.1.7")


def test_a_library_without_the_server_side_refuses_only_the_server(stub):
    script = LOAD_SCRIPT.replace("kestrune.library_version())", "kestrune.library_version())\n    kestrune.Server()")
    said = load_in_child(stub("clientonly", "STUB_VERSION=0x000100", 'STUB_VERSION_TEXT="0.1.0"'), script=script)
    assert said.startswith("loaded ") and "refused " in said
    assert "has no server side (kestrune/server.h)" in said


def test_a_library_that_does_not_report_its_version_fails_clearly(stub):
    said = load_in_child(stub("unversioned"))
    assert said.startswith("refused ")
    assert "does not report its version (it has no kestrune_version)" in said


def test_the_library_of_this_tree_has_the_packages_version():
    assert kestrune.library_version() == kestrune.__version__


def test_the_system_search_path_is_the_last_resort():
    if (Path(kestrune.__file__).parent / "libkestrune.so").is_file():
        pytest.skip("this copy of the package bundles the library, which comes first")
    built = Path(os.environ["KESTRUNE_LIBRARY"]).resolve()
    said = load_in_child(None, {"LD_LIBRARY_PATH": str(built.parent)})
    assert "libkestrune.so.0" in said and "could not be loaded" not in said


def test_the_package_has_the_library_projects_version():
    cmake = ROOT / "CMakeLists.txt"
    if not cmake.is_file():
        pytest.skip("not in the source tree")
    project = re.search(r"project\(Kestrune VERSION ([0-9.]+)", cmake.read_text())
    assert project and project.group(1) == kestrune.__version__
