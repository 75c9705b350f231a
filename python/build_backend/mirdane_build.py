"""The package's own build backend: pip needs nothing else installed to build or install it.

A wheel holds the mirdane package and its metadata. Built in a checkout of the sources on Linux,
it also holds the two libraries, built by CMake from that checkout (Release): libmirdane.so.1 and
libmirdane-sim.so.1 beside the package's modules, where the package finds them, so the wheel is
tagged for this platform. Anywhere else (a copy of this folder on its own, an sdist, Windows) the
wheel is pure Python and the package uses the installed library.

Environment:
  MIRDANE_BUNDLE_LIBRARIES=0   build the package alone, even in a checkout
  MIRDANE_WHEEL_BUILD_DIR      CMake's build folder (default: build/python-wheel in the checkout)
  CMAKE_BUILD_PARALLEL_LEVEL   parallel build jobs (default: every processor)
"""

from __future__ import annotations

import base64
import hashlib
import io
import os
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import zipfile
from pathlib import Path
from typing import Dict, List, Optional

NAME = "mirdane"
VERSION = "1.0.0"  # the checkout's VERSION file; the test suite checks that the two agree
SUMMARY = "Drive five- and nine-output USB relay boards through the mirdane library (ctypes)"
REQUIRES_PYTHON = ">=3.8"
LICENSE = "MIT"
CLASSIFIERS = [
    "License :: OSI Approved :: MIT License",
    "Programming Language :: Python :: 3",
    "Operating System :: POSIX :: Linux",
    "Operating System :: Microsoft :: Windows",
    "Typing :: Typed",
]

HERE = Path(__file__).resolve().parent.parent  # the python/ folder
CHECKOUT = HERE.parent
BUNDLED = ("libmirdane.so.1", "libmirdane-sim.so.1")  # the names the package looks for
DIST_INFO = f"{NAME}-{VERSION}.dist-info"


def _metadata() -> str:
    fields = [
        ("Metadata-Version", "2.1"),
        ("Name", NAME),
        ("Version", VERSION),
        ("Summary", SUMMARY),
        ("Requires-Python", REQUIRES_PYTHON),
        ("License", LICENSE),
        *(("Classifier", classifier) for classifier in CLASSIFIERS),
        ("Description-Content-Type", "text/markdown"),
    ]
    head = "".join(f"{key}: {value}\n" for key, value in fields)
    return head + "\n" + (HERE / "README.md").read_text(encoding="utf-8")


def _in_checkout() -> bool:
    return (CHECKOUT / "CMakeLists.txt").is_file() and (
        CHECKOUT / "include" / "mirdane.h"
    ).is_file()


def _bundles_libraries() -> bool:
    wanted = os.environ.get("MIRDANE_BUNDLE_LIBRARIES", "1") != "0"
    return wanted and sys.platform.startswith("linux") and _in_checkout()


