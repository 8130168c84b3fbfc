#!/usr/bin/env bash
# Programs the BLE module of tamsel-sim's default bench with tamsel-cli: no hardware needed.
# The bench is an instrument on a pseudo-terminal COM port that reports module 30, with the
# module behind its port 2. Builds what it needs first (installing missing Debian packages), and
# ends by printing the device address read back from the simulated module.
# The station's files (config.ini, the working folder) go to a temporary folder, not to the
# station's own.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
build=$root/out/run
cmake -S "$root" -B "$build" -G Ninja -DTAMSEL_BUILD_APP=OFF -DTAMSEL_BUILD_TESTS=OFF \
  -DTAMSEL_BUILD_BENCHMARKS=OFF >/dev/null
# One compiler per core: Ninja alone runs more, which a small PC shared with other work does not bear.
cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target tamsel-sim tamsel-cli

work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export TAMSEL_SERIAL_DIR=$work/com TAMSEL_COMMON_APPDATA=$work/data TMPDIR=$work
mkdir -p "$TAMSEL_SERIAL_DIR"

# The bench's relay description: the instrument (family 5) reaches the module through its
# port 2, which is its UART 3.
relay_bin=$root/sim/default_relay.bin

"$build/bin/tamsel-sim" >"$work/sim.out" &
sim_pid=$!
for _ in $(seq 100); do
  [ -s "$work/sim.out" ] && break
  kill -0 "$sim_pid" 2>/dev/null || { echo "tamsel-sim did not start" >&2; exit 1; }
  sleep 0.1
done
port=$(head -n 1 "$work/sim.out")
echo "== tamsel-sim serves the default bench on $port"

status=0
"$build/bin/tamsel-cli" --com "${port#COM}" --relay-bin "$relay_bin" </dev/null || status=$?
echo "== tamsel-cli exit status: $status"

kill -TERM "$sim_pid"
wait "$sim_pid" || true
sim_pid=
echo "== read back from the simulated module:"
tail -n +2 "$work/sim.out"
exit "$status"
