#!/usr/bin/env bash
# The install tests' shared set-up, sourced by install_test.sh and station_install_test.sh: a
# work folder that goes at the test's end with everything the test made, whatever happens;
# operator accounts made for the test and removed again; commands run as those operators as from
# a login on the station; simulated benches whose ports the group dialout may open, as a serial
# adapter's.
#
# A test names its accounts (operator_accounts), defines clean_up_station (what it made besides
# the accounts, the bench and the work folder; run at the end with set +e) and then calls
# make_work_folder. operator_path is the PATH the operators' commands get.

# shellcheck source=../shell_helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/../shell_helpers.sh"

operator_path=/usr/bin:/bin
# operator_accounts <user...>: the accounts the test makes; skipped when one exists already, as
# the test would remove it at its end.
operator_accounts() {
  operators=("$@")
  local user
  for user in "${operators[@]}"; do
    ! getent passwd "$user" >/dev/null || skip "the account $user exists already"
  done
}

# make_work_folder <name>: the folder work, readable by the operators, and the clean-up at exit.
make_work_folder() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1-XXXXXX")
  chmod 755 "$work"
  sim=
  trap clean_up EXIT
}
clean_up() {
  set +e
  [ -z "$sim" ] || kill "$sim" 2>/dev/null
  remove_operators
  clean_up_station
  rm -rf "$work"
}

# make_operator <user> <groups>: an account of the test, with no home folder.
make_operator() {
  useradd --no-create-home --home-dir /nonexistent --shell /bin/sh --groups "$2" "$1"
}
# remove_operators: every account of the test, its processes killed first.
remove_operators() {
  local user
  for user in "${operators[@]}"; do
    pkill -KILL -u "$user" 2>/dev/null || true
    if getent passwd "$user" >/dev/null; then userdel "$user"; fi
  done
}

# operator_login <user> <umask>: in login, the command line that runs the words after it as that
# operator, with the operator's own login groups and the environment of a login on the station
# (operator_path, the benches' COM map folder, the tool folder when one is set, the station's
# pause shortened), from /. Run in the background, $! is the operator's command itself.
operator_login() {
  login=(setpriv --reuid="$1" --regid="$1" --init-groups --reset-env --
    env PATH="$operator_path" TAMSEL_SERIAL_DIR="$TAMSEL_SERIAL_DIR" TAMSEL_PAUSE_DIVISOR=10
    TAMSEL_TOOL_DIR="${TAMSEL_TOOL_DIR:-}" sh -c 'umask "$0"; cd /; exec "$@"' "$2")
}
# as_operator <user> <umask> <command> [arguments...]: the command as that operator.
as_operator() {
  operator_login "$1" "$2"
  shift 2
  "${login[@]}" "$@"
}

# serve_benches <count> <tamsel-sim> [its arguments...]: tamsel-sim serving that many benches,
# linked in the COM map folder $work/com (exported as TAMSEL_SERIAL_DIR); their numbers in
# ports, each device the group dialout's, as a serial adapter's is.
serve_benches() {
  local count=$1 port device
  shift
  export TAMSEL_SERIAL_DIR=$work/com
  mkdir -m 755 "$TAMSEL_SERIAL_DIR"
  "$@" >"$work/sim.out" 2>&1 &
  sim=$!
  wait_for 30 ports_printed "$count" || fail "tamsel-sim: $(cat "$work/sim.out")"
  mapfile -t ports < <(sed -n 's/^COM//p' "$work/sim.out")
  for port in "${ports[@]}"; do
    device=$(readlink -e "$TAMSEL_SERIAL_DIR/COM$port")
    chown root:dialout "$device"
    chmod 660 "$device"
  done
}
ports_printed() { [ "$(grep -sc '^COM' "$work/sim.out")" = "$1" ]; }
