# Shared by scripts/demo and the benches under bench/ (sourced from the repository root): the
# stand-in platform server, the stand-in Pi worker and a daemon started against them, in the
# directory $work (make_standin_work first).

# Makes the work directory $work, removed at exit once the daemon and the stand-in server
# ($daemon_pid, $server_pid) are stopped.
make_standin_work() {
  work=$(mktemp -d)
  server_pid=
  daemon_pid=
  trap stop_standin EXIT
}

stop_standin() {
  local pid
  for pid in "$daemon_pid" "$server_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}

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

# Writes $work/worker.mjs, a stand-in Pi worker that reports ready (run it with node); its
# scenario is the first argument (the fake worker's scenario language), none by default.
write_standin_worker() {
  if [ $# -gt 0 ]; then printf '%s\n' "$1"; else echo '{}'; fi >"$work/worker-scenario.json"
  cat >"$work/worker.mjs" <<EOF_WORKER
import {runFakeWorker} from '$PWD/tests/support/fake_pi_worker.mjs';
await runFakeWorker('$work/worker-scenario.json');
EOF_WORKER
}

# Starts the daemon at $daemon against the stand-in server (start_standin_server and
# write_standin_worker first) as host $host, its management API on a loopback port with the token
# $token; its state, temporary files, ready file and log go under $1, and further arguments go to
# the daemon. Its standard input stays open on fd 4: closing fd 4 stops it. Sets $daemon_pid and
# $port.
start_standin_daemon() {
  local dir=$1
  shift
  mkdir -m 700 -p "$dir/tmp" "$dir/state"
  mkfifo "$dir/stdin"
  VELMOR_RUNTIME_STATE_DIR="$dir/state" TMPDIR="$dir/tmp" "$daemon" \
    --server-url "$url" --host-id "$host" --bearer bench --worker-command node \
    --worker-script "$work/worker.mjs" --supervised-by-stdin \
    --capability-mgmt-bind 127.0.0.1:0 --capability-mgmt-token "$token" \
    --ready-file "$dir/ready" "$@" <"$dir/stdin" 2>"$dir/daemon.log" &
  daemon_pid=$!
  exec 4>"$dir/stdin"
  for _ in $(seq 600); do [ -s "$dir/ready" ] && break; sleep 0.1; done
  [ -s "$dir/ready" ] || { echo "the daemon did not get ready" >&2; cat "$dir/daemon.log" >&2; return 1; }
  port=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["management_address"].rsplit(":",1)[1])' "$dir/ready")
}

# Queues one "pi" Run ($1: its id) bound to the workspace directory binding $2 for the stand-in
# server's next claim.
queue_standin_run() {
  /usr/bin/python3 - "$url" "$1" "$2" <<'PY'
import json, sys, urllib.request
url, run_id, binding = sys.argv[1:4]
message = "11111111-2222-4333-8444-555555555555"
run = {
    "run_id": run_id,
    "session_scope": {"user_id": "0b1f4c2e-7d3a-4e59-b8c6-2a9e1f3d5c70",
                      "workspace_id": "7c2d9e4f-1a3b-4c5d-8e6f-0a1b2c3d4e5f",
                      "agent_id": "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"},
    "conversation_id": "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60",
    "engine_protocol": "pi",
    "resolved_model_id": "model-1",
    "resolved_model": {"id": "model-1", "execution": {
        "api": "anthropic-messages", "context_window": 200000, "max_output_tokens": 8192,
        "input_modalities": ["text"], "supports_tool_calls": True}},
    "instructions": "Be brief.",
    "input": {"kind": "messages", "directive_message_ids": [message],
              "messages": [{"message_id": message, "role": "member", "body": "Say hello."}]},
    "task_operations_allowed": False,
    "workspace_directory_binding": binding,
}
request = urllib.request.Request(url + "/__fake/claims", data=json.dumps([{"run": run}]).encode(),
                                 method="POST", headers={"Content-Type": "application/json"})
urllib.request.urlopen(request).read()
PY
}
