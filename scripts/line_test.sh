#!/usr/bin/env bash
# A production line on one PostgreSQL server: N stations of M ports each, every station in a
# folder of its own (its own station folder, COM map folder and name), each with one tamsel-sim
# serving its M benches (fast: not paced) and tamsel-cli programming the M ports at once, round
# after round, all against one throw-away PostgreSQL server (scripts/pg_cluster.sh) that syncs
# its commits. Every round is a new set of modules. In every second round all stations' benches
# report the same addresses, so that each address is raced for by every station.
#
#   bash scripts/line_test.sh --stations N --ports M [--units U] [--standby none|sync|async]
#                             [--pause-divisor D] [--build DIR]
#
# U rounds (default 3) of one unit per port. The job's fixed pauses (14 s a unit) are kept
# unless D divides them (the record's share is then of a shorter unit). Prints units per
# minute, the record's share of a unit (p50, p99), the claim's round trip, what the server did
# per unit (commits, WAL, connections), and the duplicates: addresses with more than one PASS
# row, and addresses that more than one module holds (as tamsel-sim read them back from the
# modules' memory when it stopped). Exit status 0 when there is no duplicate, 1 otherwise.
#
# Sourced, it defines the functions the failover test shares (line_*).

line_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=pg_cluster.sh
source "$line_root/scripts/pg_cluster.sh"

