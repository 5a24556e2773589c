#!/usr/bin/env bash
# Runs refusal_bench against daemons started here, fresh, each a process of its own with its
# management API on a loopback port, against one stand-in server: the same client measures each
# build side by side. The first daemon given is the reference: each other one is judged against
# it (refusal CPU and system calls, round by round, each round a pair; see refusal_bench.cpp).
# Exits 0 when every goal is met, 1 when one is missed or a row failed, 2 when the bench gives
# no verdict (one daemon, or too few rounds) or for a usage error.
# Usage: bench/refusal_bench.sh BENCH_BUILD DAEMON [DAEMON...] [-- bench options...]
#   BENCH_BUILD: where bin/refusal_bench is (for example build/release, configured with
#   -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON); each DAEMON is a velmor-daemon binary or a
#   build dir holding bin/velmor-daemon, optionally prefixed with a label and "=" (label=path).
#   Bench options: --rounds N (13; a verdict needs 9), --seconds S (1: each daemon's share of a
#   row, a round), --traced N (500 refusals traced a round at each client count; 0 skips the
#   strace count).
# The system call count needs strace (apt-get install strace) and the right to trace the daemons.
# Figures are clearest on a quiet machine (load under 2); the bench prints the load average
# beside every row. Load falls on each round's pair alike, so the verdict holds on a loaded
# machine too, though a small regression may then go unseen.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
shift || true
bench="$build_dir/bin/refusal_bench"
[ -x "$bench" ] || { echo "build refusal_bench first (-DVELMOR_BENCH=ON)" >&2; exit 2; }
daemons=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  daemons+=("$1")
  shift
done
[ "${1:-}" = "--" ] && shift
[ ${#daemons[@]} -gt 0 ] || { echo "name at least one daemon binary or build dir" >&2; exit 2; }

source scripts/standin.sh
make_standin_work
started_pids=()
stop_all() {
  local pid
  for pid in "${started_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  stop_standin
}
trap stop_all EXIT
start_standin_server
write_standin_worker
host=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b
token=bench-token
arguments=()
fd=10
for entry in "${daemons[@]}"; do
  label=${entry%%=*}
  path=${entry#*=}
  [ "$label" = "$entry" ] && label=$path
  [ -d "$path" ] && path="$path/bin/velmor-daemon"
  [ -x "$path" ] || { echo "no daemon at $path" >&2; exit 2; }
  daemon=$path
  SPDLOG_LEVEL=warn start_standin_daemon "$work/daemon-$fd" --capability-dir "$work/daemon-$fd/capabilities"
  started_pids+=("$daemon_pid")
  # Each daemon lives while its standard input stays open; the next start reuses fd 4.
  eval "exec $fd>&4"
  fd=$((fd + 1))
  arguments+=(--daemon "$label:$port:$daemon_pid")
done
daemon_pid=
# Idle first: what the starts took settles.
sleep 2
"$bench" --token "$token" "${arguments[@]}" "$@"
