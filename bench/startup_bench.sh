#!/usr/bin/env bash
# Whole-process figures of the daemon against the stand-in server and the stand-in Pi worker,
# each beside the same figure of a trivial Asio program (one io_context, 4 threads, a few
# timers) built by this script, measured in the same window:
#   1. time from exec to the ready marker (median of N starts), and the stand-in worker's own
#      start, which the daemon waits for; beside it the CPU time the process itself used until
#      its marker (all threads, children not counted), which a loaded machine inflates far less
#      than the elapsed time;
#   2. idle cost with 4 run slots over 60 s: RSS, PSS, anonymous memory, CPU, threads and
#      wake-ups (context switches of all threads).
# Usage: bench/startup_bench.sh [build dir] (default build/release; scripts/demo builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
daemon="$build_dir/bin/velmor-daemon"
[ -x "$daemon" ] || { echo "build the daemon first (scripts/demo does)" >&2; exit 1; }
starts=${VELMOR_BENCH_STARTS:-20}
idle_seconds=${VELMOR_BENCH_IDLE_SECONDS:-60}

source scripts/standin.sh
make_standin_work

# The trivial program: what any Asio daemon costs before it does anything of its own.
cat >"$work/trivial.cpp" <<'CPP'
#include <boost/asio.hpp>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>
int main(int argc, char** argv) {
  boost::asio::io_context io;
  std::vector<std::unique_ptr<boost::asio::steady_timer>> timers;
  std::function<void(boost::asio::steady_timer&, std::chrono::milliseconds)> arm =
      [&](boost::asio::steady_timer& timer, std::chrono::milliseconds period) {
        timer.expires_after(period);
        timer.async_wait([&, period](auto ec) { if (!ec) arm(timer, period); });
      };
  // A few periodic timers, like the daemon's claim polls, delivery passes and heartbeat.
  for (auto period : {1000, 1000, 1000, 1000, 15000}) {
    timers.push_back(std::make_unique<boost::asio::steady_timer>(io));
    arm(*timers.back(), std::chrono::milliseconds(period));
  }
  if (argc > 1) std::ofstream(argv[1]) << "ready\n";
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
}
CPP
trivial="$work/trivial"
g++ -std=c++20 -O2 -o "$trivial" "$work/trivial.cpp" -pthread

start_standin_server
write_standin_worker
mkdir -m 700 "$work/tmp" "$work/state"
host=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b
common=(--server-url "$url" --host-id "$host" --bearer bench --worker-command node
        --worker-script "$work/worker.mjs" --supervised-by-stdin)
# Everything the daemon keeps goes into the bench's own directory, never the user's.
export VELMOR_RUNTIME_STATE_DIR="$work/state"

now_ns() { date +%s%N; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# 1. exec to ready marker, one slot; the trivial program writes its marker once its timers are
#    armed; the worker's own start is exec to its ready line.
daemon_times=() trivial_times=() worker_times=() daemon_cpu=() trivial_cpu=()
# CPU time of every thread of $1 so far, in microseconds.
cpu_micros() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{n += $1} END {printf "%d", n / 1000}'; }
for _ in $(seq "$starts"); do
  rm -f "$work/ready"
  mkfifo "$work/stdin"
  start=$(now_ns)
  TMPDIR="$work/tmp" "$daemon" "${common[@]}" --max-concurrent-runs 1 --ready-file "$work/ready" \
    <"$work/stdin" 2>/dev/null &
  pid=$!
  exec 4>"$work/stdin"
  while [ ! -e "$work/ready" ]; do sleep 0.002; done
  daemon_times+=($(( ($(now_ns) - start) / 1000000 )))
  daemon_cpu+=("$(cpu_micros "$pid")")
  exec 4>&-
  wait "$pid" || true
  rm -f "$work/stdin" "$work/ready"

  start=$(now_ns)
  "$trivial" "$work/ready" &
  pid=$!
  while [ ! -e "$work/ready" ]; do sleep 0.002; done
  trivial_times+=($(( ($(now_ns) - start) / 1000000 )))
  trivial_cpu+=("$(cpu_micros "$pid")")
  kill "$pid"; wait "$pid" 2>/dev/null || true

  start=$(now_ns)
  node "$work/worker.mjs" </dev/null | head -n 1 >/dev/null
  worker_times+=($(( ($(now_ns) - start) / 1000000 )))
done
d=$(printf '%s\n' "${daemon_times[@]}" | median)
w=$(printf '%s\n' "${worker_times[@]}" | median)
t=$(printf '%s\n' "${trivial_times[@]}" | median)
dc=$(printf '%s\n' "${daemon_cpu[@]}" | median)
tc=$(printf '%s\n' "${trivial_cpu[@]}" | median)
echo "exec to ready marker (median of ${starts}): daemon ${d} ms, the worker's own start ${w} ms," \
  "so the host's own $(( d - w )) ms; trivial Asio program ${t} ms"
echo "CPU time until the ready marker (median): daemon $(( dc / 1000 )).$(( dc % 1000 / 100 )) ms," \
  "trivial Asio program $(( tc / 1000 )).$(( tc % 1000 / 100 )) ms"

# 2. idle cost over the same window: the daemon with 4 slots beside the trivial program.
wakeups() {  # context switches of every thread of $1
  cat /proc/"$1"/task/*/status 2>/dev/null |
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ {n += $2} END {print n + 0}'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rollup() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/smaps_rollup"; }

rm -f "$work/ready"
mkfifo "$work/stdin"
TMPDIR="$work/tmp" "$daemon" "${common[@]}" --max-concurrent-runs 4 --ready-file "$work/ready" \
  <"$work/stdin" 2>/dev/null &
daemon_pid=$!
exec 4>"$work/stdin"
while [ ! -e "$work/ready" ]; do sleep 0.01; done
"$trivial" &
trivial_pid=$!
sleep 2
ticks=$(getconf CLK_TCK)
declare -A cpu0 wake0
for p in "$daemon_pid" "$trivial_pid"; do cpu0[$p]=$(cpu_ticks "$p"); wake0[$p]=$(wakeups "$p"); done
sleep "$idle_seconds"
report() {  # name pid
  local p=$2 cpu_ms wake
  cpu_ms=$(( ($(cpu_ticks "$p") - ${cpu0[$p]}) * 1000 / ticks ))
  wake=$(( $(wakeups "$p") - ${wake0[$p]} ))
  printf '%-22s RSS %6s KiB  PSS %6s KiB  anonymous %6s KiB  CPU %5s ms (%s %% of one core)  threads %3s  wake-ups %s/s\n' \
    "$1" "$(rollup "$p" Rss)" "$(rollup "$p" Pss)" "$(rollup "$p" Anonymous)" "$cpu_ms" \
    "$(awk -v c="$cpu_ms" -v s="$idle_seconds" 'BEGIN {printf "%.3f", c / (s * 10)}')" \
    "$(awk '/^Threads/ {print $2}' "/proc/$p/status")" \
    "$(awk -v w="$wake" -v s="$idle_seconds" 'BEGIN {printf "%.1f", w / s}')"
}
echo "idle over ${idle_seconds} s (daemon with 4 slots):"
report "  daemon" "$daemon_pid"
report "  trivial Asio program" "$trivial_pid"
kill "$trivial_pid"; wait "$trivial_pid" 2>/dev/null || true
exec 4>&-
wait "$daemon_pid" || true
daemon_pid=
