"""Board, the Pythonic layer, on the simulated library."""

from __future__ import annotations

import pytest

import mirdane
from mirdane import Board, MirdaneError

ALL_BOARDS = [(series, number) for series in (0, 1) for number in range(1, 6)]


@pytest.mark.parametrize("series, number, outputs", [(0, 3, 5), (1, 4, 9)])
def test_set_set_all_and_states_round_trip(all_boards, series, number, outputs):
    with Board(series, number, all_boards) as board:
        assert board.outputs == outputs
        assert board.states() == [0] * outputs

        board.set(2, True)
        board.set(outputs, True)
        expected = [0] * outputs
        expected[1] = expected[outputs - 1] = 1
        assert board.states() == expected

        board.set(2, False)
        expected[1] = 0
        assert board.states() == expected

        pattern = [1, 0] * 4 + [1]
        board.set_all(pattern[:outputs])
        assert board.states() == pattern[:outputs]


def test_set_all_switches_on_every_true_value(all_boards):
    # 256 and 512 would be 0 as a C byte: each value is judged by its truth first.
    with Board(0, 5, all_boards) as board:
        board.set_all([256, 0, True, 512, -1])
        assert board.states() == [1, 0, 1, 1, 1]
        board.set_all(iter([0, 0, 0, 0, False]))
        assert board.states() == [0, 0, 0, 0, 0]


def test_closing_gives_the_board_back(all_boards):
    with Board(1, 1, all_boards) as board:
        handle = board._handle
        assert board.is_open
    assert not board.is_open
    assert all_boards.closeMirdane(handle, 1, 1) == -1  # the library no longer holds it
    board.close()  # closing twice does nothing

    with pytest.raises(MirdaneError, match=r"board 1:1: call on a closed board"):
        board.set(1, True)
    with pytest.raises(MirdaneError, match=r"board 1:1: call on a closed board"):
        board.states()

    with Board(1, 1, all_boards) as again:  # opens afresh
        assert again.states() == [0] * 9


def test_the_board_is_closed_when_the_block_raises(all_boards):
    with pytest.raises(ZeroDivisionError):
        with Board(0, 2, all_boards) as board:
            1 / 0
    assert not board.is_open
    with Board(0, 2, all_boards):
        pass


@pytest.mark.parametrize(
    "action, message",
    [
        (lambda b: b.set(0, True), r"board 0:4: writeRelayOutput\(output=0, state=1\) returned -1"),
        (lambda b: b.set(6, False), r"board 0:4: writeRelayOutput\(output=6, state=0\) returned -1"),
        (
            lambda b: b.set_all([1, 1, 1, 1]),
            r"board 0:4: writeRelayOutputAll\(values=\[1, 1, 1, 1\], count=4\) returned -1",
        ),
        (lambda b: b.set_all([]), r"board 0:4: writeRelayOutputAll\(values=\[\], count=0\)"),
    ],
)
def test_a_refused_call_raises_naming_board_and_call(all_boards, action, message):
    with Board(0, 4, all_boards) as board:
        with pytest.raises(MirdaneError, match=message) as raised:
            action(board)
        assert (raised.value.series, raised.value.number) == (0, 4)
        assert raised.value.call.startswith(("writeRelayOutput", "writeRelayOutputAll"))
        board.set(1, True)  # still open and working after the failure
        assert board.states()[0] == 1


@pytest.mark.parametrize("series, number", [(2, 1), (-1, 1), (0, 0), (0, 6), (1, 6)])
def test_an_address_out_of_range_raises_on_open(all_boards, series, number):
    with pytest.raises(MirdaneError, match=rf"board {series}:{number}: openMirdane returned NULL"):
        Board(series, number, all_boards)


def test_a_closed_handle_fails_with_the_library_s_minus_one(all_boards):
    board = Board(1, 5, all_boards)
    all_boards.closeMirdane(board._handle, 1, 5)  # closed behind the Board's back
    with pytest.raises(MirdaneError, match=r"board 1:5: readRelayData\(length=9\) returned -1"):
        board.states()
    with pytest.raises(MirdaneError, match=r"board 1:5: closeMirdane returned -1"):
        board.close()
    assert not board.is_open


@pytest.mark.parametrize(
    "boards, present",
    [
        (None, ALL_BOARDS),
        ("0:2,1:4", [(0, 2), (1, 4)]),
        ("1:1", [(1, 1)]),
        ("none", []),
        ("", []),
        ("0:7", []),  # invalid: no board at all
        ("0:2,1:9", []),
    ],
)
def test_mirdane_sim_boards_chooses_the_boards_present(simulated, boards, present):
    library = simulated(boards)
    found = []
    for series, number in ALL_BOARDS:
        try:
            with Board(series, number, library):
                found.append((series, number))
        except MirdaneError as error:
            assert error.call == "openMirdane"
            assert f"board {series}:{number}:" in str(error)
    assert found == present


def test_repr_names_the_board(all_boards):
    board = Board(0, 1, all_boards)
    assert repr(board) == "<mirdane.Board 0:1 (5 outputs, open)>"
    board.close()
    assert repr(board) == "<mirdane.Board 0:1 (5 outputs, closed)>"


def test_the_package_says_its_version():
    assert mirdane.__version__ not in ("", "unknown")
