#!/usr/bin/python3
"""A stand-in for the `claude` command in print mode with stream-JSON output.

It records what it was started with and plays a scenario. Environment:
  FAKE_CLAUDE_SCENARIO  a JSON file: {"steps": [...], "ignore_term": bool, "defer_stdin": bool}
  FAKE_CLAUDE_RECORD    where to write {"argv", "stdin", "env", "cwd", "pid", "pgid"} once
                        standard input has been read; "<record>.pids" gets one pid a line (its
                        own first, then each grandchild's) as soon as they exist.

Steps, in order:
  {"line": value}     one line: a string as it is, anything else as compact JSON; "$SESSION"
                      in it becomes the id after --session-id or --resume
  {"raw": text}       bytes without a line feed
  {"oversized": n}    a JSON line of n bytes
  {"filler": n}       n bytes of ignored JSON lines (to fill a pipe)
  {"read_stdin": true} reads standard input (done first unless "defer_stdin")
  {"stderr": text}    text on standard error
  {"grandchild": true} starts `sleep 1000` in the same process group
  {"sleep": seconds}
  {"mark": name}      creates the empty file "<record>.<name>" (a test waits for it)
  {"close_stdout": true} closes standard output and goes on
  {"close_stdin": true} closes standard input unread and goes on
  {"exit": code}      ends here
  {"hang": true}      sleeps for ever
Without an exit step it exits 0.
"""

import json
import os
import signal
import subprocess
import sys
import time


def session_id(argv):
    for flag in ("--session-id", "--resume"):
        if flag in argv:
            i = argv.index(flag)
            if i + 1 < len(argv):
                return argv[i + 1]
    return ""


def main():
    argv = sys.argv[1:]
    record_path = os.environ["FAKE_CLAUDE_RECORD"]
    with open(record_path + ".pids", "a") as pids:
        pids.write("%d\n" % os.getpid())
    with open(os.environ["FAKE_CLAUDE_SCENARIO"]) as f:
        scenario = json.load(f)
    if scenario.get("ignore_term"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    session = session_id(argv)
    out = sys.stdout.buffer

    def read_stdin():
        data = sys.stdin.buffer.read()
        with open(record_path + ".tmp", "w") as f:
            json.dump({"argv": argv, "stdin": data.decode("utf-8", "replace"),
                       "env": dict(os.environ), "cwd": os.getcwd(),
                       "pid": os.getpid(), "pgid": os.getpgid(0)}, f)
        os.rename(record_path + ".tmp", record_path)

    if not scenario.get("defer_stdin"):
        read_stdin()
    for step in scenario.get("steps", []):
        if "line" in step:
            value = step["line"]
            text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
            out.write(text.replace("$SESSION", session).encode() + b"\n")
            out.flush()
        elif "raw" in step:
            out.write(step["raw"].encode())
            out.flush()
        elif "oversized" in step:
            n = step["oversized"]
            out.write(b'{"type":"assistant","x":"' + b"x" * (n - 27) + b'"}\n')
            out.flush()
        elif "filler" in step:
            line = b'{"type":"assistant","pad":"' + b"p" * 4000 + b'"}\n'
            out.write(line * (step["filler"] // len(line) + 1))
            out.flush()
        elif "read_stdin" in step:
            read_stdin()
        elif "stderr" in step:
            sys.stderr.write(step["stderr"])
            sys.stderr.flush()
        elif "grandchild" in step:
            child = subprocess.Popen(["sleep", "1000"], stdin=subprocess.DEVNULL)
            with open(record_path + ".pids", "a") as pids:
                pids.write("%d\n" % child.pid)
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "mark" in step:
            open(record_path + "." + step["mark"], "w").close()
        elif "close_stdout" in step:
            out.flush()
            os.close(1)
        elif "close_stdin" in step:
            os.close(0)
        elif "exit" in step:
            out.flush()
            os._exit(step["exit"])
        elif "hang" in step:
            while True:
                time.sleep(1000)
    try:
        out.flush()
    except OSError:
        pass
    os._exit(0)


main()
