#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests, reachable only on a Unix socket in a temporary
# folder of its own (no TCP port):
#   pg_cluster.sh start STATE [PID]
#                               makes and starts the cluster; writes its folder into the file
#                               STATE and prints the connection string. With PID, the cluster
#                               is stopped and removed once that process has ended, however
#                               it ended.
#   pg_cluster.sh stop STATE    stops it and removes its folder and STATE
#   pg_cluster.sh halt STATE    stops the server, keeping its data (a server that went down)
#   pg_cluster.sh resume STATE  starts the halted server again
#   pg_cluster.sh freeze STATE  stops every process of the server where it is (a server that
#                               no longer answers); thaw STATE lets them go on
# The server refuses to run as root, so as root the cluster belongs to the postgres user.
# Writes are not synced to disk (fsync=off) unless TAMSEL_PG_FSYNC=on asks for a server that
# keeps its commits as a production server does (for benchmarks).
set -euo pipefail
command=${1:?start or stop}
state=${2:?the state file}
bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}
serve() {  # serve DIR: starts the server of the cluster in DIR
  as_server "$bin/pg_ctl" -D "$1/data" -l "$1/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$1' -c fsync=${TAMSEL_PG_FSYNC:-off}" \
    start >/dev/null
}

case $command in
start)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "no PostgreSQL server is installed (bash scripts/setup.sh installs it)" >&2
    exit 1
  fi
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    echo "there is no postgres user to run the server as" >&2
    exit 1
  fi
  "$0" stop "$state" 2>/dev/null || true
  # Not under $TMPDIR: the server user must reach the folder, and a test may own $TMPDIR.
  dir=$(mktemp -d /tmp/tamsel-pg-XXXXXX)
  chmod 755 "$dir"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$dir"
  echo "$dir" >"$state"
  if ! as_server "$bin/initdb" -D "$dir/data" -U postgres -A trust --no-locale -E UTF8 \
      --no-sync >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    exit 1
  fi
  if ! serve "$dir"; then
    cat "$dir/server.log" >&2
    exit 1
  fi
  if [ -n "${3:-}" ]; then
    nohup bash -c 'while kill -0 "$1" 2>/dev/null; do sleep 1; done; exec bash "$2" stop "$3"' \
      watch "$3" "$0" "$state" </dev/null >/dev/null 2>&1 &
  fi
  echo "host=$dir user=postgres dbname=postgres"
  ;;
stop)
  [ -f "$state" ] || exit 0
  dir=$(cat "$state")
  if [ -n "$dir" ] && [ -d "$dir/data" ]; then
    as_server "$bin/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  case $dir in
    */tamsel-pg-*) rm -rf "$dir" ;;
  esac
  rm -f "$state"
  ;;
halt)
  as_server "$bin/pg_ctl" -D "$(cat "$state")/data" -m fast -w stop >/dev/null
  ;;
resume)
  serve "$(cat "$state")"
  ;;
freeze | thaw)
  postmaster=$(head -n 1 "$(cat "$state")/data/postmaster.pid")
  signal=STOP
  [ "$command" = freeze ] || signal=CONT
  kill -"$signal" "$postmaster" $(pgrep -P "$postmaster")
  ;;
*)
  echo "usage: pg_cluster.sh start|stop|halt|resume|freeze|thaw STATE" >&2
  exit 2
  ;;
esac
