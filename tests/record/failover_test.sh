#!/usr/bin/env bash
# The line outlives its database server: a primary and a streaming standby on loopback ports of
# their own (scripts/pg_cluster.sh), 4 stations x 4 ports programming round after round (half
# of the rounds raced for by every station) with the connection the README gives, the primary
# killed (pg_ctl stop -m immediate) mid-shift and the standby promoted with the README's line.
#
#   failover_test.sh BIN_DIR SOURCE_DIR sync|async
#
# sync: fails unless no address is on two modules, every PASS has its row on the new primary,
# every claim committed before the kill is there, and every station programs a unit (PASS)
# within 10 s of the promotion. async: lists what the promoted standby lost instead (it may
# lose claims and rows), failing only when the run itself breaks.
# Skipped (77) without a PostgreSQL server installed, unless CI is set.
set -euo pipefail
export LC_ALL=C
bin=$1
source_dir=$2
mode=$3
line_bin=$bin
source "$source_dir/scripts/line_test.sh"
# shellcheck source=../shell_helpers.sh
source "$source_dir/tests/shell_helpers.sh"
if ! pg_cluster_bin >/dev/null 2>&1; then
  [ -n "${CI:-}" ] && fail "no PostgreSQL server is installed"
  skip "no PostgreSQL server is installed (bash scripts/setup.sh installs it)"
fi

stations=4
ports=4
work=$(mktemp -d /tmp/tamsel-failover-XXXXXX)
chmod 755 "$work"
cluster=$work/pg
pids=()
cleanup() {
  set +e
  for station in $(seq 1 $stations); do touch "$work/station$station/stop" 2>/dev/null; done
  # A station ends after its round: a unit is never cut off.
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  pg_cluster_stop "$cluster"
  rm -rf "$work"
}
trap cleanup EXIT
# The kill is a stop -m immediate, no power cut: the servers' writes stay in the page cache.
export PG_CLUSTER_FSYNC=off
pg_cluster_primary "$cluster" >/dev/null
pg_cluster_standby "$cluster" async >/dev/null
line_database "$cluster"

# The README's lines, as the line's DBA and stations run them.
readme_line() {  # readme_line TEXT: the one line of the README's failover block holding TEXT
  local found
  found=$(sed -n '/^### Failover with PostgreSQL/,/^## /p' "$source_dir/README.md" | grep -F -- "$1" || true)
  [ "$(printf '%s\n' "$found" | wc -l)" -eq 1 ] && [ -n "$found" ] ||
    fail "the README's failover section has no single line with \"$1\""
  printf '%s\n' "$found"
}
export PG1=127.0.0.1 PG2=127.0.0.1 PG1_PORT PG2_PORT PGDATA=$cluster/standby
PG1_PORT=$(cat "$cluster/primary.port")
PG2_PORT=$(cat "$cluster/standby.port")
as_postgres_readme() {  # runs a README line as the server's user, with the variables above
  pg_cluster_as_server env PG1="$PG1" PG2="$PG2" PG1_PORT="$PG1_PORT" PG2_PORT="$PG2_PORT" \
    PGDATA="$PGDATA" bash -euc "$1"
}
if [ "$mode" = sync ]; then
  as_postgres_readme "$(readme_line 'ALTER SYSTEM SET synchronous_standby_names')" >/dev/null
  for _ in $(seq 1 600); do
    [ "$(pg_cluster_psql "$cluster" primary -At -c \
      "SELECT sync_state FROM pg_stat_replication WHERE application_name = 'standby1'")" = sync ] &&
      break
    sleep 0.1
  done
  [ "$(pg_cluster_psql "$cluster" primary -At -c "SHOW synchronous_standby_names")" = standby1 ] ||
    fail "the README's line did not make standby1 synchronous"
fi
eval "$(readme_line 'export TAMSEL_RECORD=')"
[[ $TAMSEL_RECORD == *"port=$PG1_PORT,$PG2_PORT"* ]] || fail "TAMSEL_RECORD is \"$TAMSEL_RECORD\""

# The shift: each station's rounds until it is told to stop; the pauses short, so that a unit
# takes about a second.
export TAMSEL_PAUSE_DIVISOR=20
for station in $(seq 1 $stations); do
  bases=()
  for round in $(seq 1 60); do
    if [ $((round % 2)) -eq 0 ]; then
      bases+=("$(line_base shared "$station" "$round")")
    else
      bases+=("$(line_base own "$station" "$round")")
    fi
  done
  mkdir -p "$work/station$station"
  line_station "$work/station$station" "line-$station" "$ports" "$TAMSEL_RECORD" "${bases[@]}" &
  pids+=($!)
done

# passes_since MS: the stations (their numbers) with a PASS whose result came at or after MS
# (ms since the epoch).
passes_since() {
  python3 - "$1" "$work" "$stations" <<'EOF'
import json, sys
from datetime import datetime, timezone
since, work, stations = float(sys.argv[1]), sys.argv[2], int(sys.argv[3])
for station in range(1, stations + 1):
    try:
        lines = open(f"{work}/station{station}/events.jsonl").read().splitlines()
    except FileNotFoundError:
        continue
    for line in lines:
        event = json.loads(line)
        if event["event"] == "result" and event["cause"] == "programmed":
            at = datetime.strptime(event["time"], "%Y-%m-%dT%H:%M:%S.%fZ")
            at = at.replace(tzinfo=timezone.utc).timestamp() * 1000
            if at >= since:
                print(station, int(at - since))
                break
EOF
}
station_alive() {
  local pid
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && return 0; done
  return 1
}

