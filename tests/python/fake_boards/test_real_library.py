"""Board and the raw functions through the real libmirdane.so, on boards faked under umockdev.

tests/linux/python_test.cpp holds the faked boards and their simulators and runs pytest on this
file as its child, with the umockdev preload. It sets:

- ``MIRDANE_LIBRARY``: libmirdane.so, which the package's default library loads;
- ``MIRDANE_FAKE_BOARDS``: the boards present, each with the states it must be left with, e.g.
  ``0:1=10101 1:3=000000001``; the driving test checks them on the boards' side afterwards.

Every present board starts with every output off.
"""

from __future__ import annotations

import os
from ctypes import c_uint8
from pathlib import Path
from typing import Dict, List, Tuple

import pytest

import mirdane
from mirdane import Board, MirdaneError

Address = Tuple[int, int]


def _present_boards() -> Dict[Address, List[int]]:
    listed = os.environ.get("MIRDANE_FAKE_BOARDS")
    if listed is None:
        pytest.fail("run by tests/linux/python_test.cpp, which fakes the boards", pytrace=False)
    boards: Dict[Address, List[int]] = {}
    for entry in listed.split():
        address, final = entry.split("=")
        series, number = address.split(":")
        boards[(int(series), int(number))] = [int(digit) for digit in final]
    return boards


PRESENT = _present_boards()
ABSENT = [(s, n) for s in (0, 1) for n in range(1, 6) if (s, n) not in PRESENT]


def test_the_default_library_is_the_real_one():
    library = mirdane.default_library()
    assert library.path == os.environ[mirdane.LIBRARY_VARIABLE]
    assert Path(library.path).name.startswith("libmirdane.so")


@pytest.mark.parametrize("series, number", sorted(PRESENT))
def test_set_set_all_and_states_round_trip(series, number):
    with Board(series, number) as board:
        outputs = board.outputs
        assert outputs == (5 if series == 0 else 9)
        assert board.states() == [0] * outputs

        board.set(2, True)
        board.set(outputs, True)
        expected = [0] * outputs
        expected[1] = expected[outputs - 1] = 1
        assert board.states() == expected

        board.set(outputs, False)
        expected[outputs - 1] = 0
        assert board.states() == expected

        pattern = ([1, 0] * 5)[:outputs]
        board.set_all(pattern)
        assert board.states() == pattern

        # Refused before anything is sent: the state stays.
        refused = rf"^output {outputs + 1} is out of range: 1 to {outputs}$"
        with pytest.raises(ValueError, match=refused):
            board.set(outputs + 1, True)
        with pytest.raises(TypeError, match=r"^state must be"):
            board.set(1, "of")
        assert board.states() == pattern
        board.set_all([0] * outputs)


def test_two_boards_of_one_board_share_its_open():
    (series, number), _ = sorted(PRESENT.items())[0]
    with Board(series, number) as first:
        with Board(series, number) as second:
            second.set(1, True)
        assert first.states()[0] == 1  # still open after the other was closed
        first.set(1, False)


def test_boards_open_at_once_keep_apart():
    boards = [Board(series, number) for series, number in sorted(PRESENT)]
    try:
        for chosen in boards:
            chosen.set(1, True)
            for board in boards:
                assert board.states()[0] == (1 if board is chosen else 0), (chosen, board)
            chosen.set(1, False)
    finally:
        for board in boards:
            board.close()


@pytest.mark.parametrize("series, number", ABSENT[:2])
def test_an_absent_board_raises_naming_it(series, number):
    with pytest.raises(MirdaneError, match=rf"board {series}:{number}: openMirdane returned NULL"):
        Board(series, number)


def test_the_raw_functions_with_their_declared_types():
    library = mirdane.default_library()
    (series, number), _ = sorted(PRESENT.items())[0]
    outputs = 5 if series == 0 else 9
    handle = library.openMirdane(None, series, number)
    assert isinstance(handle, int) and handle != 0
    assert library.openMirdane(None, series, number) == handle  # the same board, the same handle
    values = (c_uint8 * outputs)(*([1] * outputs))
    assert library.writeRelayOutputAll(handle, series, number, values, outputs) == 0
    states = (c_uint8 * outputs)()
    assert library.readRelayData(handle, series, number, states, outputs) == 0
    assert list(states) == [1] * outputs
    assert library.writeRelayOutput(handle, series, number, 1, 0) == 0
    assert library.readRelayData(handle, series, number, states, outputs) == 0
    assert list(states) == [0] + [1] * (outputs - 1)
    # Refused by the library itself, with nothing sent: the state stays.
    assert library.writeRelayOutput(handle, series, number, outputs + 1, 1) == -1
    assert library.readRelayData(handle, series, number, states, outputs) == 0
    assert list(states) == [0] + [1] * (outputs - 1)
    assert library.closeMirdane(handle, series, number) == 0
    assert library.closeMirdane(handle, series, number) == -1
    with Board(series, number) as board:
        board.set_all([0] * outputs)


# Last, so that what the driving test finds on the boards is what this left.
def test_leaves_each_board_as_listed():
    for (series, number), final in sorted(PRESENT.items()):
        with Board(series, number) as board:
            board.set_all(final)
            assert board.states() == final
