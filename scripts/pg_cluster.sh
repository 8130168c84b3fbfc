#!/usr/bin/env bash
# Throw-away PostgreSQL servers on loopback TCP ports of their own, for the line and failover
# tests: a primary, and a streaming standby of it (synchronous or asynchronous) that can be
# promoted once the primary is gone. Everything lives in one folder, CLUSTER:
#
#   pg_cluster.sh primary CLUSTER [PORT]        initdb, then starts the primary on 127.0.0.1:PORT
#                                               (default: a free port); prints its port
#   pg_cluster.sh standby CLUSTER sync|async [PORT]
#                                               pg_basebackup -R of the primary, started as its
#                                               standby "standby1" on a port of its own; sync makes
#                                               every commit on the primary wait for it
#                                               (synchronous_commit=on, synchronous_standby_names);
#                                               returns once it streams; prints its port
#   pg_cluster.sh crash CLUSTER                 pg_ctl stop -m immediate on the primary, as a
#                                               power cut would
#   pg_cluster.sh promote CLUSTER               pg_ctl promote on the standby; returns once it
#                                               takes writes
#   pg_cluster.sh stop CLUSTER                  stops every server and removes CLUSTER
#   pg_cluster.sh psql CLUSTER primary|standby ARGS...
#                                               psql as postgres on that server
#
# Sourced, it defines the same as functions (pg_cluster_primary CLUSTER [PORT], ...).
# CLUSTER is made when missing; as root the servers run as the postgres user (the server refuses
# to run as root), so CLUSTER's parent folders must let that user through. Commits are synced
# to disk (as a production server does) unless PG_CLUSTER_FSYNC=off. PG_CLUSTER_CONNECTIONS sets
# max_connections (default 400: a port of a station holds two connections while its unit runs).

pg_cluster_bin() {
  local bin
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
    echo "pg_cluster: no PostgreSQL server is installed (bash scripts/setup.sh installs it)" >&2
    return 1
  fi
  echo "$bin"
}

pg_cluster_as_server() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

# A TCP port on 127.0.0.1 that no socket uses now, below the ephemeral ports the kernel hands
# out to outgoing connections (the stations' own among them), so none of those takes it later.
pg_cluster_free_port() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  for _ in $(seq 1 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    if ! ss -Htan "sport = :$port" 2>/dev/null | grep -q .; then
      echo "$port"
      return 0
    fi
  done
  echo "pg_cluster: no free TCP port found" >&2
  return 1
}

# pg_cluster_start CLUSTER NAME: starts the server in CLUSTER/NAME; its log is CLUSTER/NAME.log.
pg_cluster_start() {
  local bin
  bin=$(pg_cluster_bin) || return 1
  if ! pg_cluster_as_server "$bin/pg_ctl" -D "$1/$2" -l "$1/$2.log" -w -t 60 start >/dev/null; then
    echo "pg_cluster: the $2 server did not start:" >&2
    tail -n 20 "$1/$2.log" >&2
    return 1
  fi
}

pg_cluster_psql() {
  local cluster=$1 server=$2
  shift 2
  pg_cluster_as_server psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$(cat "$cluster/$server.port")" \
    -U postgres -d postgres "$@"
}

pg_cluster_primary() {
  local cluster=${1:?pg_cluster_primary CLUSTER [PORT]} port=${2:-} bin
  bin=$(pg_cluster_bin) || return 1
  if [ "$(id -u)" -eq 0 ] && ! id postgres >/dev/null 2>&1; then
    echo "pg_cluster: there is no postgres user to run the server as" >&2
    return 1
  fi
  mkdir -p "$cluster" || return 1
  chmod 755 "$cluster"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$cluster"
  if ! pg_cluster_as_server test -w "$cluster"; then
    echo "pg_cluster: the server's user cannot write $cluster (a parent folder closed to it?)" >&2
    return 1
  fi
  if ! pg_cluster_as_server "$bin/initdb" -D "$cluster/primary" -U postgres -A trust --no-locale \
      -E UTF8 --no-sync >"$cluster/initdb.log" 2>&1; then
    cat "$cluster/initdb.log" >&2
    return 1
  fi
  [ -n "$port" ] || port=$(pg_cluster_free_port) || return 1
  # initdb's pg_hba.conf lets local and loopback connections in, replication ones too.
  pg_cluster_as_server tee -a "$cluster/primary/postgresql.conf" >/dev/null <<EOF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$cluster'
max_connections = ${PG_CLUSTER_CONNECTIONS:-400}
fsync = ${PG_CLUSTER_FSYNC:-on}
wal_level = replica
max_wal_senders = 4
wal_keep_size = 256MB
synchronous_commit = on
EOF
  echo "$port" >"$cluster/primary.port"
  pg_cluster_start "$cluster" primary || return 1
  echo "$port"
}

