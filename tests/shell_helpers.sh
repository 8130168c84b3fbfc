#!/usr/bin/env bash
# What the test scripts share: its verdicts and its wait for an event. Sourced.

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# wait_for <seconds> <command...>: true as soon as the command succeeds, false after the deadline.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}
# no_compiler_warnings <build log> <what was built>: fails naming each warning the compiler gave,
# as a station engineer building the same tree would see it.
no_compiler_warnings() {
  local warnings
  warnings=$(grep -E ':[0-9]+:[0-9]+: warning: ' "$1" || true)
  [ -z "$warnings" ] || fail "$2 gave compiler warnings:
$warnings"
}
