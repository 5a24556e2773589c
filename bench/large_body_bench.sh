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

work=$(mktemp -d)
server_pid=
daemon_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source scripts/standin.sh
start_standin_server
write_standin_worker
mkdir -m 700 "$work/tmp" "$work/state" "$work/capabilities"
export VELMOR_RUNTIME_STATE_DIR="$work/state"
token=bench-token
mkfifo "$work/stdin"
TMPDIR="$work/tmp" SPDLOG_LEVEL=warn "$daemon" --server-url "$url" \
  --host-id 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b --bearer bench \
  --worker-command node --worker-script "$work/worker.mjs" --supervised-by-stdin \
  --capability-dir "$work/capabilities" --capability-mgmt-bind 127.0.0.1:0 \
  --capability-mgmt-token "$token" --ready-file "$work/ready" \
  <"$work/stdin" 2>"$work/daemon-err" &
daemon_pid=$!
exec 4>"$work/stdin"
for _ in $(seq 300); do [ -s "$work/ready" ] && break; sleep 0.1; done
[ -s "$work/ready" ] || { echo "the daemon did not get ready" >&2; cat "$work/daemon-err" >&2; exit 1; }
port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["management_address"].rsplit(":",1)[1])' "$work/ready")
# Idle first: what the start took settles.
sleep 2
"$bench" --port "$port" --token "$token" --pid "$daemon_pid" "$@"
