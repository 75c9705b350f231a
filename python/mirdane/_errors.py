"""The package's errors: every one is a MirdaneError, so one ``except`` catches them all."""

from __future__ import annotations

from typing import Optional

__all__ = ["MirdaneError", "LibraryNotFoundError"]


class MirdaneError(Exception):
    """A call on a board failed, or the library could not be loaded.

    For a failed call (``openMirdane`` returned NULL, another call -1), :attr:`series`,
    :attr:`number` and :attr:`call` say which; the library does not say why, so ``str(error)``
    names the board, the call and what can cause it.
    """

    def __init__(
        self,
        message: str,
        series: Optional[int] = None,
        number: Optional[int] = None,
        call: Optional[str] = None,
    ) -> None:
        super().__init__(message)
        self.series = series  #: the board's series (0 or 1), or None
        self.number = number  #: the board's number (1 to 5), or None
        self.call = call  #: the failed call with its arguments, or None


class LibraryNotFoundError(MirdaneError, OSError):
    """The mirdane library could not be found or loaded, or the file is not a mirdane library.

    The message says where the package looked and how to point it at another file. It is also
    an ``OSError``, as a failed load is.
    """
