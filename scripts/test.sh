#!/usr/bin/env bash
# Checks the formatting, then builds and runs every test: the core on the simulated platform with
# warnings as errors, the same suite under AddressSanitizer and UndefinedBehaviorSanitizer, the
# Linux platform and libmirdane.so on boards faked under umockdev (both ways), the stress test and
# mirdaned's tests under ThreadSanitizer, the fuzzer for a fixed number of runs, the Windows DLL
# under Wine, each benchmark for a few iterations, and the virtual-machine suite on Debian's own
# kernel. The plain build's ctest also runs the Python package and the README's C# against the
# simulated shared library, and mirdaned's HTTP tests (in every build but the fuzzer's).
set -euo pipefail
cd "$(dirname "$0")/.."
# The last line says how the run went: every step passed, or the one that failed. set -e still ends
# the run at the first failing command, with its status; the trap only names the step it was in.
current="installing packages"
steps=0
step() {
  current=$*
  steps=$((steps + 1))
  printf '\n=== %s\n' "$*"
}
summary() {
  local status=$?
  if [ "$status" -eq 0 ]; then
    printf '\nall %d steps passed\n' "$steps"
  else
    printf '\nfailed: %s (exit status %d)\n' "$current" "$status"
  fi
  exit "$status"
}
trap summary EXIT

source scripts/require-packages.sh
require_packages "${NATIVE_PACKAGES[@]}" "${BENCH_PACKAGES[@]}" "${DAEMON_PACKAGES[@]}" \
  "${MQTT_PACKAGES[@]}" "${HOST_LANGUAGE_PACKAGES[@]}" "${PACKAGE_CHECK_PACKAGES[@]}" \
  "${PANEL_AND_LAB_PACKAGES[@]}" clang libclang-rt-14-dev clang-format

step "formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run -Werror

step "simulated platform, warnings as errors"
cmake --preset dev
cmake --build --preset dev
ctest --preset dev -LE linux

step "AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -LE linux

step "Linux platform under umockdev: warnings as errors, then ASan + UBSan"
ctest --preset dev -L linux
ctest --preset asan -L linux

step "ThreadSanitizer: the stress test and mirdaned's tests (its load run included)"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan -L "stress|daemon"

step "fuzzer"
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz

step "Windows DLL under Wine"
bash scripts/test-windows.sh

# Benchmarks are never timed tests: a few iterations each only show that they still build and run.
step "benchmarks, a few iterations each"
bash scripts/bench.sh --benchmark_min_time=0.001
bash scripts/bench-windows.sh --quick

step "virtual machine with Debian's kernel, USB gadget and UHID boards"
bash scripts/test-vm.sh
