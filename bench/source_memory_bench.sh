#!/usr/bin/env bash
# Memory of source work in the whole daemon, against the stand-in server, each scenario in a
# daemon of its own (the kernel's VmHWM is the process's peak resident set):
#   1. eight local marketplaces of 64 MB each, registered at once: the peak RSS must stay under
#      128 MiB;
#   2. one local plugin archive of 100 MB, inspected: the peak RSS must rise less than 32 MiB
#      over the RSS before it;
#   3. a local marketplace whose one entry has a 32 MiB plugin manifest (valid JSON), registered
#      and refreshed: each must raise the peak RSS by less than 16 MiB over the RSS before it
#      (the manifest is refused by its size, unread; each answer's status is printed);
#   4. a local Claude plugin whose .mcp.json is 100 MiB of small objects, and an agent-plugins
#      plugin whose mcp.json is, each inspected and then installed (when its inspection is
#      answered 200): each request must raise the peak RSS by less than 32 MiB over the RSS
#      before it (the file is judged by its size, unread). Printed besides: each answer's status
#      and time, that time less the staging copy's (the same request on a plugin of the same
#      size whose 100 MiB file is no MCP file), and the RSS 3 s after the install. A request is
#      given up after 120 s.
# Exits non-zero when a figure is past its bound (or a request fails).
# Usage: bench/source_memory_bench.sh [build dir] [scenarios] (default build/release, built with
# -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON; the scenarios' numbers, all by default: 34 runs
# the third and fourth).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
scenarios=${2:-1234}
wanted() { [[ $scenarios == *$1* ]]; }
daemon="$build_dir/bin/velmor-daemon"
[ -x "$daemon" ] || { echo "build the daemon first: cmake --build $build_dir --target velmor-daemon" >&2; exit 1; }

source scripts/standin.sh
make_standin_work
start_standin_server
write_standin_worker
host=0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b
token=bench-token
mib=$((1024 * 1024))

kib_of() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

# A daemon of its own, its directories under $work/$1: sets $daemon_pid and $port.
start_daemon() { start_standin_daemon "$work/$1" --max-concurrent-runs 1; }

stop_daemon() {
  exec 4>&-
  wait "$daemon_pid" || true
  daemon_pid=
}

# POST $1 with the JSON body $2; fails unless the answer is 200.
post() {
  local status
  status=$(curl -s -o "$work/answer.json" -w '%{http_code}' -X POST \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "$2" "http://127.0.0.1:$port$1")
  [ "$status" = 200 ] || { echo "POST $1 answered $status: $(head -c 400 "$work/answer.json")" >&2; return 1; }
}

# POST $1 with the JSON body $2 (none when empty); prints the answer's status.
post_status() {
  curl -s -o "$work/answer.json" -w '%{http_code}' -X POST \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    ${2:+--data "$2"} "http://127.0.0.1:$port$1"
}

# Lets the kernel's VmHWM of the daemon start again from its RSS now.
reset_peak() { echo 5 >"/proc/$daemon_pid/clear_refs"; }

failed=0
check() {  # name, figure in KiB, bound in MiB
  local verdict=ok
  if [ "$2" -ge $(( $3 * 1024 )) ]; then verdict="PAST THE BOUND"; failed=1; fi
  printf '%s: %d.%d MiB (bound %d MiB) %s\n' "$1" $(( $2 / 1024 )) $(( $2 % 1024 * 10 / 1024 )) "$3" "$verdict"
}

if wanted 1; then
# 1. Eight local marketplaces of 64 MB, each a plugin holding the same 63 MB of incompressible
#    bytes (hard links: one copy on disk, eight trees to read), registered at once.
head -c $((63 * mib)) /dev/urandom >"$work/noise"
for i in $(seq 8); do
  market="$work/market-$i"
  mkdir -p "$market/.claude-plugin" "$market/big/.claude-plugin" "$market/big/data"
  printf '{"name":"market-%d","owner":{"name":"o"},"plugins":[{"name":"big","source":"./big"}]}' "$i" \
    >"$market/.claude-plugin/marketplace.json"
  printf '{"name":"big","version":"1.0.0","description":"d","author":"A"}' \
    >"$market/big/.claude-plugin/plugin.json"
  ln "$work/noise" "$market/big/data/noise"
  head -c $((1 * mib)) /dev/urandom >"$market/big/data/own"
done
start_daemon marketplaces
before=$(kib_of "$daemon_pid" VmRSS)
pids=()
for i in $(seq 8); do
  post /capability-manager/marketplaces \
    "{\"kind\":\"local_directory\",\"location\":\"$work/market-$i\"}" &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
