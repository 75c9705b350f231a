"""Loads the simulated library (libmirdane-sim.so, named by MIRDANE_SIM_LIBRARY) for the tests.

The simulated library reads MIRDANE_SIM_BOARDS once, when it is loaded, and a process loads a
file only once. So each load is of a fresh copy of the file, loaded with the variable set: its own
simulated boards, every output off.
"""

from __future__ import annotations

import os
import shutil
from ctypes import CFUNCTYPE, POINTER, c_char_p, c_int32, c_uint8, c_void_p
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

import mirdane


@pytest.fixture(scope="session")
def sim_library_file() -> Path:
    named = os.environ.get("MIRDANE_SIM_LIBRARY")
    if not named:
        pytest.fail("set MIRDANE_SIM_LIBRARY to the simulated library, libmirdane-sim.so")
    return Path(named)


@pytest.fixture(scope="session")
def simulated(
    sim_library_file: Path, tmp_path_factory: pytest.TempPathFactory
) -> Callable[[Optional[str]], mirdane.Library]:
    """simulated(boards): a fresh simulated library loaded with MIRDANE_SIM_BOARDS=boards
    (None: unset, all ten boards)."""

    def load(boards: Optional[str]) -> mirdane.Library:
        copy = tmp_path_factory.mktemp("library") / sim_library_file.name
        shutil.copyfile(sim_library_file, copy)
        saved = os.environ.pop("MIRDANE_SIM_BOARDS", None)
        if boards is not None:
            os.environ["MIRDANE_SIM_BOARDS"] = boards
        try:
            return mirdane.Library(copy)
        finally:
            os.environ.pop("MIRDANE_SIM_BOARDS", None)
            if saved is not None:
                os.environ["MIRDANE_SIM_BOARDS"] = saved

    return load


@pytest.fixture
def all_boards(simulated: Callable[[Optional[str]], mirdane.Library]) -> mirdane.Library:
    return simulated(None)


_Observer = CFUNCTYPE(
    None, c_void_p, c_char_p, POINTER(c_uint8), c_int32, POINTER(c_uint8), c_int32
)


@pytest.fixture
def exchanges(all_boards: mirdane.Library) -> Iterator[List[bytes]]:
    """Every request all_boards' simulated boards receive, as it arrives (the report's bytes)."""
    seen: List[bytes] = []

    def record(context, path, request, request_length, reply, reply_length):  # type: ignore
        seen.append(bytes(request[:request_length]))

    callback = _Observer(record)  # kept alive until the observer is removed below
    observe = all_boards._dll.mirdaneSimObserveExchanges
    observe.argtypes, observe.restype = [_Observer, c_void_p], None
    observe(callback, None)
    yield seen
    observe(_Observer(), None)
