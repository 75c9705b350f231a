#!/usr/bin/env bash
# The package's builds with nothing but pip in the environment (no wheel, no network):
# - `pip wheel --no-build-isolation --no-deps -w DIST ./python` in the checkout builds the two
#   libraries with CMake into a platform wheel, which works installed into a fresh virtual
#   environment with no library installed and no LD_LIBRARY_PATH;
# - `pip install` of a copy of python/ (not a checkout), of its sdist, and `pip install -e`, which
#   give the package alone.
#   wheel_test.sh SOURCE_DIR VERSION_FILE WORK_DIR
set -euo pipefail
source_dir=$1 version=$(cat "$2") work=$3
python=/usr/bin/python3
"$python" -c "import venv, ensurepip" 2>/dev/null ||
  { echo "venv for $python not found: install python3-venv" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
unset LD_LIBRARY_PATH MIRDANE_LIBRARY MIRDANE_SIM_BOARDS PYTHONPATH
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1
fresh_venv() { "$python" -m venv "$work/$1" && echo "$work/$1/bin"; }

builder=$(fresh_venv builder)
if "$builder/python" -I -c "import wheel" 2>/dev/null; then
  echo "the builder's environment has wheel: it would not show a build without it" >&2; exit 1
fi

echo "== the wheel, built in the checkout"
(cd "$source_dir" && MIRDANE_WHEEL_BUILD_DIR=$work/cmake CMAKE_BUILD_PARALLEL_LEVEL=6 \
  "$builder/pip" wheel --quiet --no-build-isolation --no-deps -w "$work/dist" ./python)
wheels=("$work"/dist/*.whl)
expected=mirdane-$version-py3-none-linux_$(uname -m).whl
[ "${#wheels[@]}" -eq 1 ] && [ "$(basename "${wheels[0]}")" = "$expected" ] ||
  { echo "expected $expected alone, got: ${wheels[*]##*/}" >&2; exit 1; }

user=$(fresh_venv user)
"$user/pip" install --quiet "${wheels[0]}"
cd "$work"  # not the sources, so nothing is imported from there
"$user/python" - <<'PY'
import ctypes.util, subprocess, sys
from pathlib import Path
import mirdane
from mirdane import Board, Library, MirdaneError

package = Path(mirdane.__file__).parent
assert str(package).startswith(sys.prefix), package
for name in ("libmirdane.so.1", "libmirdane-sim.so.1"):
    dynamic = subprocess.run(["readelf", "-d", str(package / name)], capture_output=True,
                             text=True, check=True).stdout
    assert f"Library soname: [{name}]" in dynamic, dynamic
    assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic

# The real library beside the module is the default one; no board is plugged in here.
assert mirdane.default_library().path == str(package / "libmirdane.so.1")
try:
    Board(0, 1)
    raise AssertionError("board 0:1 opened on a machine without boards")
except MirdaneError as error:
    assert str(error).startswith("board 0:1: openMirdane returned NULL"), error

simulated = Library("libmirdane-sim.so.1")  # a bare name: the one beside the module
assert simulated.path == str(package / "libmirdane-sim.so.1"), simulated.path
with Board(1, 3, simulated) as board:
    board.set(4, "on")
    board.set(9, True)
    assert board.states() == [0, 0, 0, 1, 0, 0, 0, 0, 1], board.states()
print("wheel: bundled libraries found and used; none installed:",
      ctypes.util.find_library("mirdane") is None)
PY

echo "== the package alone: a copy of python/, its sdist, an editable install"
cp -r "$source_dir/python" "$work/copy"
rm -rf "$work/copy/build_backend/__pycache__"
alone=$(fresh_venv alone)
"$alone/pip" install --quiet "$work/copy"  # with build isolation: nothing to fetch
(cd "$work/copy" && "$python" -c \
  "import sys; sys.path.insert(0, 'build_backend'); import mirdane_build; print(mirdane_build.build_sdist('$work'))")
sdist_venv=$(fresh_venv sdist)
"$sdist_venv/pip" install --quiet --no-build-isolation "$work/mirdane-$version.tar.gz"
editable=$(fresh_venv editable)
"$editable/pip" install --quiet --no-build-isolation -e "$work/copy"
sim_library=$(find "$work/cmake" -name libmirdane-sim.so.1 -print -quit)
for bin in "$alone" "$sdist_venv" "$editable"; do
  "$bin/python" - "$version" "$sim_library" "$work/copy" "$bin" <<'PY'
import sys
from importlib.metadata import version
from pathlib import Path
import mirdane

expected_version, sim_library, copy, bin_folder = sys.argv[1:]
package = Path(mirdane.__file__).parent
editable = bin_folder.endswith("editable/bin")
assert str(package) == f"{copy}/mirdane" if editable else str(package).startswith(sys.prefix)
assert version("mirdane") == expected_version, version("mirdane")
assert not list(package.glob("*.so*")), list(package.glob("*.so*"))  # no library inside
with mirdane.Board(0, 2, mirdane.Library(sim_library)) as board:
    board.set_all(["on", "off", "on", "off", "on"])
    assert board.states() == [1, 0, 1, 0, 1], board.states()
print(f"{bin_folder}: the package alone, {package}")
PY
done