peak=$(kib_of "$daemon_pid" VmHWM)
echo "eight 64 MB local marketplace registrations at once: RSS before $(( before / 1024 )) MiB"
check "  peak RSS" "$peak" 128
stop_daemon
fi

if wanted 2; then
# 2. A local plugin archive of 100 MB (gzip over incompressible bytes).
mkdir -p "$work/plugin/.claude-plugin" "$work/plugin/data"
printf '{"name":"big","version":"1.0.0","description":"d","author":"A"}' \
  >"$work/plugin/.claude-plugin/plugin.json"
head -c $((100 * 1000 * 1000)) /dev/urandom >"$work/plugin/data/noise"
tar -C "$work" -I 'gzip -1' -cf "$work/plugin.tgz" plugin
start_daemon archive
before=$(kib_of "$daemon_pid" VmRSS)
post /capability-manager/plugins/inspect \
  "{\"source\":{\"kind\":\"local_archive\",\"location\":\"$work/plugin.tgz\"}}" || failed=1
peak=$(kib_of "$daemon_pid" VmHWM)
echo "inspecting a $(( $(stat -c %s "$work/plugin.tgz") / 1000000 )) MB local plugin archive:" \
  "RSS before $(( before / 1024 )) MiB, peak $(( peak / 1024 )) MiB"
check "  peak RSS rise" $(( peak - before )) 32
stop_daemon
fi

if wanted 3; then
# 3. A local marketplace whose one entry's Claude plugin manifest is 32 MiB of valid JSON: an
#    array of a few million one-letter strings, dear to parse.
market="$work/market-manifest"
mkdir -p "$market/.claude-plugin" "$market/big/.claude-plugin"
printf '{"name":"manifest-market","owner":{"name":"o"},"plugins":[{"name":"big","source":"./big"}]}' \
  >"$market/.claude-plugin/marketplace.json"
python3 - "$market/big/.claude-plugin/plugin.json" $((32 * mib)) <<'EOF_MANIFEST'
import sys
head = '{"name":"big","version":"1.0.0","description":"d","author":"A","tags":["x"'
tail = ']}'
count = (int(sys.argv[2]) - len(head) - len(tail)) // 4
body = head + ',"x"' * count + tail
body += ' ' * (int(sys.argv[2]) - len(body))
open(sys.argv[1], 'w').write(body)
EOF_MANIFEST
start_daemon manifest
before=$(kib_of "$daemon_pid" VmRSS)
status=$(post_status /capability-manager/marketplaces \
  "{\"kind\":\"local_directory\",\"location\":\"$market\"}")
peak=$(kib_of "$daemon_pid" VmHWM)
echo "registering a local marketplace with a 32 MiB entry manifest: answered $status," \
  "RSS before $(( before / 1024 )) MiB, peak $(( peak / 1024 )) MiB"
check "  peak RSS rise" $(( peak - before )) 16
post /capability-manager/marketplaces \
  "{\"name\":\"named\",\"kind\":\"local_directory\",\"location\":\"$market\"}" || failed=1
id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$work/answer.json")
reset_peak
before=$(kib_of "$daemon_pid" VmRSS)
status=$(post_status "/capability-manager/marketplaces/$id/refresh" "")
peak=$(kib_of "$daemon_pid" VmHWM)
echo "refreshing it: answered $status, RSS before $(( before / 1024 )) MiB, peak $(( peak / 1024 )) MiB"
check "  peak RSS rise" $(( peak - before )) 16
stop_daemon
fi

# 4. Plugins whose MCP file is 100 MiB of small objects. Each plugin has a twin of the same size
#    whose 100 MiB file is no MCP file (data.json), which the staging copy reads as it reads the
#    MCP file (a .json file's UTF-8 is checked): the twin's time is the staging copy's.
agent_schema=https://agent-plugins.org/schemas/1.0.0
make_mcp_plugin() {  # dir, format (claude or agent), file name of the 100 MiB file
  local dir=$1 head
  if [ "$2" = claude ]; then
    mkdir -p "$dir/.claude-plugin"
    printf '{"name":"big","version":"1.0.0","description":"d","author":"A"}' \
      >"$dir/.claude-plugin/plugin.json"
    head='{"mcpServers":{"tool":{"command":"tool"}},"padding":['
  else
    mkdir -p "$dir"
    printf '{"$schema":"%s/plugin.schema.json","name":"big"}' "$agent_schema" >"$dir/plugin.json"
    head="{\"\$schema\":\"$agent_schema/mcp.schema.json\",\"mcpServers\":{\"tool\":{\"type\":\"stdio\",\"command\":\"tool\"}},\"padding\":["
  fi
  mkdir -p "$dir/skills/s"
  printf -- '---\nname: s\ndescription: A skill\n---\nbody\n' >"$dir/skills/s/SKILL.md"
  python3 - "$dir/$3" "$head" $((100 * mib)) <<'EOF_MCP'
import sys
path, head, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
tail = ']}'
item = '{"a":1},'
count = (size - len(head) - len(tail) - 7) // len(item)
body = head + item * count + '{"a":1}' + tail
body += ' ' * (size - len(body))
open(path, 'w').write(body)
EOF_MCP
}

