"""A board as a Python object: open on creation, closed by ``close()`` or a ``with`` block."""

from __future__ import annotations

import threading
import weakref
from ctypes import c_uint8
from types import TracebackType
from typing import Any, Dict, Iterable, List, Optional, Tuple, Type

from . import _arguments
from ._errors import MirdaneError
from ._library import Library, default_library

__all__ = ["Board", "MirdaneError"]


class _SharedOpen:
    """One board's open, shared by every Board of that board on one Library."""

    def __init__(self) -> None:
        self.lock = threading.Lock()  # held across open and close, so they do not interleave
        self.handle: Optional[int] = None
        self.boards = 0  # open Board objects sharing it


_opens: "weakref.WeakKeyDictionary[Library, Dict[Tuple[int, int], _SharedOpen]]"
_opens = weakref.WeakKeyDictionary()
_opens_lock = threading.Lock()


def _shared_open(library: Library, address: Tuple[int, int]) -> _SharedOpen:
    with _opens_lock:
        return _opens.setdefault(library, {}).setdefault(address, _SharedOpen())


class Board:
    """One relay board, opened through the library's ``openMirdane``.

    ``series`` 0 is the five-output board, 1 the nine-output one; ``number`` is 1 to 5.
    Outputs count from 1. Use it in a ``with`` block, or call :meth:`close`::

        with Board(0, 1) as board:
            board.set(3, True)
            print(board.states())

    Arguments are checked before anything is opened or sent: a number (series, board, output)
    must be an ``int`` (not a ``bool``) and raises ``TypeError`` otherwise, ``ValueError`` when it
    is out of range; a state is ``True``/``False``, ``1``/``0`` or ``"on"``/``"off"`` (any case),
    and anything else raises ``TypeError``.

    Several Board objects for the same board on the same :class:`Library` share its open: each
    one opens it (the library hands out the same handle), and the board is closed in the library
    when the last of them is closed, so closing one leaves the others working. The raw
    ``closeMirdane`` on the library closes it for all of them.

    Every failing call raises :class:`MirdaneError`. After one, the board is still open: retry,
    close, or open it again.
    """

    def __init__(self, series: int, number: int, library: Optional[Library] = None) -> None:
        self.series, self.number = _arguments.board_address(series, number)
        #: How many outputs the board has: 5 (series 0) or 9 (series 1).
        self.outputs: int = _arguments.OUTPUTS[self.series]
        self._library = library if library is not None else default_library()
        self._shared = _shared_open(self._library, (self.series, self.number))
        self._open = False
        with self._shared.lock:
            handle = self._library.openMirdane(None, self.series, self.number)
            if not handle:
                raise self._error(
                    "openMirdane",
                    "returned NULL: no such board answers, or this user may not open it",
                )
            # A re-open may hand out a new handle (the board moved): every sharer uses it.
            self._shared.handle = handle
            self._shared.boards += 1
        self._open = True

    @property
    def is_open(self) -> bool:
        """True until :meth:`close` has been called."""
        return self._open

    @property
    def _handle(self) -> Optional[int]:
        return self._shared.handle if self._open else None

    def set(self, output: int, on: Any) -> None:
        """Switches output ``output`` (1 to :attr:`outputs`) on or off: ``on`` is ``True`` /
        ``False``, ``1`` / ``0`` or ``"on"`` / ``"off"``."""
        output = _arguments.output(output, self.outputs)
        state = _arguments.state(on)
        self._check(
            self._library.writeRelayOutput(self._open_handle(), self.series, self.number, output,
                                           state),
            f"writeRelayOutput(output={output}, state={state})",
        )

    def set_all(self, states: Iterable[Any]) -> None:
        """Sets every output at once, output 1 first: exactly :attr:`outputs` states, each as
        :meth:`set` takes it."""
        values = _arguments.states(states, self.outputs)
        array = (c_uint8 * len(values))(*values)
        self._check(
            self._library.writeRelayOutputAll(self._open_handle(), self.series, self.number, array,
                                              len(values)),
            f"writeRelayOutputAll(values={values})",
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
        """Lets go of the board; the last Board of a board closes it in the library. Closing a
        closed Board does nothing."""
        if not self._open:
            return
        self._open = False
        with self._shared.lock:
            self._shared.boards -= 1
            if self._shared.boards > 0:
                return
            handle, self._shared.handle = self._shared.handle, None
            result = self._library.closeMirdane(handle, self.series, self.number)
        self._check(result, "closeMirdane")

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

    def _open_handle(self) -> Optional[int]:
        if not self._open:
            raise self._error("call", "on a closed board")
        return self._shared.handle

    def _error(self, call: str, reason: str) -> MirdaneError:
        return MirdaneError(f"board {self.series}:{self.number}: {call} {reason}", self.series,
                            self.number, call)

    def _check(self, result: int, call: str) -> None:
        if result != 0:
            raise self._error(
                call, f"returned {result}: the board did not answer, refused, or was closed"
            )
