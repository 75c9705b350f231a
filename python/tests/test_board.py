"""Board, the Pythonic layer, on the simulated library."""

from __future__ import annotations

from ctypes import c_uint8

import pytest

import mirdane
from mirdane import Board, MirdaneError, _arguments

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


def test_states_may_be_bools_zero_and_one_or_on_and_off(all_boards):
    with Board(0, 5, all_boards) as board:
        board.set_all([True, 0, "ON", "off", 1])
        assert board.states() == [1, 0, 1, 0, 1]
        for output, on, expected in [(1, "Off", 0), (2, "on", 1), (3, False, 0), (4, 1, 1)]:
            board.set(output, on)
            assert board.states()[output - 1] == expected
        assert board.states() == [0, 1, 0, 1, 1]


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


HUGE = 10**5000  # its decimal text is longer than Python will even make


# Each refused before any call: ctypes would have cut the number to 32 bits (2**32 + 3 is 3) or
# taken the state's truth ("off" and 2 are true).
@pytest.mark.parametrize(
    "action, error, message",
    [
        (lambda b: b.set(2**32 + 3, True), ValueError, r"^output 4294967299 is out of range: 1 to 5$"),
        (lambda b: b.set(0, True), ValueError, r"^output 0 is out of range: 1 to 5$"),
        (lambda b: b.set(6, False), ValueError, r"^output 6 is out of range: 1 to 5$"),
        (lambda b: b.set(-2**31, True), ValueError, r"output -2147483648 is out of range"),
        (lambda b: b.set(HUGE, True), ValueError, r"^output <an int of 16610 bits> is out"),
        (lambda b: b.set(True, True), TypeError, r"^output must be an int, not the bool True$"),
        (lambda b: b.set(3.0, True), TypeError, r"^output must be an int, not float 3.0$"),
        (lambda b: b.set("3", True), TypeError, r"^output must be an int, not str '3'$"),
        (lambda b: b.set(3, "of"), TypeError, r"^state must be True/False, 1/0 or 'on'/'off', not 'of'$"),
        (lambda b: b.set(3, 2), TypeError, r"^state must be .*, not 2$"),
        (lambda b: b.set(3, -1), TypeError, r"^state must be .*, not -1$"),
        (lambda b: b.set(3, 1.0), TypeError, r"^state must be .*, not 1.0$"),
        (lambda b: b.set(3, None), TypeError, r"^state must be .*, not None$"),
        (lambda b: b.set(3, [1]), TypeError, r"^state must be .*, not \[1\]$"),
        (lambda b: b.set_all("10000"), TypeError, r"one per output, not a string$"),
        (lambda b: b.set_all(["off"] * 4 + ["yes"]), TypeError, r"^the state of output 5 must be"),
        (lambda b: b.set_all([1, 1, 256, 1, 1]), TypeError, r"^the state of output 3 .*, not 256$"),
        (lambda b: b.set_all([1, 1, 1, 1]), ValueError, r"^4 states for 5 outputs: give one per"),
        (lambda b: b.set_all([]), ValueError, r"^0 states for 5 outputs"),
        (lambda b: b.set_all([0] * 6), ValueError, r"^more than 5 states for 5 outputs$"),
        (lambda b: b.set_all(range(10**6)), ValueError, r"^more than 5 states for 5 outputs$"),
        (lambda b: b.set_all(iter(int, 1)), ValueError, r"^more than 5 states"),  # endless
        (lambda b: b.set_all(5), TypeError, r"^the states must be a sequence, one per output, not 5$"),
    ],
)
def test_a_refused_argument_raises_and_sends_nothing(all_boards, exchanges, action, error, message):
    with Board(0, 4, all_boards) as board:
        board.set_all([0, 0, 1, 0, 0])
        sent = len(exchanges)
        with pytest.raises(error, match=message) as raised:
            action(board)
        assert len(str(raised.value)) < 100
        assert len(exchanges) == sent  # nothing reached the board
        assert board.states() == [0, 0, 1, 0, 0]


