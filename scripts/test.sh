#!/usr/bin/env bash
# Set-up and every test: installs what is missing, then builds and runs
#   1. the plain build (warnings as errors) and its tests, each test program also run whole;
#      among them the package test, whose Release build without tests is the configuration
#      the README installs a station with (and, like a station's own build, not -Werror),
#   2. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#   3. the threaded tests under ThreadSanitizer,
#   4. the fuzz targets (clang libFuzzer, ASan+UBSan), about a minute each.
# Before building, every C and C++ source must match .clang-format.
# Build folders live under out/ in the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

echo "== source format"
bash scripts/check-format.sh

jobs=${TAMSEL_JOBS:-2}
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

build() {  # build <folder> <cmake options...>
  local dir=$1; shift
  cmake -S "$root" -B "$root/out/$dir" -G Ninja "$@" >/dev/null
  cmake --build "$root/out/$dir" -j "$jobs"
}

run_whole() {  # run_whole <test program>: all of its tests in one process
  local log
  log=$root/out/plain/whole/$(basename "$1").log
  if ! timeout 900 "$1" --gtest_brief=1 >"$log" 2>&1; then
    cat "$log"
    echo "FAILED when run whole: $1"
    return 1
  fi
}
export -f run_whole
export root

echo "== plain build"
build plain -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_WERROR=ON
ctest --test-dir out/plain --output-on-failure -j "$jobs" -LE fuzz
echo "== each test program whole, as one process"
mkdir -p out/plain/whole
xargs -P "$jobs" -n 1 bash -c 'run_whole "$0"' <out/plain/test_programs.txt

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build asan -DCMAKE_BUILD_TYPE=Debug "-DTAMSEL_SANITIZE=address;undefined" -DTAMSEL_BUILD_BENCHMARKS=OFF \
  -DTAMSEL_WERROR=ON
ctest --test-dir out/asan --output-on-failure -j "$jobs" -LE fuzz

echo "== ThreadSanitizer (threaded tests)"
build tsan -DCMAKE_BUILD_TYPE=Debug -DTAMSEL_SANITIZE=thread -DTAMSEL_BUILD_APP=OFF -DTAMSEL_BUILD_BENCHMARKS=OFF \
  -DTAMSEL_WERROR=ON
ctest --test-dir out/tsan --output-on-failure -j "$jobs" -L threaded --no-tests=ignore

echo "== fuzz targets"
CC=clang CXX=clang++ build fuzz -DCMAKE_BUILD_TYPE=Debug "-DTAMSEL_SANITIZE=address;undefined;fuzzer-no-link" \
  -DTAMSEL_FUZZ=ON -DTAMSEL_BUILD_TESTS=OFF -DTAMSEL_BUILD_APP=OFF -DTAMSEL_BUILD_BENCHMARKS=OFF -DTAMSEL_WERROR=ON
ctest --test-dir out/fuzz --output-on-failure -j "$jobs" -L fuzz
