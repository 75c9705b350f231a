"""A board as a Python object: open on creation, closed by ``close()`` or a ``with`` block."""

from __future__ import annotations

from ctypes import c_uint8
from types import TracebackType
from typing import Iterable, List, Optional, Type, Union

from ._library import Library, default_library

__all__ = ["Board", "MirdaneError"]

_OUTPUTS = {0: 5, 1: 9}  # outputs of a board of each series


class MirdaneError(Exception):
    """A call on a board failed: ``openMirdane`` returned NULL or another call returned -1.

    The library does not say why; ``str(error)`` names the board, the call and what can cause it.
    """

    def __init__(self, series: int, number: int, call: str, reason: str) -> None:
        self.series = series  #: the board's series (0 or 1)
        self.number = number  #: the board's number (1 to 5)
        self.call = call  #: the failed call, with its arguments
        super().__init__(f"board {series}:{number}: {call} {reason}")


class Board:
    """One relay board, opened through the library's ``openMirdane``.

    ``series`` 0 is the five-output board, 1 the nine-output one; ``number`` is 1 to 5.
    Outputs count from 1. Use it in a ``with`` block, or call :meth:`close`::

        with Board(0, 1) as board:
            board.set(3, True)
            print(board.states())

    Every failing call raises :class:`MirdaneError`. After one, the board is still open: retry,
    close, or open it again.
    """

    def __init__(self, series: int, number: int, library: Optional[Library] = None) -> None:
        self.series = series
        self.number = number
        self._library = library if library is not None else default_library()
        handle = self._library.openMirdane(None, series, number)
        if not handle:
            raise MirdaneError(
                series,
                number,
                "openMirdane",
                "returned NULL: no such board answers, or the series or number is out of range",
            )
        self._handle: Optional[int] = handle
        #: How many outputs the board has: 5 (series 0) or 9 (series 1).
        self.outputs: int = _OUTPUTS[series]

    @property
    def is_open(self) -> bool:
        """True until :meth:`close` has been called."""
        return self._handle is not None

    def set(self, output: int, on: bool) -> None:
        """Switches output ``output`` (1 to :attr:`outputs`) on or off."""
        state = 1 if on else 0
        self._check(
            self._library.writeRelayOutput(self._open_handle(), self.series, self.number, output,
                                           state),
            f"writeRelayOutput(output={output}, state={state})",
        )

    def set_all(self, states: Iterable[Union[bool, int]]) -> None:
        """Sets every output at once, output 1 first: exactly :attr:`outputs` values, each
        switched on when true."""
        values = [1 if state else 0 for state in states]
        array = (c_uint8 * len(values))(*values)
        self._check(
            self._library.writeRelayOutputAll(self._open_handle(), self.series, self.number, array,
                                              len(values)),
            f"writeRelayOutputAll(values={values}, count={len(values)})",
        )

    def states(self) -> List[int]:
        """The board's state byte of every output, output 1 first, as the board sent them
        (0 off, 1 on)."""
        buffer = (c_uint8 * self.outputs)()
        self._check(
            self._library.readRelayData(self._open_handle(), self.series, self.number, buffer,
                                        self.outputs),
            f"readRelayData(length={self.outputs})",
        )
        return list(buffer)

    def close(self) -> None:
        """Gives the board back to the library. Closing a closed board does nothing."""
        if self._handle is None:
            return
        handle, self._handle = self._handle, None
        self._check(self._library.closeMirdane(handle, self.series, self.number), "closeMirdane")

    def __enter__(self) -> "Board":
        return self

    def __exit__(
        self,
        kind: Optional[Type[BaseException]],
        error: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "open" if self.is_open else "closed"
        return f"<mirdane.Board {self.series}:{self.number} ({self.outputs} outputs, {state})>"

    def _open_handle(self) -> int:
        if self._handle is None:
            raise MirdaneError(self.series, self.number, "call", "on a closed board")
        return self._handle

    def _check(self, result: int, call: str) -> None:
        if result != 0:
            raise MirdaneError(
                self.series,
                self.number,
                call,
                f"returned {result}: out of range, the board did not answer, or it refused",
            )