@pytest.mark.parametrize(
    "series, number, error, message",
    [
        (2**32, 1, ValueError, r"^series 4294967296 is out of range: 0 to 1$"),
        (0, 2**32 + 4, ValueError, r"^board number 4294967300 is out of range: 1 to 5$"),
        (2, 1, ValueError, r"^series 2 is out of range: 0 to 1$"),
        (-1, 1, ValueError, r"^series -1 is out of range"),
        (0, 0, ValueError, r"^board number 0 is out of range: 1 to 5$"),
        (1, 6, ValueError, r"^board number 6 is out of range"),
        pytest.param(HUGE, 1, ValueError, r"^series <an int of 16610 bits> is out of range",
                     id="huge"),
        (False, 1, TypeError, r"^series must be an int, not the bool False$"),
        (0, True, TypeError, r"^board number must be an int, not the bool True$"),
        ("0", 1, TypeError, r"^series must be an int, not str '0'$"),
        (0, 1.0, TypeError, r"^board number must be an int, not float 1.0$"),
        (0, None, TypeError, r"^board number must be an int, not NoneType None$"),
    ],
)
def test_an_address_refused_opens_nothing(all_boards, exchanges, series, number, error, message):
    with pytest.raises(error, match=message):
        Board(series, number, all_boards)
    assert exchanges == []  # an open would have probed the board


def test_a_refused_call_raises_naming_board_and_call(all_boards):
    board = Board(1, 4, all_boards)
    with Board(1, 4, all_boards) as other:
        all_boards.closeMirdane(board._handle, 1, 4)  # the handle both share, closed behind them
        with pytest.raises(MirdaneError, match=r"^board 1:4: writeRelayOutput\(output=2, state=1\) "
                           r"returned -1: the board did not answer, refused, or was closed$") as raised:
            other.set(2, "on")
        assert (raised.value.series, raised.value.number, raised.value.call) == (
            1, 4, "writeRelayOutput(output=2, state=1)")
        with pytest.raises(MirdaneError, match=r"^board 1:4: writeRelayOutputAll\(values=\[1, 0, 1, "
                           r"0, 0, 0, 0, 0, 0\]\) returned -1"):
            board.set_all([1, 0, 1] + [0] * 6)
        with Board(1, 4, all_boards) as again:  # a new open gives every sharer the new handle
            assert again._handle == board._handle == other._handle
            board.set(9, True)
            assert other.states() == [0] * 8 + [1]
    board.close()
    assert all_boards.closeMirdane(other._handle, 1, 4) == -1


def test_boards_for_one_board_share_its_open(all_boards):
    first = Board(0, 3, all_boards)
    second = Board(0, 3, all_boards)
    handle = first._handle
    assert second._handle == handle
    first.set(2, True)
    first.close()
    assert not first.is_open and second.is_open
    assert second.states() == [0, 1, 0, 0, 0]  # still open in the library
    second.set(2, False)
    with pytest.raises(MirdaneError, match=r"board 0:3: call on a closed board"):
        first.set(1, True)
    first.close()  # a second close of the same Board does not count again
    assert second.states() == [0, 0, 0, 0, 0]
    second.close()
    assert all_boards.closeMirdane(handle, 0, 3) == -1  # the last one closed it in the library

    with Board(0, 3, all_boards) as outer:
        with Board(0, 3, all_boards):
            pass
        outer.set(5, True)
        assert outer.states() == [0, 0, 0, 0, 1]


def test_the_output_counts_are_the_library_s(all_boards):
    """The package's copy of the library's tables agrees with what the library accepts."""
    library = all_boards
    for series in range(-2, 4):
        for number in range(-1, 8):
            handle = library.openMirdane(None, series, number)
            valid = series in _arguments.OUTPUTS and number in _arguments.BOARD_NUMBERS
            assert (handle is not None) == valid, (series, number)
            if handle is not None:
                assert library.closeMirdane(handle, series, number) == 0
    for series, outputs in _arguments.OUTPUTS.items():
        handle = library.openMirdane(None, series, 1)
        accepted = [
            output for output in range(-1, 12)
            if library.writeRelayOutput(handle, series, 1, output, 0) == 0
        ]
        assert accepted == list(range(1, outputs + 1)), series
        buffer = (c_uint8 * 16)()
        assert [
            count for count in range(16)
            if library.writeRelayOutputAll(handle, series, 1, buffer, count) == 0
        ] == [outputs]
        assert [
            length for length in range(16)
            if library.readRelayData(handle, series, 1, buffer, length) == 0
        ] == list(range(1, outputs + 1))
        library.closeMirdane(handle, series, 1)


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