# Mid-shift: once every station has programmed units and half of the ports have a unit that
# holds its claim.
primary_sql() { pg_cluster_psql "$cluster" primary -d production -At -c "$1"; }
until [ "$(passes_since 0 | wc -l)" -eq $stations ] &&
  [ "$(primary_sql "SELECT count(*) FROM addresses WHERE claim_owner IS NOT NULL")" -ge $((stations * ports / 2)) ]; do
  station_alive || fail "the stations ended before the primary was killed"
  sleep 0.05
done
primary_sql "SELECT address FROM addresses ORDER BY 1" >"$work/claims-before-kill.txt"
# Reports read off the hot standby, as the reader role, while the primary takes the shift.
reader="host=127.0.0.1 port=$PG2_PORT user=tamsel_reader dbname=production target_session_attrs=standby"
TAMSEL_COMMON_APPDATA=$work/reader "$bin/tamsel-cli" --record "$reader" \
  --record-export "$work/standby-units.csv" >"$work/standby-export.txt" 2>&1 ||
  fail "an export off the standby failed: $(cat "$work/standby-export.txt")"
TAMSEL_COMMON_APPDATA=$work/reader "$bin/tamsel-cli" --record "$reader" --record-claims \
  >"$work/standby-claims.txt" 2>&1 ||
  fail "the claims off the standby failed: $(cat "$work/standby-claims.txt")"
[ "$(wc -l <"$work/standby-units.csv")" -gt 1 ] || fail "the standby's export holds no unit"
echo "read off the standby mid-shift: $(($(wc -l <"$work/standby-units.csv") - 1)) units exported, claims listed"
lag=$(primary_sql "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), replay_lsn) FROM pg_stat_replication")
pg_cluster_crash "$cluster"
echo "primary killed $SECONDS s into the test with $(wc -l <"$work/claims-before-kill.txt") addresses claimed or programmed;" \
  "the standby's replay was $lag bytes behind a moment before"
promoted_ms=$(date +%s%3N)
as_postgres_readme "$(readme_line '-w promote')" >/dev/null
echo "standby promoted in $(($(date +%s%3N) - promoted_ms)) ms"

# Every station programs again: its first PASS after the promotion (a waiting event).
until [ "$(passes_since "$promoted_ms" | wc -l)" -eq $stations ]; do
  station_alive || break
  [ $(($(date +%s%3N) - promoted_ms)) -lt 60000 ] || break
  sleep 0.1
done
passes_since "$promoted_ms" >"$work/after.txt"
for station in $(seq 1 $stations); do touch "$work/station$station/stop"; done
for pid in "${pids[@]}"; do wait "$pid" || fail "a station failed"; done
pids=()

# What the new primary holds, beside what the stations saw.
new_primary_sql() {
  pg_cluster_as_server psql -X -q -At -h 127.0.0.1 -p "$PG2_PORT" -U postgres -d production -c "$1"
}
new_primary_sql "SELECT station || ' ' || upper(mac) FROM units
                  WHERE job_code = 0 AND result = 0 AND done = 1" | sort >"$work/pass-rows.txt"
new_primary_sql "SELECT address FROM addresses UNION SELECT upper(mac) FROM units" |
  sort >"$work/held.txt"
for station in $(seq 1 $stations); do
  python3 -c '
import json, sys
for line in open(sys.argv[1]):
    event = json.loads(line)
    if event["event"] == "result" and event["cause"] == "programmed":
        print(sys.argv[2], event["mac"].upper())' "$work/station$station/events.jsonl" "line-$station"
done | sort >"$work/pass-events.txt"
cat "$work"/station*/modules.txt >"$work/modules.txt"
twice=$(awk '{print $NF}' "$work/modules.txt" | sort | uniq -d)
rowless=$(comm -23 "$work/pass-events.txt" "$work/pass-rows.txt")
lost_claims=$(comm -23 "$work/claims-before-kill.txt" "$work/held.txt")
grep -h '"event":"result"' "$work"/station*/events.jsonl |
  python3 -c '
import collections, json, sys
print("results:", ", ".join(f"{c} {n}" for c, n in sorted(collections.Counter(
    json.loads(l)["cause"] for l in sys.stdin).items())))'
echo "modules programmed: $(wc -l <"$work/modules.txt"), PASS events: $(wc -l <"$work/pass-events.txt")"
echo "the shift took $SECONDS s"
echo "first PASS after the promotion, per station (ms): $(sort -n -k2 "$work/after.txt" | tr '\n' ' ')"

problems=()
[ -z "$twice" ] || problems+=("addresses on two modules: $(echo $twice)")
[ -z "$rowless" ] || problems+=("PASS without its row on the new primary: $(echo $rowless)")
[ -z "$lost_claims" ] || problems+=("claims committed before the kill, gone: $(echo $lost_claims)")
[ "$(wc -l <"$work/after.txt")" -eq $stations ] ||
  problems+=("stations without a PASS after the promotion: $(wc -l <"$work/after.txt") of $stations have one")
while read -r station ms; do
  [ "$ms" -le 10000 ] || problems+=("line-$station programmed again only $ms ms after the promotion")
done <"$work/after.txt"

if [ "$mode" = async ]; then
  echo "asynchronous standby: what its promotion may lose is every commit it had not replayed"
  echo "($lag bytes behind a moment before the kill): claims (an address then granted twice),"
  echo "marks and PASS rows. In this run:"
  if [ ${#problems[@]} -eq 0 ]; then echo "  nothing was lost"; fi
  for problem in "${problems[@]}"; do echo "  $problem"; done
  exit 0
fi
[ ${#problems[@]} -eq 0 ] || { printf 'FAIL: %s\n' "${problems[@]}" >&2; exit 1; }
echo "PASS: no address on two modules, every PASS and claim on the new primary"
