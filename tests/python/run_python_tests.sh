#!/usr/bin/env bash
# Installs python/ with pip, offline, into a fresh virtual environment of Debian's Python, and
# runs its tests there against the simulated library.
#   run_python_tests.sh PACKAGE_DIR SIM_LIBRARY VERSION_FILE WORK_DIR
set -euo pipefail
package=$1 library=$2 version_file=$3 work=$4
python=/usr/bin/python3

missing() { echo "$1 not found: install $2 (scripts/require-packages.sh lists them)" >&2; exit 1; }
"$python" -c "import pytest, venv" 2>/dev/null ||
  missing "pytest or venv for $python" "python3-venv python3-pytest"

rm -rf "$work"
mkdir -p "$work"
# A copy, outside the checkout: the package alone, which the tests point at the simulated library.
cp -r "$package" "$work/package"
# Sees Debian's pytest; the package itself goes into the environment.
"$python" -m venv --system-site-packages "$work/venv"
venv_python=$work/venv/bin/python
PIP_NO_INDEX=1 PIP_FIND_LINKS= "$venv_python" -m pip install --quiet --no-build-isolation \
  "$work/package"

cd "$work"  # not the package folder, so the tests import the installed package
"$venv_python" - "$version_file" <<'PY'
import sys
from importlib.metadata import version
import mirdane
assert mirdane.__file__.startswith(sys.prefix), f"imported {mirdane.__file__}, not the installed one"
expected = open(sys.argv[1]).read().strip()
assert version("mirdane") == expected, f"package version {version('mirdane')}, VERSION {expected}"
PY
MIRDANE_SIM_LIBRARY=$library "$venv_python" -m pytest -p no:cacheprovider -q "$work/package/tests"
