#!/usr/bin/env bash
# The packages installed into this machine as a factory's IT installs them (apt-get install
# ./*.deb, as root), and a shift of two operator accounts sharing the station: both in the
# groups tamsel and dialout, one with umask 022 and one with 077, programming units alternately
# on the simulated bench with tamsel-cli from the PATH. One production record for both, no
# refusal of the record (28) or the working folder (12), a duplicate across accounts refused
# (27); one account's run killed mid-unit and the other account's next unit goes on; the tool
# folder's trust rule; the headless package without Qt; purge keeps only the record and the
# admin's own files in /etc/tamsel.
# Everything it made (packages, accounts, group, folders) is removed at its end, whatever
# happens. Needs root; skipped otherwise (exit 77), and when a Tamsel package or one of its
# accounts is on the machine already, which it must not touch.
#
# Usage: install_test.sh <folder holding the four .deb files> <source folder>
set -euo pipefail
packages=$1
source_dir=$2
# shellcheck source=operator_accounts.sh
source "$(dirname "$0")/operator_accounts.sh"
[ "$(id -u)" -eq 0 ] || skip "installs packages into the machine and makes accounts: run as root (as CI does)"
for name in tamsel tamsel-cli libtesslink1 libtesslink-dev; do
  if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q ' installed$'; then
    skip "$name is installed on this machine already; this test would replace and purge it"
  fi
done
operator_accounts tamsel-op1 tamsel-op2 tamsel-op3
debs=()
for name in libtesslink1 libtesslink-dev tamsel-cli tamsel; do
  deb=$(ls "$packages/${name}_"*.deb 2>/dev/null | head -n 1 || true)
  [ -n "$deb" ] || fail "no ${name}_*.deb in $packages (the test package makes them)"
  debs+=("$(realpath "$deb")")
done

made_group=yes
! getent group tamsel >/dev/null || made_group=
made_data=yes
[ ! -e /var/lib/tamsel ] || made_data=
[ ! -e /etc/tamsel ] || skip "/etc/tamsel exists already; this test puts an admin's file there"
clean_up_station() {
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tamsel tamsel-cli libtesslink-dev libtesslink1 \
    >/dev/null 2>&1
  [ -z "$made_group" ] || ! getent group tamsel >/dev/null || groupdel tamsel
  [ -z "$made_data" ] || rm -rf /var/lib/tamsel
  rm -rf /etc/tamsel
}
make_work_folder tamsel-install

echo "== apt-get install ./*.deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${debs[@]}" >"$work/apt.log" 2>&1 ||
  fail "apt-get install: $(cat "$work/apt.log")"
[ "$(command -v tamsel-cli)" = /usr/bin/tamsel-cli ] || fail "tamsel-cli is not on the PATH"
[ "$(command -v tamsel-sim)" = /usr/bin/tamsel-sim ] || fail "tamsel-sim is not on the PATH"
getent group tamsel >/dev/null || fail "the package made no group tamsel"
# Sticky, as is the folder of the units' working folders: no operator renames another's folder.
for folder in /var/lib/tamsel /var/lib/tamsel/Tamsel; do
  [ "$(stat -c '%U:%G %a' "$folder")" = "root:tamsel 3775" ] ||
    fail "$folder: $(stat -c '%U:%G %a' "$folder")"
done
depends=$(dpkg-deb -f "${debs[2]}" Depends)
[[ "${depends,,}" != *qt* ]] || fail "tamsel-cli depends on Qt: $depends"

# op3 has not been added to the station's group.
for user in "${operators[@]}"; do
  groups=tamsel,dialout
  [ "$user" != tamsel-op3 ] || groups=dialout
  make_operator "$user" "$groups"
done

echo "== the simulated bench: four benches, a module address of its own each"
serve_benches 4 tamsel-sim --benches 4

# run_as <user> <umask> <log> <tamsel-cli arguments...>: tamsel-cli from the PATH as that
# operator, its output in log.
run_as() {
  local user=$1 mask=$2 log=$3
  shift 3
  as_operator "$user" "$mask" tamsel-cli "$@" </dev/null >"$log" 2>&1
}
# unit <user> <umask> <port> <expected exit status> [more tamsel-cli arguments]
unit() {
  local user=$1 mask=$2 port=$3 expected=$4 status=0
  shift 4
  local log=$work/unit-$user-COM$port-$SECONDS.log
  run_as "$user" "$mask" "$log" --com "$port" "$@" || status=$?
  echo "$user (umask $mask) on COM$port: exit status $status"
  [ "$status" -eq "$expected" ] || fail "$user on COM$port: exit status $status, not $expected:
$(cat "$log")"
  last_log=$log
}
op1=${operators[0]}
op2=${operators[1]}
op3=${operators[2]}

echo "== two operators take turns"
unit "$op1" 022 "${ports[0]}" 0
unit "$op2" 077 "${ports[1]}" 0
# The address op1 programmed a moment ago, from the same module: a duplicate, whoever asks.
unit "$op2" 077 "${ports[0]}" 27
grep -q 'CODE\[27\]: MAC address already programmed.' "$last_log" || fail "no CODE[27]: $(cat "$last_log")"
unit "$op1" 022 "${ports[1]}" 27

