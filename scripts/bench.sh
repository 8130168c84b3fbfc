#!/usr/bin/env bash
# Builds the benchmarks in a Release tree of their own (out/bench: -O3, no assertions, no tests)
# and runs every benchmark program (or those whose name holds $1), printing their tables, each
# program's duration and the whole run's. On 2 cores the build takes about 2 min the first time;
# the whole run takes over 15 min, as the line and download benchmarks run real-time jobs on
# pseudo-terminals.
#
# The programs link Debian's libbenchmark, which prints "Library was built as DEBUG" because
# Debian builds it with assertions: that concerns Google Benchmark's own bookkeeping, not the
# code measured, which is this Release build's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=out/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAMSEL_BUILD_TESTS=OFF \
  -DTAMSEL_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "${TAMSEL_JOBS:-2}"
start=$SECONDS
for bench in "$build"/bin/*_benchmark "$build"/bin/*_bench; do
  [[ -z "${1:-}" || "$(basename "$bench")" == *"$1"* ]] || continue
  echo "== $(basename "$bench")"
  program_start=$SECONDS
  "$bench" --benchmark_min_time=0.5
  echo "== $(basename "$bench"): $((SECONDS - program_start)) s"
done
echo "== every benchmark asked for: $((SECONDS - start)) s"
