"""Finding the mirdane library and declaring its five functions with their exact C types."""

from __future__ import annotations

import ctypes
import os
import sys
from ctypes import POINTER, c_int32, c_uint8, c_void_p
from pathlib import Path
from typing import Any, Callable, List, Optional, Tuple, Union

from ._arguments import shown
from ._errors import LibraryNotFoundError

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


def _checked(ctype: Any, c_name: str, low: int, high: int) -> Any:
    """``ctype`` for an argument, refusing an int it would cut (ctypes keeps only the low bits)."""

    class Checked(ctype):  # type: ignore[misc, valid-type]
        @classmethod
        def from_param(cls, value: Any) -> Any:
            if isinstance(value, int) and not low <= value <= high:
                raise OverflowError(f"{shown(value)} does not fit {c_name}")
            return ctype.from_param(value)

    Checked.__name__ = ctype.__name__
    return Checked


_Int32 = _checked(c_int32, "int32_t", -(2**31), 2**31 - 1)
_Byte = _checked(c_uint8, "uint8_t", 0, 255)

# name, result type, argument types: as include/mirdane.h declares them.
_SIGNATURES: List[Tuple[str, Any, List[Any]]] = [
    ("openMirdane", c_void_p, [c_void_p, _Int32, _Int32]),
    ("closeMirdane", c_int32, [c_void_p, _Int32, _Int32]),
    ("writeRelayOutput", c_int32, [c_void_p, _Int32, _Int32, _Int32, _Byte]),
    ("writeRelayOutputAll", c_int32, [c_void_p, _Int32, _Int32, POINTER(c_uint8), _Int32]),
    ("readRelayData", c_int32, [c_void_p, _Int32, _Int32, POINTER(c_uint8), _Int32]),
]

_POINT_ELSEWHERE = (
    f"pass the library's path to mirdane.Library(path), or set {LIBRARY_VARIABLE} to it"
)


class Library:
    """One loaded mirdane library with its five functions, as the C header declares them.

    The functions are the library's own (ctypes function objects): handles are ``int`` or
    ``None`` (``c_void_p``, pointer-sized), results are 0 / -1, and buffers are ctypes arrays of
    ``c_uint8``. An int that does not fit its C type (``int32_t``, ``uint8_t``) raises
    ``ctypes.ArgumentError`` instead of being cut to its low bits. :class:`mirdane.Board` wraps
    them for everyday use and checks every argument against the board's ranges.

    Where the library comes from, first match wins:

    1. ``path``, when given;
    2. the file named by the ``MIRDANE_LIBRARY`` environment variable;
    3. a library beside this module (``mirdane.dll`` on Windows, ``libmirdane.so.1`` or
       ``libmirdane.so`` on Linux): the one a wheel built from the sources carries, or one copied
       there on purpose;
    4. the installed system library, through the system's loader (``libmirdane.so.1`` on Linux;
       ``mirdane.dll`` on Windows, where Python does not search ``PATH`` for it).

    A path given by the first two is used as it is, with no fallback, so a wrong path is an
    error rather than a silent switch to another library. A bare file name there (no folder,
    e.g. ``libmirdane-sim.so.1``) is looked for beside this module first, then by the system's
    loader. Raises :class:`LibraryNotFoundError` when the file cannot be loaded or does not
    export the five functions.
    """

    openMirdane: Callable[[_Handle, int, int], _Handle]
    closeMirdane: Callable[[_Handle, int, int], int]
    writeRelayOutput: Callable[[_Handle, int, int, int, int], int]
    writeRelayOutputAll: Callable[[_Handle, int, int, _Bytes, int], int]
    readRelayData: Callable[[_Handle, int, int, _Bytes, int], int]

    def __init__(self, path: Union[str, "os.PathLike[str]", None] = None) -> None:
        target, origin = _load_target(path)
        #: The file or name that was loaded.
        self.path: str = target
        if not target:
            raise LibraryNotFoundError(
                f"{origin} is empty: it names no file, so no mirdane library; {_POINT_ELSEWHERE}"
            )
        # 64-bit Windows has a single calling convention; WinDLL states the header's intent.
        loader = getattr(ctypes, "WinDLL") if _WINDOWS else ctypes.CDLL
        try:
            self._dll = loader(target)
        except OSError as error:
            raise LibraryNotFoundError(
                f"cannot load the mirdane library {target!r} ({origin}): {error}; "
                f"{_POINT_ELSEWHERE}"
            ) from error
        missing = [name for name, _, _ in _SIGNATURES if not hasattr(self._dll, name)]
        if missing:
            raise LibraryNotFoundError(
                f"{target!r} ({origin}) is not a mirdane library: it does not export "
                f"{', '.join(missing)}; {_POINT_ELSEWHERE}"
            )
        for name, restype, argtypes in _SIGNATURES:
            function = getattr(self._dll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def __repr__(self) -> str:
        return f"Library({self.path!r})"


def _beside(name: str) -> Optional[Path]:
    candidate = Path(__file__).resolve().parent / name
    return candidate if candidate.is_file() else None


def _load_target(path: Union[str, "os.PathLike[str]", None]) -> Tuple[str, str]:
    """The file or name to load, and where it came from (for messages)."""
    if path is not None:
        named, origin = os.fspath(path), "the path given to Library()"
    else:
        named, origin = os.environ.get(LIBRARY_VARIABLE, ""), f"the file {LIBRARY_VARIABLE} names"
        if not named:
            for name in _BESIDE_NAMES:
                found = _beside(name)
                if found is not None:
                    return str(found), "beside the mirdane package"
            folder = Path(__file__).resolve().parent
            return _SYSTEM_NAME, (
                f"{LIBRARY_VARIABLE} is not set, none of {', '.join(_BESIDE_NAMES)} is in "
                f"{folder}, so the system's loader was asked"
            )
    if named and os.path.basename(named) == named:
        found = _beside(named)
        if found is not None:
            return str(found), f"{origin}, found beside the mirdane package"
    return named, origin


_default: Optional[Library] = None


def default_library() -> Library:
    """The library :class:`mirdane.Board` uses when given none, loaded on first use.

    Threads racing here load the same file twice, which the system loader shares.
    """
    global _default
    if _default is None:
        _default = Library()
    return _default
