"""The raw five functions and where the library is found."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from ctypes import POINTER, c_int32, c_uint8, c_void_p
from pathlib import Path

import pytest

import mirdane

DECLARATIONS = {
    "openMirdane": (c_void_p, [c_void_p, c_int32, c_int32]),
    "closeMirdane": (c_int32, [c_void_p, c_int32, c_int32]),
    "writeRelayOutput": (c_int32, [c_void_p, c_int32, c_int32, c_int32, c_uint8]),
    "writeRelayOutputAll": (c_int32, [c_void_p, c_int32, c_int32, POINTER(c_uint8), c_int32]),
    "readRelayData": (c_int32, [c_void_p, c_int32, c_int32, POINTER(c_uint8), c_int32]),
}


@pytest.mark.parametrize("name", sorted(DECLARATIONS))
def test_every_function_is_declared_exactly(all_boards, name):
    restype, argtypes = DECLARATIONS[name]
    function = getattr(all_boards, name)
    assert function.restype is restype
    assert function.argtypes == argtypes


def test_the_raw_functions_work_as_the_header_says(all_boards):
    lib = all_boards
    handle = lib.openMirdane(None, 1, 2)
    assert isinstance(handle, int) and handle != 0
    assert lib.openMirdane(None, 1, 2) == handle
    values = (c_uint8 * 9)(5, 0, 1, 0, 0, 0, 0, 0, 200)
    assert lib.writeRelayOutputAll(handle, 1, 2, values, 9) == 0
    assert list(values) == [1, 0, 1, 0, 0, 0, 0, 0, 1]  # normalised in place
    assert lib.writeRelayOutput(handle, 1, 2, 2, 1) == 0
    states = (c_uint8 * 9)()
    assert lib.readRelayData(handle, 1, 2, states, 9) == 0
    assert list(states) == [1, 1, 1, 0, 0, 0, 0, 0, 1]
    assert lib.readRelayData(handle, 1, 2, None, 9) == -1  # NULL buffer
    assert lib.closeMirdane(handle, 1, 2) == 0
    assert lib.closeMirdane(handle, 1, 2) == -1
    assert lib.openMirdane(None, 1, 6) is None  # NULL


def installed_package() -> Path:
    return Path(mirdane.__file__).resolve().parent


def run_python(code: str, env: dict, path: Path = None) -> subprocess.CompletedProcess:
    """Runs `code` in a new interpreter, so the library is looked up from scratch."""
    environment = {k: v for k, v in os.environ.items() if not k.startswith("MIRDANE_")}
    environment.update(env)
    if path is not None:
        environment["PYTHONPATH"] = str(path)
    return subprocess.run(
        [sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=60
    )


FIND_AND_USE = (
    "import mirdane\n"
    "with mirdane.Board(1, 3) as board:\n"
    "    board.set(4, True)\n"
    "    print(mirdane.default_library().path, board.states())\n"
)


def test_the_environment_variable_names_the_library(sim_library_file):
    result = run_python(
        FIND_AND_USE, {"MIRDANE_LIBRARY": str(sim_library_file), "MIRDANE_SIM_BOARDS": "1:3"}
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{sim_library_file} [0, 0, 0, 1, 0, 0, 0, 0, 0]\n"


def test_a_library_beside_the_module_is_found(sim_library_file, tmp_path):
    package = tmp_path / "mirdane"
    shutil.copytree(installed_package(), package)
    shutil.copyfile(sim_library_file, package / "libmirdane.so.1")
    result = run_python(FIND_AND_USE, {}, path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{package / 'libmirdane.so.1'} [0, 0, 0, 1, 0, 0, 0, 0, 0]\n"


def test_a_named_library_that_cannot_be_loaded_is_a_clear_error(tmp_path):
    missing = tmp_path / "no-such-libmirdane.so"
    with pytest.raises(mirdane.LibraryNotFoundError, match="cannot load the mirdane library"):
        mirdane.Library(missing)
    result = run_python("import mirdane\nmirdane.Board(0, 1)\n", {"MIRDANE_LIBRARY": str(missing)})
    assert result.returncode != 0
    assert "LibraryNotFoundError" in result.stderr
    assert str(missing) in result.stderr
    assert "MIRDANE_LIBRARY" in result.stderr
