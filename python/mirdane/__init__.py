"""mirdane: drive five- and nine-output USB relay boards from Python.

A thin layer over the mirdane library's five C functions, through ctypes::

    from mirdane import Board

    with Board(0, 1) as board:       # series 0 (five outputs), board 1
        board.set(3, True)           # output 3 on
        board.set_all([1, 0, 1, 0, 1])
        print(board.states())        # [1, 0, 1, 0, 1]

Every error is a :class:`MirdaneError`: a failed call on a board, or
:class:`LibraryNotFoundError` when the library cannot be loaded.

The raw functions, declared exactly as in ``mirdane.h``, are on :class:`Library`::

    library = mirdane.default_library()
    handle = library.openMirdane(None, 0, 1)
"""

from importlib.metadata import PackageNotFoundError, version

from ._errors import LibraryNotFoundError, MirdaneError
from ._library import LIBRARY_VARIABLE, Library, default_library
from .board import Board

try:
    __version__ = version("mirdane")
except PackageNotFoundError:  # imported from the source tree, not installed
    __version__ = "unknown"

__all__ = [
    "Board",
    "MirdaneError",
    "Library",
    "LibraryNotFoundError",
    "LIBRARY_VARIABLE",
    "default_library",
    "__version__",
]
