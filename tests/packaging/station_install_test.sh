#!/usr/bin/env bash
# A shared station built from source (scripts/install-station.sh, without the window) is laid
# out as the package's: the group tamsel and /var/lib/tamsel as tamsel-cli's postinst makes
# them, and two operator accounts, one with umask 022 and one with 077, share one production
# record: the address one programmed is a duplicate (27) for the other. Everything it made
# (the build, the installation, accounts, group, folder) is removed at its end, whatever
# happens. Needs root; skipped otherwise (exit 77), and when the group, the folder or one of
# its accounts is on the machine already, which it must not touch.
#
# Usage: station_install_test.sh <source folder>
set -euo pipefail
source_dir=$1
# shellcheck source=operator_accounts.sh
source "$(dirname "$0")/operator_accounts.sh"
[ "$(id -u)" -eq 0 ] || skip "installs a station and makes accounts: run as root (as CI does)"
! getent group tamsel >/dev/null || skip "the group tamsel exists already"
[ ! -e /var/lib/tamsel ] || skip "/var/lib/tamsel exists already"
operator_accounts tamsel-op1 tamsel-op2

clean_up_station() {
  getent group tamsel >/dev/null && groupdel tamsel
  rm -rf /var/lib/tamsel
}
make_work_folder tamsel-station

echo "== scripts/install-station.sh"
prefix=$work/prefix
TAMSEL_STATION_BUILD=$work/build bash "$source_dir/scripts/install-station.sh" --prefix "$prefix" \
  -DTAMSEL_BUILD_APP=OFF >"$work/install.log" 2>&1 || fail "install-station.sh: $(tail -n 30 "$work/install.log")"
tail -n 2 "$work/install.log"
no_compiler_warnings "$work/install.log" "the station's Release build"
[ -x "$prefix/bin/tamsel-cli" ] && [ -x "$prefix/bin/tamsel-sim" ] || fail "no commands in $prefix/bin"
getent group tamsel >/dev/null || fail "no group tamsel"
for folder in /var/lib/tamsel /var/lib/tamsel/Tamsel; do
  [ "$(stat -c '%U:%G %a' "$folder")" = "root:tamsel 3775" ] || fail "$folder: $(stat -c '%U:%G %a' "$folder")"
done
for user in "${operators[@]}"; do make_operator "$user" tamsel,dialout; done

echo "== the simulated bench"
serve_benches 1 "$prefix/bin/tamsel-sim"
port=${ports[0]}
operator_path=$prefix/bin:/usr/bin:/bin

# unit <user> <umask> <expected exit status>: one unit on the bench as that operator.
unit() {
  local user=$1 mask=$2 expected=$3 status=0 log=$work/unit-$1.log
  as_operator "$user" "$mask" tamsel-cli --com "$port" </dev/null >"$log" 2>&1 || status=$?
  echo "$user (umask $mask): exit status $status"
  [ "$status" -eq "$expected" ] || fail "$user: exit status $status, not $expected: $(cat "$log")"
  last_log=$log
}

echo "== two operators share one record"
unit "${operators[0]}" 022 0
unit "${operators[1]}" 077 27
grep -q 'CODE\[27\]: MAC address already programmed.' "$last_log" || fail "no CODE[27]: $(cat "$last_log")"
records=$(find /var /home /root /tmp -xdev -name record.db \( -user "${operators[0]}" -o -user "${operators[1]}" -o \
  -path '/var/lib/tamsel/*' \) 2>/dev/null || true)
[ "$records" = /var/lib/tamsel/Quollworks/Tamsel/record.db ] || fail "production records: $records"
not_shared=$(find /var/lib/tamsel ! -perm -g+rw -o ! -group tamsel)
[ -z "$not_shared" ] || fail "not readable and writable by the group tamsel: $(ls -ld $not_shared)"
echo "PASS"
