#!/usr/bin/env bash
# Builds the optimised tree and runs every benchmark (or those matching $1), printing their tables.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B out/plain -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build out/plain -j "${TAMSEL_JOBS:-2}"
for bench in out/plain/bin/*_benchmark out/plain/bin/*_bench; do
  [[ -z "${1:-}" || "$bench" == *"$1"* ]] || continue
  echo "== $(basename "$bench")"
  "$bench" --benchmark_min_time=0.5
done
