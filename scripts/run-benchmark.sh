# Sourced by the benchmark scripts: run_benchmark PROGRAM ARGUMENTS... runs one Google Benchmark
# program, its header and table in order on the standard output. Debian builds libbenchmark
# without NDEBUG, so every program's header says "Library was built as DEBUG" whatever mirdane's
# build: that line is about the benchmark library, not the programs (the bench preset builds them
# in Release), so it is left out and said once, plainly, instead.
run_benchmark() {
  if [ -z "${MIRDANE_BENCHMARK_NOTE_SHOWN:-}" ]; then
    echo "Release programs; Debian's libbenchmark itself is built without NDEBUG (its DEBUG notice is left out)"
    export MIRDANE_BENCHMARK_NOTE_SHOWN=1
  fi
  "$@" 2>&1 | grep -v -F 'Library was built as DEBUG'
}
