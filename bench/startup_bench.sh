#!/usr/bin/env bash
# Whole-process figures of the daemon against the stand-in server and the stand-in Pi worker:
#   1. time from exec to the ready marker (median of N starts);
#   2. idle RSS and CPU of a daemon with 4 run slots over 60 s.
# Usage: bench/startup_bench.sh [build dir] (default build/release; scripts/demo builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
daemon="$build_dir/bin/velmor-daemon"
[ -x "$daemon" ] || { echo "build the daemon first (scripts/demo does)" >&2; exit 1; }
starts=${VELMOR_BENCH_STARTS:-20}
idle_seconds=${VELMOR_BENCH_IDLE_SECONDS:-60}

work=$(mktemp -d)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/standin.sh
start_standin_server
write_standin_worker
mkdir -m 700 "$work/tmp"
host=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b
common=(--server-url "$url" --host-id "$host" --bearer bench --worker-command node
        --worker-script "$work/worker.mjs" --supervised-by-stdin)

# 1. exec to ready marker, one slot.
times=()
for _ in $(seq "$starts"); do
  rm -f "$work/ready"
  mkfifo "$work/stdin"
  start=$(date +%s%N)
  TMPDIR="$work/tmp" "$daemon" "${common[@]}" --max-concurrent-runs 1 --ready-file "$work/ready" \
    <"$work/stdin" 2>/dev/null &
  pid=$!
  exec 4>"$work/stdin"
  while [ ! -e "$work/ready" ]; do sleep 0.002; done
  times+=($(( ($(date +%s%N) - start) / 1000000 )))
  exec 4>&-
  wait "$pid" || true
  rm -f "$work/stdin"
done
median=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "exec to ready marker: median ${median} ms over ${starts} starts (min $(printf '%s\n' "${times[@]}" | sort -n | head -1) ms)"

# 2. idle cost with 4 slots (the first worker plus three more).
rm -f "$work/ready"
mkfifo "$work/stdin"
TMPDIR="$work/tmp" "$daemon" "${common[@]}" --max-concurrent-runs 4 --ready-file "$work/ready" \
  <"$work/stdin" 2>/dev/null &
pid=$!
exec 4>"$work/stdin"
while [ ! -e "$work/ready" ]; do sleep 0.01; done
sleep 2
ticks=$(getconf CLK_TCK)
cpu_before=$(awk '{print $14 + $15}' "/proc/$pid/stat")
sleep "$idle_seconds"
cpu_after=$(awk '{print $14 + $15}' "/proc/$pid/stat")
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads/ {print $2}' "/proc/$pid/status")
cpu_ms=$(( (cpu_after - cpu_before) * 1000 / ticks ))
echo "idle with 4 slots over ${idle_seconds} s: CPU ${cpu_ms} ms ($(awk -v c="$cpu_ms" -v s="$idle_seconds" 'BEGIN {printf "%.3f", c / (s * 10)}') % of one core), RSS ${rss} KiB (peak ${hwm} KiB), ${threads} threads"
exec 4>&-
wait "$pid" || true
