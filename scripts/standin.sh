# Shared by scripts/demo and bench/startup_bench.sh (sourced from the repository root): the
# stand-in platform server and the stand-in Pi worker, in the directory $work.

# Starts the stand-in server on an ephemeral loopback port, answering the start-up's identity and
# active-Runs requests; it lives while fd 3 stays open. Sets $server_pid and $url.
start_standin_server() {
  mkfifo "$work/server-stdin"
  cat >"$work/scenario.json" <<'JSON'
{"routes": {
  "GET /runtime/v1/identity": {"status": 200, "body": {"id": "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4aff"}},
  "GET /runtime/v1/runs/active": {"status": 200, "body": {"run_ids": []}}
}}
JSON
  /usr/bin/python3 tests/support/fake_platform.py --log "$work/requests.jsonl" \
    --scenario "$work/scenario.json" \
    <"$work/server-stdin" >"$work/server-out" 2>"$work/server-err" &
  server_pid=$!
  exec 3>"$work/server-stdin"
  for _ in $(seq 100); do
    grep -q '^listening ' "$work/server-out" 2>/dev/null && break
    sleep 0.1
  done
  local port
  port=$(sed -n 's/^listening //p' "$work/server-out")
  [ -n "$port" ] || { echo "the stand-in server did not start" >&2; cat "$work/server-err" >&2; return 1; }
  url="http://127.0.0.1:$port"
}

# Writes $work/worker.mjs, a stand-in Pi worker that reports ready (run it with node).
write_standin_worker() {
  echo '{}' >"$work/worker-scenario.json"
  cat >"$work/worker.mjs" <<EOF_WORKER
import {runFakeWorker} from '$PWD/tests/support/fake_pi_worker.mjs';
await runFakeWorker('$work/worker-scenario.json');
EOF_WORKER
}