# line_database CLUSTER: makes the database "production" on the primary, its tables (as the
# owner, postgres) and the stations' role "tamsel" with the README's grants.
line_database() {
  local cluster=$1 grants
  pg_cluster_psql "$cluster" primary -c "CREATE DATABASE production" \
    -c "CREATE ROLE tamsel LOGIN" -c "CREATE ROLE tamsel_reader LOGIN" >/dev/null || return 1
  # Its own station folder: the set-up touches nothing of the PC's own station.
  TAMSEL_COMMON_APPDATA=$cluster/data "$line_bin/tamsel-cli" --record-setup --record \
    "host=127.0.0.1 port=$(cat "$cluster/primary.port") user=postgres dbname=production" \
    >"$cluster/setup.log" 2>&1 || { cat "$cluster/setup.log" >&2; return 1; }
  # The README's GRANT statements, as a DBA runs them.
  grants=$(python3 -c '
import re, sys
text = open(sys.argv[1]).read()
print("\n".join(re.findall(r"psql -c \"(GRANT[^\"]*)\"", text)))' "$line_root/README.md")
  [ -n "$grants" ] || { echo "line: no GRANT in README.md" >&2; return 1; }
  pg_cluster_psql "$cluster" primary -d production -c "$grants" >/dev/null
}

# line_station DIR NAME PORTS CONNECTION BASE...: one station in DIR, one round per BASE (the
# first instrument's address of that round, 12 hex digits; port i reports BASE + i). Each round
# starts tamsel-sim with PORTS new modules, runs tamsel-cli --json on all ports (events to
# DIR/events.jsonl) and stops the sim, whose read-back of the modules goes to DIR/modules.txt.
# With DIR/stop present no further round begins.
line_station() {
  local dir=$1 name=$2 ports=$3 connection=$4
  shift 4
  local round=0 base sim lines coms
  mkdir -p "$dir/com" "$dir/data"
  coms=$(seq -s, 1 "$ports")
  for base in "$@"; do
    [ ! -e "$dir/stop" ] || break
    round=$((round + 1))
    "$line_bin/tamsel-sim" --print-default | sed "s/^\( *mac \).*/\1$base/" >"$dir/round.bench"
    TAMSEL_SERIAL_DIR=$dir/com "$line_bin/tamsel-sim" --bench "$dir/round.bench" \
      --benches "$ports" --com 1 >"$dir/sim.out" 2>"$dir/sim.err" &
    sim=$!
    # Its COM lines, all of them, before the ports are opened.
    lines=0
    while [ "$lines" -lt "$ports" ]; do
      if ! kill -0 "$sim" 2>/dev/null; then
        echo "line: $name: tamsel-sim ended: $(cat "$dir/sim.err")" >&2
        return 1
      fi
      sleep 0.05
      lines=$(grep -c '^COM' "$dir/sim.out" || true)
    done
    TAMSEL_SERIAL_DIR=$dir/com TAMSEL_COMMON_APPDATA=$dir/data \
      "$line_bin/tamsel-cli" --com "$coms" --json --relay-bin "$line_root/sim/default_relay.bin" \
      --station "$name" --record "$connection" </dev/null >>"$dir/events.jsonl" \
      2>>"$dir/cli.err" || true
    kill -TERM "$sim"
    wait "$sim" || true
    { grep 'device address' "$dir/sim.out" || true; } | sed "s/^/$name round $round /" \
      >>"$dir/modules.txt"
  done
}

# line_base KIND STATION ROUND: a round's first address; KIND shared gives every station the
# same ones.
line_base() {
  if [ "$1" = shared ]; then
    printf '02C0000%03X00' "$3"
  else
    printf '02A0%04X%02X00' "$2" "$3"
  fi
}

line_main() {
  set -euo pipefail
  local stations=0 ports=0 units=3 standby=none divisor=1
  line_bin=$line_root/out/plain/bin
  while [ $# -gt 0 ]; do
    case $1 in
      --stations) stations=$2 ;;
      --ports) ports=$2 ;;
      --units) units=$2 ;;
      --standby) standby=$2 ;;
      --pause-divisor) divisor=$2 ;;
      --build) line_bin=$2/bin ;;
      *)
        echo "usage: line_test.sh --stations N --ports M [--units U] [--standby none|sync|async] [--pause-divisor D] [--build DIR]" >&2
        exit 2
        ;;
    esac
    shift 2
  done
  local number
  for number in "$stations" "$ports" "$units" "$divisor"; do
    [[ $number =~ ^[1-9][0-9]*$ ]] || { echo "line: \"$number\" is no count (1 or more)" >&2; exit 2; }
  done
  [ "$ports" -le 32 ] || { echo "line: at most 32 ports a station" >&2; exit 2; }
  case $standby in none | sync | async) ;; *) echo "line: --standby none, sync or async" >&2; exit 2 ;; esac
  # Each bench of tamsel-sim takes an inotify instance of the user's (128 by default).
  local instances
  instances=$(cat /proc/sys/fs/inotify/max_user_instances)
  if [ "$instances" -lt $((stations * ports + 16)) ]; then
    echo "line: $stations x $ports benches need more inotify instances than the" \
      "$instances a user may have: sysctl -w fs.inotify.max_user_instances=$((stations * ports + 128))" >&2
    exit 2
  fi
  for program in tamsel-cli tamsel-sim; do
    [ -x "$line_bin/$program" ] || { echo "line: no $line_bin/$program: build it first" >&2; exit 2; }
  done

  # Global: the exit trap uses them once this function has returned.
  line_work=$(mktemp -d /tmp/tamsel-line-XXXXXX)
  chmod 755 "$line_work"
  line_sampler=
  trap 'set +e; [ -z "$line_sampler" ] || kill "$line_sampler" 2>/dev/null
        pg_cluster_stop "$line_work/pg"; rm -rf "$line_work"' EXIT
  local work=$line_work cluster=$line_work/pg
  pg_cluster_primary "$cluster" >/dev/null
  [ "$standby" = none ] || pg_cluster_standby "$cluster" "$standby" >/dev/null
  line_database "$cluster"
  local connection
  connection="host=127.0.0.1 port=$(cat "$cluster/primary.port") user=tamsel dbname=production"

  # The server's counters before, and its connections while the line runs.
  local before
  before=$(pg_cluster_psql "$cluster" primary -d production -At -F' ' -c \
    "SELECT pg_current_wal_lsn(), xact_commit FROM pg_stat_database WHERE datname = 'production'")
  ( while :; do
      pg_cluster_psql "$cluster" primary -At -c \
        "SELECT count(*) FROM pg_stat_activity WHERE application_name LIKE 'tamsel %'" || true
      sleep 0.5
    done >"$work/connections.txt" 2>/dev/null ) &
  line_sampler=$!

  echo "line: $stations stations x $ports ports, $units units a port, standby: $standby," \
    "pauses divided by $divisor, on $(nproc) processors"
  export TAMSEL_PAUSE_DIVISOR=$divisor
  local start end station round bases pids=()
  start=$(date +%s.%N)
  for station in $(seq 1 "$stations"); do
    bases=()
    for round in $(seq 1 "$units"); do
      if [ $((round % 2)) -eq 0 ]; then
        bases+=("$(line_base shared "$station" "$round")")
      else
        bases+=("$(line_base own "$station" "$round")")
      fi
    done
    line_station "$work/station$station" "line-$station" "$ports" "$connection" "${bases[@]}" &
    pids+=($!)
  done
  local failed=0
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  end=$(date +%s.%N)
  kill "$line_sampler"
  wait "$line_sampler" 2>/dev/null || true
  line_sampler=
  [ "$failed" -eq 0 ] || { echo "line: a station failed (above)" >&2; exit 1; }

  pg_cluster_psql "$cluster" primary -d production -At -F' ' -c \
    "SELECT pg_wal_lsn_diff(pg_current_wal_lsn(), '${before% *}'), xact_commit - ${before#* },
            (SELECT count(*) FROM units),
            (SELECT count(*) FROM (SELECT upper(mac) FROM units
              WHERE job_code = 0 AND result = 0 AND done = 1 GROUP BY 1 HAVING count(*) > 1) AS twice)
       FROM pg_stat_database WHERE datname = 'production'" >"$work/server.txt"
  cat "$work"/station*/modules.txt >"$work/modules.txt"
  python3 "$line_root/scripts/line_report.py" --events "$work"/station*/events.jsonl \
    --modules "$work/modules.txt" --server "$work/server.txt" \
    --connections "$work/connections.txt" --seconds "$(awk "BEGIN{print $end - $start}")" \
    --pause-ms $((14000 / divisor)) --pause-before-download-ms $((10000 / divisor)) \
    --ports $((stations * ports))
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  line_main "$@"
fi
