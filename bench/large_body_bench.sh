#!/usr/bin/env bash
# Runs large_body_bench against a daemon started here, as a process of its own, with its
# management API on a loopback port, against the stand-in server.
# Usage: bench/large_body_bench.sh [build dir] [daemon binary] [bench options...]
#   build dir: where bin/large_body_bench is (default build/release, configured with
#   -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON); daemon binary: default <build dir>/bin/velmor-daemon
#   (another build's daemon measures that build with the same client).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
daemon=${2:-$build_dir/bin/velmor-daemon}
shift $(( $# < 2 ? $# : 2 ))
bench="$build_dir/bin/large_body_bench"
[ -x "$daemon" ] || { echo "no daemon at $daemon" >&2; exit 1; }
[ -x "$bench" ] || { echo "build large_body_bench first (-DVELMOR_BENCH=ON)" >&2; exit 1; }

source scripts/standin.sh
make_standin_work
start_standin_server
write_standin_worker
host=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b
token=bench-token
SPDLOG_LEVEL=warn start_standin_daemon "$work/daemon" --capability-dir "$work/daemon/capabilities"
# Idle first: what the start took settles.
sleep 2
"$bench" --port "$port" --token "$token" --pid "$daemon_pid" "$@"
