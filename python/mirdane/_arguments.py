"""What a board address, an output number and a state may be, checked before any call.

ctypes would cut a Python int to the C type's width and take any object's truth as a state, so
``Board(0, 2**32 + 4)`` would reach board 0:4. Every argument is checked here first; a refused one
raises before anything is opened or sent.
"""

from __future__ import annotations

import operator
import reprlib
from typing import Any, Dict, Iterable, List, Tuple

__all__ = ["OUTPUTS", "BOARD_NUMBERS", "board_address", "output", "shown", "state", "states"]

#: Outputs of a board of each series: 0 is the five-output board, 1 the nine-output one.
#: The library holds the same table; the package's tests check that the two agree.
OUTPUTS: Dict[int, int] = {0: 5, 1: 9}
#: The board numbers of each series.
BOARD_NUMBERS = range(1, 6)

_WORDS = {"on": 1, "off": 0}
_STATES = "True/False, 1/0 or 'on'/'off'"
_shown = reprlib.Repr()
_shown.maxstring = _shown.maxother = 40


def shown(value: Any) -> str:
    """``repr(value)``, kept short: a huge number or a long list stays one line in a message."""
    if isinstance(value, int) and not isinstance(value, bool) and value.bit_length() > 64:
        return f"<an int of {value.bit_length()} bits>"
    return _shown.repr(value)


def _number(value: Any, what: str, allowed: range) -> int:
    # bool is an int to Python, but Board(True, 1) is a mistake rather than series 1.
    if isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not the bool {value}")
    try:
        number = operator.index(value)  # int, or an int-like such as numpy's integers
    except TypeError:
        kind = type(value).__name__
        raise TypeError(f"{what} must be an int, not {kind} {shown(value)}") from None
    if number not in allowed:
        raise ValueError(
            f"{what} {shown(number)} is out of range: {allowed.start} to {allowed.stop - 1}"
        )
    return number


def board_address(series: Any, number: Any) -> Tuple[int, int]:
    """The checked (series, number) of a board."""
    return (
        _number(series, "series", range(min(OUTPUTS), max(OUTPUTS) + 1)),
        _number(number, "board number", BOARD_NUMBERS),
    )


def output(value: Any, outputs: int) -> int:
    """The checked number of one of a board's ``outputs`` outputs, 1 first."""
    return _number(value, "output", range(1, outputs + 1))


def state(value: Any, what: str = "state") -> int:
    """1 for on, 0 for off: from a bool, the int 0 or 1, or "on" / "off" in any case."""
    if isinstance(value, str):
        word = _WORDS.get(value.lower())
        if word is not None:
            return word
    else:
        try:
            number = operator.index(value)
        except TypeError:
            pass
        else:
            if number in (0, 1):
                return number
    raise TypeError(f"{what} must be {_STATES}, not {shown(value)}")


def states(values: Iterable[Any], outputs: int) -> List[int]:
    """Exactly ``outputs`` checked states, output 1 first."""
    if isinstance(values, str):
        raise TypeError(f"the states must be a sequence of {_STATES}, one per output, not a string")
    try:
        items = iter(values)
    except TypeError:
        raise TypeError(
            f"the states must be a sequence, one per output, not {shown(values)}"
        ) from None
    taken = []
    for item in items:  # stops after one too many, so an endless iterator is refused too
        taken.append(item)
        if len(taken) > outputs:
            raise ValueError(f"more than {outputs} states for {outputs} outputs")
    if len(taken) != outputs:
        raise ValueError(f"{len(taken)} states for {outputs} outputs: give one per output")
    return [state(item, f"the state of output {place}") for place, item in enumerate(taken, 1)]
