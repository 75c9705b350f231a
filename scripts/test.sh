#!/usr/bin/env bash
# Checks the formatting, then builds and runs every test: the core on the simulated platform with
# warnings as errors, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# stress test under ThreadSanitizer, the fuzzer for a fixed number of runs, and the Windows DLL
# under Wine. The plain build's ctest also runs the Python package and the README's C# against the
# simulated shared library.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/require-packages.sh
require_packages "${NATIVE_PACKAGES[@]}" "${HOST_LANGUAGE_PACKAGES[@]}" clang libclang-rt-14-dev \
  clang-format

step() { printf '\n=== %s\n' "$*"; }

step "formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

step "simulated platform, warnings as errors"
cmake --preset dev
cmake --build --preset dev
ctest --preset dev

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan

step "ThreadSanitizer stress test"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -L stress

step "fuzzer"
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz

step "Windows DLL under Wine"
bash scripts/test-windows.sh