def _run(command: List[str]) -> None:
    print("+", " ".join(command), file=sys.stderr, flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


def _build_libraries() -> Dict[str, Path]:
    """Builds the two libraries from the checkout; their files by the names they go in as."""
    if shutil.which("cmake") is None:
        raise RuntimeError(
            "building the mirdane libraries into the wheel needs CMake and a C++17 compiler "
            "(Debian: apt-get install cmake g++), which are not on PATH; or set "
            "MIRDANE_BUNDLE_LIBRARIES=0 to build the package alone (it then uses the installed "
            "library)"
        )
    build = Path(os.environ.get("MIRDANE_WHEEL_BUILD_DIR") or CHECKOUT / "build" / "python-wheel")
    _run(["cmake", "-S", str(CHECKOUT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
          "-DMIRDANE_BUILD_TESTS=OFF", "-DMIRDANE_BUILD_BENCHMARKS=OFF",
          "-DMIRDANE_BUILD_TOOLS=OFF"])
    jobs = ["--parallel", str(os.cpu_count() or 1)]
    if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
        jobs = []  # CMake takes the variable's count itself
    _run(["cmake", "--build", str(build), "--target", "mirdane", "mirdane-sim", *jobs])
    found = {}
    for name in BUNDLED:
        matches = sorted(build.rglob(name))
        if not matches:
            raise RuntimeError(f"the CMake build in {build} made no {name}")
        found[name] = matches[0].resolve()  # the file itself: a wheel holds no links
    return found


def _platform_tag() -> str:
    return sysconfig.get_platform().replace("-", "_").replace(".", "_")


class _Wheel:
    """A wheel being written, with the RECORD its installer checks."""

    def __init__(self, path: Path) -> None:
        self._zip = zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED)
        self._record: List[str] = []

    def add(self, name: str, data: bytes, executable: bool = False) -> None:
        info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
        info.external_attr = (0o755 if executable else 0o644) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        self._zip.writestr(info, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        self._record.append(f"{name},sha256={digest},{len(data)}")

    def close(self) -> None:
        record = f"{DIST_INFO}/RECORD"
        self._zip.writestr(record, "\n".join(self._record + [f"{record},,"]) + "\n")
        self._zip.close()


def _package_files() -> List[Path]:
    folder = HERE / NAME
    return sorted(p for p in folder.iterdir() if p.suffix in (".py", ".typed") and p.is_file())


def _write_wheel(directory: str, tag: str, contents: Dict[str, bytes], pure: bool) -> str:
    name = f"{NAME}-{VERSION}-{tag}.whl"
    wheel = _Wheel(Path(directory) / name)
    for member, data in contents.items():
        wheel.add(member, data, executable=member.endswith(".so.1"))
    wheel.add(f"{DIST_INFO}/METADATA", _metadata().encode())
    wheel.add(f"{DIST_INFO}/WHEEL", (
        "Wheel-Version: 1.0\nGenerator: mirdane_build\n"
        f"Root-Is-Purelib: {'true' if pure else 'false'}\nTag: {tag}\n"
    ).encode())
    wheel.add(f"{DIST_INFO}/top_level.txt", f"{NAME}\n".encode())
    wheel.close()
    return name


# The build hooks pip calls (PEP 517 and PEP 660).


def get_requires_for_build_wheel(config_settings: Optional[dict] = None) -> List[str]:
    return []


get_requires_for_build_sdist = get_requires_for_build_editable = get_requires_for_build_wheel


def prepare_metadata_for_build_wheel(metadata_directory: str,
                                     config_settings: Optional[dict] = None) -> str:
    folder = Path(metadata_directory) / DIST_INFO
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata(), encoding="utf-8")
    return DIST_INFO


prepare_metadata_for_build_editable = prepare_metadata_for_build_wheel


def build_wheel(wheel_directory: str, config_settings: Optional[dict] = None,
                metadata_directory: Optional[str] = None) -> str:
    contents = {f"{NAME}/{p.name}": p.read_bytes() for p in _package_files()}
    if not _bundles_libraries():
        return _write_wheel(wheel_directory, "py3-none-any", contents, pure=True)
    for name, path in _build_libraries().items():
        contents[f"{NAME}/{name}"] = path.read_bytes()
    return _write_wheel(wheel_directory, f"py3-none-{_platform_tag()}", contents, pure=False)


def build_editable(wheel_directory: str, config_settings: Optional[dict] = None,
                   metadata_directory: Optional[str] = None) -> str:
    """Imports the package from this folder; it uses the library as a source-tree import does."""
    contents = {f"_{NAME}_editable.pth": f"{HERE}\n".encode()}
    return _write_wheel(wheel_directory, "py3-none-any", contents, pure=True)


def build_sdist(sdist_directory: str, config_settings: Optional[dict] = None) -> str:
    """This folder's package, tests and backend (no libraries: it is not a checkout)."""
    base = f"{NAME}-{VERSION}"
    name = f"{base}.tar.gz"
    files = [HERE / "pyproject.toml", HERE / "README.md", Path(__file__).resolve(),
             *_package_files(), *sorted((HERE / "tests").glob("*.py"))]
    with tarfile.open(Path(sdist_directory) / name, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for path in files:
            sdist.add(path, f"{base}/{path.relative_to(HERE).as_posix()}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size, info.mode = len(data), 0o644
        sdist.addfile(info, io.BytesIO(data))
    return name