# An operator outside the group is told how to join it, and nothing is programmed.
unit "$op3" 022 "${ports[2]}" 28
grep "$op3 is not in the group tamsel that shares this station.s files; add them (sudo adduser $op3 tamsel) and log in again" \
  "$last_log" || fail "no advice to join the group: $(cat "$last_log")"

# One record for both accounts: no other record.db of theirs anywhere.
records=$(find /var /home /root /tmp -xdev -name record.db \( -user "$op1" -o -user "$op2" -o -path '/var/lib/tamsel/*' \) \
  2>/dev/null || true)
[ "$records" = /var/lib/tamsel/Quollworks/Tamsel/record.db ] || fail "production records: $records"
for file in /var/lib/tamsel/Quollworks/Tamsel/{config.ini,record.db}; do
  mode=$(stat -c '%a' "$file")
  [ "$(stat -c '%G' "$file")" = tamsel ] && (((8#$mode & 8#060) == 8#060)) ||
    fail "$file is not readable and writable by the group: $(stat -c '%U:%G %a' "$file")"
done

# Whatever the umask, the group may write everything the station made.
not_shared=$(find /var/lib/tamsel ! -perm -g+rw -o ! -group tamsel)
[ -z "$not_shared" ] || fail "not readable and writable by the group tamsel: $(ls -ld $not_shared)"

echo "== op1's run killed mid-unit; op2's next unit goes on, and the address stays taken"
unitfolders="/var/lib/tamsel/Tamsel/COM${ports[2]}.$op1.*"
operator_login "$op1" 022
"${login[@]}" tamsel-cli --com "${ports[2]}" </dev/null >"$work/killed.log" 2>&1 &
killed=$!
downloading() { compgen -G "$unitfolders/ChipLoad.exe" >/dev/null || ! kill -0 "$killed" 2>/dev/null; }
wait_for 120 downloading || fail "op1's unit never reached the download: $(cat "$work/killed.log")"
kill -KILL "$killed" 2>/dev/null || fail "op1's unit ended before it could be killed: $(cat "$work/killed.log")"
wait "$killed" || true
ls -la /var/lib/tamsel/Tamsel
# The killed unit may have programmed its module: the address is not given out again...
unit "$op2" 077 "${ports[2]}" 27
grep -q "its outcome is unknown, so the address stays taken" "$last_log" ||
  fail "the killed unit's claim was not kept: $(cat "$last_log")"
# ...until someone who checked the module releases it; then op2 programs it.
mac=$(sed -n 's/^MAC address \([0-9A-F]*\) is taken:.*/\1/p' "$last_log" | head -n 1)
[ -n "$mac" ] || fail "no address in $(cat "$last_log")"
run_as "$op2" 077 "$work/release.log" --record-release "$mac" || fail "release: $(cat "$work/release.log")"
unit "$op2" 077 "${ports[2]}" 0

echo "== the tool folder's owner and mode"
tools=$work/tools
mkdir "$tools"
cp "$source_dir/tools/data/Vantic_Application_V1.06.cgs" "$tools/"
chmod 644 "$tools/Vantic_Application_V1.06.cgs"
chgrp tamsel "$tools"
chmod 2775 "$tools"
export TAMSEL_TOOL_DIR=$tools
# A tool folder the group may write is refused as the run starts, before any port: status 2.
unit "$op1" 022 "${ports[3]}" 2
grep -q "(chmod go-w $tools)" "$last_log" || fail "no fix for a group-writable tool folder: $(cat "$last_log")"
chmod 755 "$tools"
unit "$op2" 077 "${ports[3]}" 0
grep -q "Vantic_Application_V1.06.cgs: the tool folder's" "$last_log" ||
  fail "the tool folder's file was not used: $(cat "$last_log")"
unset TAMSEL_TOOL_DIR

kill -TERM "$sim"
wait "$sim" || fail "tamsel-sim did not stop cleanly: $(cat "$work/sim.out")"
sim=
remove_operators

echo "== apt-get purge: the production record and the admin's own files in /etc/tamsel stay"
# A COM link as the README advises: the admin's, not the package's.
mkdir /etc/tamsel/com
ln -s /dev/ttyUSB0 /etc/tamsel/com/COM5
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q tamsel tamsel-cli libtesslink-dev libtesslink1 \
  >"$work/purge.log" 2>&1 || fail "apt-get purge: $(cat "$work/purge.log")"
left=$(cd /var/lib/tamsel && find . | LC_ALL=C sort | tr '\n' ' ')
[ "$left" = ". ./Quollworks ./Quollworks/Tamsel ./Quollworks/Tamsel/record.db " ] ||
  fail "purge left in /var/lib/tamsel: $left"
[ ! -e /usr/bin/tamsel-cli ] || fail "purge left the programs"
left=$(cd /etc/tamsel && find . | LC_ALL=C sort | tr '\n' ' ')
[ "$left" = ". ./com ./com/COM5 " ] || fail "purge left in /etc/tamsel: $left"
# dpkg names the folder it kept, and warns of nothing else.
kept="directory '/etc/tamsel' not empty so not removed"
grep -qF "$kept" "$work/purge.log" || fail "purge does not say it kept /etc/tamsel: $(cat "$work/purge.log")"
warnings=$(grep -i 'warning' "$work/purge.log" | grep -vF "$kept" || true)
[ -z "$warnings" ] || fail "purge warns: $warnings"
echo "PASS"