# Sets $status, $seconds, $before (the RSS before, KiB) and $rise (the peak's KiB over it) of
# POST $1 with the JSON body $2.
timed_request() {
  reset_peak
  before=$(kib_of "$daemon_pid" VmRSS)
  local out
  out=$(curl -s -o "$work/answer.json" -w '%{http_code} %{time_total}' --max-time 120 -X POST \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data "$2" "http://127.0.0.1:$port$1") || true
  status=${out%% *}
  seconds=${out##* }
  rise=$(( $(kib_of "$daemon_pid" VmHWM) - before ))
  [ "$status" != 000 ] || status="no answer within 120 s"
}

# A daemon that may be stuck in a long job: asked to stop, then killed after 10 s.
kill_daemon() {
  exec 4>&-
  for _ in $(seq 100); do kill -0 "$daemon_pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$daemon_pid" 2>/dev/null || true
  wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=
}

declare -A copy_seconds
for kind in claude agent; do
  wanted 4 || break
  if [ "$kind" = claude ]; then label="a Claude plugin"; else label="an agent-plugins plugin"; fi
  for variant in twin mcp; do
    plugin="$work/mcp-$kind-$variant"
    if [ "$variant" = twin ]; then
      file=data.json
    elif [ "$kind" = claude ]; then
      file=.mcp.json
    else
      file=mcp.json
    fi
    make_mcp_plugin "$plugin" "$kind" "$file"
    start_daemon "daemon-$kind-$variant"
    timed_request /capability-manager/plugins/inspect \
      "{\"source\":{\"kind\":\"local_directory\",\"location\":\"$plugin\"}}"
    inspect_status=$status
    warnings=$(python3 -c 'import json,sys
try: print("; ".join(json.load(open(sys.argv[1])).get("warnings", [])))
except Exception: pass' "$work/answer.json")
    reason=$(python3 -c 'import json,sys
try: print(json.load(open(sys.argv[1]))["error"]["reason"])
except Exception: pass' "$work/answer.json")
    if [ "$variant" = twin ]; then
      copy_seconds[$kind-inspect]=$seconds
    else
      echo "inspecting $label with a 100 MiB MCP file of small objects: answered" \
        "$status${reason:+ ($reason)}${warnings:+ (warnings: $warnings)} in $seconds s," \
        "$(awk -v a="$seconds" -v b="${copy_seconds[$kind-inspect]}" 'BEGIN{printf "%.2f", a - b}') s" \
        "past the staging copy's ${copy_seconds[$kind-inspect]} s; RSS before $(( before / 1024 )) MiB"
      check "  peak RSS rise" "$rise" 32
    fi
    if [ "$inspect_status" = 200 ]; then
      body=$(python3 -c 'import json,sys; a=json.load(open(sys.argv[1]))
print(json.dumps({"inspection_id": a["inspection_id"], "expected_content_digest": a["content_digest"]}))' \
        "$work/answer.json")
      timed_request /capability-manager/plugins/install "$body"
      sleep 3
      after=$(kib_of "$daemon_pid" VmRSS)
      if [ "$variant" = twin ]; then
        copy_seconds[$kind-install]=$seconds
      else
        echo "installing it: answered $status in $seconds s," \
          "$(awk -v a="$seconds" -v b="${copy_seconds[$kind-install]}" 'BEGIN{printf "%.2f", a - b}') s" \
          "past the staging copy's ${copy_seconds[$kind-install]} s; RSS before" \
          "$(( before / 1024 )) MiB, 3 s after $(( after / 1024 )) MiB"
        check "  peak RSS rise" "$rise" 32
      fi
    elif [ "$variant" = mcp ]; then
      echo "installing it: not asked (the inspection was answered $inspect_status)"
    fi
    kill_daemon
    rm -rf "$plugin" "$work/daemon-$kind-$variant"
  done
done

exit "$failed"