pg_cluster_standby() {
  local cluster=${1:?pg_cluster_standby CLUSTER sync|async [PORT]} mode=${2:?sync or async}
  local port=${3:-} bin primary state
  bin=$(pg_cluster_bin) || return 1
  case $mode in
    sync | async) ;;
    *)
      echo "pg_cluster: a standby is sync or async, not \"$mode\"" >&2
      return 2
      ;;
  esac
  primary=$(cat "$cluster/primary.port") || return 1
  if ! pg_cluster_as_server "$bin/pg_basebackup" -h 127.0.0.1 -p "$primary" -U postgres \
      -d "application_name=standby1" -D "$cluster/standby" -R -X stream -c fast --no-sync \
      >"$cluster/basebackup.log" 2>&1; then
    cat "$cluster/basebackup.log" >&2
    return 1
  fi
  [ -n "$port" ] || port=$(pg_cluster_free_port) || return 1
  echo "port = $port" | pg_cluster_as_server tee -a "$cluster/standby/postgresql.conf" >/dev/null
  echo "$port" >"$cluster/standby.port"
  if [ "$mode" = sync ]; then
    pg_cluster_psql "$cluster" primary -c "ALTER SYSTEM SET synchronous_standby_names = 'standby1'" \
      -c "SELECT pg_reload_conf()" >/dev/null || return 1
  fi
  pg_cluster_start "$cluster" standby || return 1
  # Streaming (and, for sync, counted as the synchronous standby) before it returns.
  for _ in $(seq 1 600); do
    state=$(pg_cluster_psql "$cluster" primary -At -c \
      "SELECT state || ' ' || sync_state FROM pg_stat_replication WHERE application_name = 'standby1'")
    case "$mode $state" in
      "sync streaming sync" | "async streaming async") echo "$port"; return 0 ;;
    esac
    sleep 0.1
  done
  echo "pg_cluster: the standby does not stream as $mode (pg_stat_replication: \"$state\")" >&2
  return 1
}

pg_cluster_crash() {
  local cluster=${1:?pg_cluster_crash CLUSTER} bin
  bin=$(pg_cluster_bin) || return 1
  pg_cluster_as_server "$bin/pg_ctl" -D "$cluster/primary" -m immediate -w stop >/dev/null
}

pg_cluster_promote() {
  local cluster=${1:?pg_cluster_promote CLUSTER} bin
  bin=$(pg_cluster_bin) || return 1
  pg_cluster_as_server "$bin/pg_ctl" -D "$cluster/standby" -w -t 60 promote >/dev/null
}

pg_cluster_stop() {
  local cluster=${1:?pg_cluster_stop CLUSTER} bin server
  bin=$(pg_cluster_bin) || return 1
  for server in standby primary; do
    if [ -f "$cluster/$server/postmaster.pid" ]; then
      pg_cluster_as_server "$bin/pg_ctl" -D "$cluster/$server" -m immediate -w stop >/dev/null 2>&1
    fi
  done
  rm -rf "$cluster"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -uo pipefail
  command=${1:-}
  case $command in
    primary | standby | crash | promote | stop | psql)
      shift
      "pg_cluster_$command" "$@"
      ;;
    *)
      echo "usage: pg_cluster.sh primary|standby|crash|promote|stop|psql CLUSTER ..." >&2
      exit 2
      ;;
  esac
fi
