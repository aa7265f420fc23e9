#!/usr/bin/env bash
# The main job of krlog, as a person would do it, against the demo host.
# Usage: scripts/demo.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
krlog=$build/tools/krlog
host=$build/examples/demo_host
for f in "$krlog" "$host"; do
  [ -x "$f" ] || { echo "demo: $f is missing; build first (make demo builds it)" >&2; exit 1; }
done

if [ -t 1 ]; then bold=$'\033[1m'; plain=$'\033[0m'; else bold=; plain=; fi
step() { printf '\n%s==> %s%s\n' "$bold" "$*" "$plain"; }
show() { printf '$ krlog %s\n' "$*"; "$krlog" "$@"; }
# Runs krlog for a few seconds, then stops it (background jobs of a script ignore SIGINT).
show_for() {
  local seconds=$1; shift
  printf '$ krlog %s    (for %s seconds)\n' "$*" "$seconds"
  "$krlog" "$@" & local k=$!
  sleep "$seconds"
  kill -TERM "$k" 2>/dev/null || true
  wait "$k" 2>/dev/null || true
}

work=$(mktemp -d /tmp/krlog-demo-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

step "Starting the demo host, an order service whose Net, Db and Ui threads log into the default shared ring"
"$host" >"$work/host.out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  "$krlog" modules "$pid" >/dev/null 2>&1 && break
  sleep 0.1
done
echo "demo_host runs as process $pid"
sleep 2 # let it log a little first

step "Listing the processes that publish a log area"
show ps

step "Showing the host's modules: every one starts at level info"
show modules "$pid"

step "Following the host's log (the last 5 records, then new ones); no debug lines yet"
show_for 4 tail "$pid" -f -n 5

step "Raising module Net to level debug while the host runs"
show level "$pid" Net debug

step "Following only what comes from now on: Net's debug lines appear"
show_for 3 tail "$pid" --newest -f

step "Stopping the host; krlog tail -f prints what is left and ends by itself"
printf '$ krlog tail %s --newest -f\n' "$pid"
"$krlog" tail "$pid" --newest -f & tailer=$!
sleep 1
kill -TERM "$pid"
wait "$pid" || true
pid=
rc=0
wait "$tailer" || rc=$?
echo "(krlog tail ended by itself, exit code $rc)"

step "The host stopped in order and removed its area's name: nothing is left for krlog gc"
show gc
