"""The raw five functions and where the library is found."""

from __future__ import annotations

import ctypes
import os
import re
import shutil
import subprocess
import sys
from ctypes import POINTER, c_int32, c_uint8, c_void_p, sizeof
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
    # The integer arguments are the C types themselves, or subclasses that refuse what they cut.
    assert len(function.argtypes) == len(argtypes)
    for declared, expected in zip(function.argtypes, argtypes):
        assert declared is expected or (
            issubclass(declared, expected) and sizeof(declared) == sizeof(expected)
        ), (declared, expected)


@pytest.mark.parametrize(
    "name, arguments, refused",
    [
        ("openMirdane", (None, 0, 2**32 + 4), "argument 3: OverflowError: 4294967300 does not fit int32_t"),
        ("openMirdane", (None, 2**31, 1), "argument 2: OverflowError: 2147483648 does not fit int32_t"),
        ("openMirdane", (None, -(2**31) - 1, 1), "argument 2: OverflowError: -2147483649 does not"),
        ("writeRelayOutput", (None, 0, 1, 2**32 + 3, 1), "argument 4: OverflowError: 4294967299"),
        ("writeRelayOutput", (None, 0, 1, 3, 256), "argument 5: OverflowError: 256 does not fit uint8_t"),
        ("writeRelayOutput", (None, 0, 1, 3, -1), "argument 5: OverflowError: -1 does not fit uint8_t"),
        ("readRelayData", (None, 0, 1, None, 10**5000), "<an int of 16610 bits> does not fit int32_t"),
    ],
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_the_raw_functions_refuse_an_int_their_c_type_would_cut(
    all_boards, exchanges, name, arguments, refused
):
    with pytest.raises(ctypes.ArgumentError, match=re.escape(refused)):
        getattr(all_boards, name)(*arguments)
    assert exchanges == []
    # The bounds themselves still pass: int32_t's extremes are refused by the library, not ctypes.
    assert all_boards.openMirdane(None, 2**31 - 1, -(2**31)) is None
    assert all_boards.writeRelayOutput(None, 0, 1, 3, 255) == -1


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


def test_a_bare_name_is_looked_for_beside_the_module_first(sim_library_file, tmp_path):
    package = tmp_path / "mirdane"
    shutil.copytree(installed_package(), package)
    shutil.copyfile(sim_library_file, package / "libmirdane-sim.so.1")
    result = run_python(FIND_AND_USE, {"MIRDANE_LIBRARY": "libmirdane-sim.so.1"}, path=tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"{package / 'libmirdane-sim.so.1'} [0, 0, 0, 1, 0, 0, 0, 0, 0]\n"


CATCH_AND_SHOW = (
    "import mirdane\n"
    "try:\n"
    "    mirdane.Board(0, 1)\n"
    "except mirdane.MirdaneError as error:\n"
    "    print(type(error).__name__, isinstance(error, OSError), error)\n"
)


@pytest.mark.parametrize(
    "named, expected",
    [
        ("{tmp}/no-such-libmirdane.so", r"^cannot load the mirdane library '{tmp}/no-such-libmirdane.so' "
         r"\(the file MIRDANE_LIBRARY names\): .*No such file.*; pass the library's path to "
         r"mirdane.Library\(path\), or set MIRDANE_LIBRARY to it$"),
        ("libc.so.6", r"^'libc.so.6' \(the file MIRDANE_LIBRARY names\) is not a mirdane library: it "
         r"does not export openMirdane, closeMirdane, writeRelayOutput, writeRelayOutputAll, "
         r"readRelayData; pass the library's path"),
        # Nothing named and nothing beside the module: the system's loader, which has none here.
        (None, r"^cannot load the mirdane library 'libmirdane.so.1' \(MIRDANE_LIBRARY is not set, "
         r"none of libmirdane.so.1, libmirdane.so is in {tmp}/mirdane, so the system's loader was "
         r"asked\): .*; pass the library's path to mirdane.Library\(path\), or set MIRDANE_LIBRARY"),
    ],
)
def test_a_library_not_found_says_where_it_looked_and_is_a_mirdane_error(tmp_path, named, expected):
    shutil.copytree(installed_package(), tmp_path / "mirdane",
                    ignore=shutil.ignore_patterns("*.so*", "*.dll"))
    env = {} if named is None else {"MIRDANE_LIBRARY": named.format(tmp=tmp_path)}
    result = run_python(CATCH_AND_SHOW, dict(env, LD_LIBRARY_PATH=""), path=tmp_path)
    assert result.returncode == 0, result.stderr
    kind, is_os_error, message = result.stdout.rstrip("\n").split(" ", 2)
    assert (kind, is_os_error) == ("LibraryNotFoundError", "True")
    assert re.match(expected.format(tmp=re.escape(str(tmp_path))), message), message


@pytest.mark.parametrize(
    "path, expected",
    [
        ("libc.so.6", r"^'libc.so.6' \(the path given to Library\(\)\) is not a mirdane library"),
        ("", r"^the path given to Library\(\) is empty: it names no file, so no mirdane library"),
        (os.devnull, r"^cannot load the mirdane library '/dev/null' \(the path given to Library\(\)\)"),
    ],
)
def test_a_path_given_that_is_not_a_mirdane_library_is_refused(path, expected):
    with pytest.raises(mirdane.LibraryNotFoundError, match=expected) as raised:
        mirdane.Library(path)
    assert isinstance(raised.value, mirdane.MirdaneError)
