"""Finding the mirdane library and declaring its five functions with their exact C types."""

from __future__ import annotations

import ctypes
import os
import sys
from ctypes import POINTER, c_int32, c_uint8, c_void_p
from pathlib import Path
from typing import Any, Callable, List, Optional, Tuple, Union

__all__ = ["Library", "LibraryNotFoundError", "LIBRARY_VARIABLE", "default_library"]

#: Environment variable naming the library file to load, e.g. ``libmirdane-sim.so``.
LIBRARY_VARIABLE = "MIRDANE_LIBRARY"

_WINDOWS = sys.platform == "win32"

# The name the system's loader knows the installed library by: its soname on Linux (major
# version 1), the DLL's name on Windows.
_SYSTEM_NAME = "mirdane.dll" if _WINDOWS else "libmirdane.so.1"
# Names a library copied into the package folder may have.
_BESIDE_NAMES = ("mirdane.dll",) if _WINDOWS else ("libmirdane.so.1", "libmirdane.so")

_Handle = Optional[int]
_Bytes = Any  # a ctypes array of c_uint8, or POINTER(c_uint8)

# name, result type, argument types: exactly as include/mirdane.h declares them.
_SIGNATURES: List[Tuple[str, Any, List[Any]]] = [
    ("openMirdane", c_void_p, [c_void_p, c_int32, c_int32]),
    ("closeMirdane", c_int32, [c_void_p, c_int32, c_int32]),
    ("writeRelayOutput", c_int32, [c_void_p, c_int32, c_int32, c_int32, c_uint8]),
    ("writeRelayOutputAll", c_int32, [c_void_p, c_int32, c_int32, POINTER(c_uint8), c_int32]),
    ("readRelayData", c_int32, [c_void_p, c_int32, c_int32, POINTER(c_uint8), c_int32]),
]


class LibraryNotFoundError(OSError):
    """The mirdane library could not be found or loaded."""


class Library:
    """One loaded mirdane library with its five functions, as the C header declares them.

    The functions are the library's own (ctypes function objects): handles are ``int`` or
    ``None`` (``c_void_p``, pointer-sized), results are 0 / -1, and buffers are ctypes arrays of
    ``c_uint8``. :class:`mirdane.Board` wraps them for everyday use.

    Where the library comes from, first match wins:

    1. ``path``, when given;
    2. the file named by the ``MIRDANE_LIBRARY`` environment variable;
    3. a library beside this module (``mirdane.dll`` on Windows, ``libmirdane.so.1`` or
       ``libmirdane.so`` on Linux), copied there on purpose;
    4. the installed system library, through the system's loader (``libmirdane.so.1`` on Linux;
       ``mirdane.dll`` on Windows, where Python does not search ``PATH`` for it).

    A path given by the first two is used as it is, with no fallback, so a wrong path is an
    error rather than a silent switch to another library.
    """

    openMirdane: Callable[[_Handle, int, int], _Handle]
    closeMirdane: Callable[[_Handle, int, int], int]
    writeRelayOutput: Callable[[_Handle, int, int, int, int], int]
    writeRelayOutputAll: Callable[[_Handle, int, int, _Bytes, int], int]
    readRelayData: Callable[[_Handle, int, int, _Bytes, int], int]

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None) -> None:
        #: The file or name that was loaded.
        self.path: str = _load_target(path)
        # 64-bit Windows has a single calling convention; WinDLL states the header's intent.
        loader = getattr(ctypes, "WinDLL") if _WINDOWS else ctypes.CDLL
        try:
            self._dll = loader(self.path)
        except OSError as error:
            raise LibraryNotFoundError(
                f"cannot load the mirdane library {self.path!r}: {error}. "
                f"Pass its path, or set {LIBRARY_VARIABLE} to it."
            ) from error
        for name, restype, argtypes in _SIGNATURES:
            function = getattr(self._dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def __repr__(self) -> str:
        return f"Library({self.path!r})"


def _load_target(path: Union[str, "os.PathLike[str]", None]) -> str:
    if path is not None:
        return os.fspath(path)
    named = os.environ.get(LIBRARY_VARIABLE)
    if named:
        return named
    here = Path(__file__).resolve().parent
    for name in _BESIDE_NAMES:
        if (here / name).is_file():
            return str(here / name)
    return _SYSTEM_NAME


_default: Optional[Library] = None


def default_library() -> Library:
    """The library :class:`mirdane.Board` uses when given none, loaded on first use.

    Threads racing here load the same file twice, which the system loader shares.
    """
    global _default
    if _default is None:
        _default = Library()
    return _default
