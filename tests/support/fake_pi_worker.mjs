// A fake Pi worker for tests: speaks the worker's line protocol from a scenario file and records
// what it was given. Runs under node and bun. Tests start it through a small generated module
// that calls runFakeWorker(<scenario path>) (see fake_pi_worker.hpp), since the worker gets no
// argument but its script and only an allow-listed environment.
//
// Scenario (JSON object), every member optional:
//   record_dir      where env.json, received.jsonl, worker.pid, grandchild.pid and signals.log
//                   go (default: the scenario's directory)
//   startup         steps run at start (default: one ready line with the default catalogue)
//   on_start_run    steps run for each "start_run" line
//   on_cancel_run   steps run for each "cancel_run" line
//   ignore_sigterm  keep running on SIGTERM (it is logged to signals.log)
//   grandchild      start a long "sleep" in the worker's process group first
//   exit_on_eof     exit when standard input ends (default true)
//   ignore_input    never read standard input: what the host writes stays in the pipe
//
// Steps, run one after another:
//   {"send": {...}}             one message as a compact JSON line; in run steps
//                               protocol_version, request_id and run_id are filled from the
//                               line being answered unless the message has them (a "ready"
//                               message gets no run_id); in every string of a run step
//                               {{run_scratch_directory}} and {{artifact_output_directory}} are
//                               replaced by those of the last start_run
//   {"send": {...}, "pad_to": N}  the same line padded with leading spaces to N bytes
//   {"raw": "text"}             the text and a newline, as is
//   {"filler": N}               a line of N "x" bytes
//   {"stderr": "text"}          a line on standard error
//   {"sleep_ms": N}
//   {"wait_for_file": P}        waits until P exists (the test's signal to go on); in run steps
//                               P may name {{run_scratch_directory}}
//   {"exit": code}
//   {"write_file": {"path": P, "content": C}}  writes C to P (parents created)
//   {"close_stdout": true}      closes standard output; the worker keeps running
//   {"repeat": N, "steps": [...]}  runs the steps N times, reading input in between
//   {"until_cancelled": [...]}  repeats the steps until a cancel_run line has arrived (at least
//                               once; the steps should sleep)
//   {"mcp_call": {"server": S, "method": M, "params": P}}
//                               POSTs one JSON-RPC request (id 1) to the MCP server S of the last
//                               start_run's "mcp_servers", with that entry's headers, as plain
//                               HTTP; appends {"status", "body"} of the answer (or {"error"}) to
//                               mcp_calls.jsonl
//   {"record_skill_view": true}  appends the last start_run's skill view as {relative path:
//                               octal mode} (the view itself as "."), or null, to
//                               skill_views.jsonl
//   {"mcp_list_tools": {"server": S, "sdk": D}}
//                               connects the MCP SDK at D (its package directory) to the
//                               server S of the last start_run's "mcp_servers", launching its
//                               "command" with exactly its "args", "env" and "cwd" (or
//                               reaching its "url" with its "headers"), lists the tools and
//                               appends {"tools": [names]} (or {"error"}) to mcp_lists.jsonl

import {spawn} from 'node:child_process';
import {pathToFileURL} from 'node:url';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

export const DEFAULT_CATALOG = [
  {
    engine_protocol: 'pi',
    display_name: 'Pi',
    default: true,
    structured_results: {max_enabled: 4},
    live_text: {structured_results: true},
    artifact_outputs: true,
    agent_capabilities: {plugins: true, skills: true, mcp_tools: true},
    trace: {level: 'standard', span_kinds: ['engine'], detail_kinds: []},
  },
];

// Written off the event loop: while the host reads no output, the lines it writes meanwhile are
// still read and recorded.
async function writeOut(text) {
  const buffer = Buffer.from(text);
  let offset = 0;
  while (offset < buffer.length) {
    try {
      offset += await new Promise((resolve, reject) => {
        fs.write(1, buffer, offset, buffer.length - offset, null,
                 (error, written) => (error ? reject(error) : resolve(written)));
      });
    } catch (error) {
      if (error.code !== 'EAGAIN') throw error;
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
  }
}

// A reader never sees the file half written (a new worker replaces the last one's pid file).
// Each writer has a temporary file of its own: workers that start together (one a slot, or one a
// daemon beside the same scenario) would otherwise rename one another's.
function writeWhole(file, text) {
  const temporary = `${file}.${process.pid}.tmp`;
  fs.writeFileSync(temporary, text);
  fs.renameSync(temporary, file);
}

// The last start_run line, for the placeholders of run steps.
let lastStartRun = null;
// Whether any cancel_run line has arrived (set as soon as the line is read).
let cancelReceived = false;
// Appends a line to a file of the record directory (set once the scenario is read).
let record = () => {};

function substitute(value) {
  if (typeof value === 'string') {
    if (!lastStartRun) return value;
    return value.replaceAll('{{run_scratch_directory}}', lastStartRun.run_scratch_directory ?? '')
        .replaceAll('{{artifact_output_directory}}', lastStartRun.artifact_output_directory ?? '');
  }
  if (Array.isArray(value)) return value.map(substitute);
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v)]));
  }
  return value;
}

function fill(message, answering) {
  const out = answering ? substitute(message) : {...message};
  if (answering) {
    if (!('protocol_version' in out)) out.protocol_version = 1;
    if (!('request_id' in out)) out.request_id = answering.request_id;
    if (!('run_id' in out) && out.message_type !== 'ready') out.run_id = answering.run_id;
  }
  return out;
}

async function runSteps(steps, answering) {
  for (const step of steps ?? []) {
    if ('send' in step) {
      let line = JSON.stringify(fill(step.send, answering));
      if (step.pad_to) line = ' '.repeat(Math.max(0, step.pad_to - Buffer.byteLength(line))) + line;
      await writeOut(line + '\n');
    } else if ('raw' in step) {
      await writeOut(step.raw + '\n');
    } else if ('filler' in step) {
      await writeOut('x'.repeat(step.filler) + '\n');
    } else if ('stderr' in step) {
      fs.writeSync(2, step.stderr + '\n');
    } else if ('sleep_ms' in step) {
      await new Promise((resolve) => setTimeout(resolve, step.sleep_ms));
    } else if ('wait_for_file' in step) {
      const file = answering ? substitute(step.wait_for_file) : step.wait_for_file;
      while (!fs.existsSync(file)) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    } else if ('exit' in step) {
      process.exit(step.exit);
    } else if ('write_file' in step) {
      const file = answering ? substitute(step.write_file) : step.write_file;
      fs.mkdirSync(path.dirname(file.path), {recursive: true});
      fs.writeFileSync(file.path, file.content);
    } else if ('close_stdout' in step) {
      fs.closeSync(1);
    } else if ('repeat' in step) {
      for (let i = 0; i < step.repeat; ++i) {
        await runSteps(step.steps, answering);
        // Let input lines in between, so a flood still records what it is sent.
        await new Promise((resolve) => setImmediate(resolve));
      }
    } else if ('mcp_call' in step) {
      const call = substitute(step.mcp_call);
      const entry = lastStartRun?.mcp_servers?.[call.server];
      let outcome;
      try {
        const response = await fetch(entry.url, {
          method: 'POST',
          headers: {...entry.headers, 'Content-Type': 'application/json', Accept: 'application/json'},
          body: JSON.stringify({jsonrpc: '2.0', id: 1, method: call.method, params: call.params}),
        });
        outcome = {status: response.status, body: await response.text()};
      } catch (error) {
        outcome = {error: String(error)};
      }
      record('mcp_calls.jsonl', JSON.stringify(outcome) + '\n');
    } else if ('record_skill_view' in step) {
      const view = lastStartRun?.skill_view;
      let modes = null;
      if (view) {
        modes = {};
        const walk = (relative) => {
          const full = relative === '.' ? view : path.join(view, relative);
          const stat = fs.lstatSync(full);
          modes[relative] = (stat.mode & 0o7777).toString(8);
          if (stat.isDirectory()) {
            for (const name of fs.readdirSync(full).sort()) {
              walk(relative === '.' ? name : path.join(relative, name));
            }
          }
        };
        walk('.');
      }
      record('skill_views.jsonl', JSON.stringify(modes) + '\n');
    } else if ('mcp_list_tools' in step) {
      const {server, sdk} = step.mcp_list_tools;
      const entry = lastStartRun?.mcp_servers?.[server];
      let outcome;
      try {
        const load = (file) => import(pathToFileURL(`${sdk}/dist/esm/${file}`).href);
        const {Client} = await load('client/index.js');
        let transport;
        if (entry.url) {
          const {StreamableHTTPClientTransport} = await load('client/streamableHttp.js');
          transport = new StreamableHTTPClientTransport(new URL(entry.url),
                                                        {requestInit: {headers: entry.headers}});
        } else {
          const {StdioClientTransport} = await load('client/stdio.js');
          transport = new StdioClientTransport(
              {command: entry.command, args: entry.args, env: entry.env, cwd: entry.cwd});
        }
        const client = new Client({name: 'fake-pi-worker', version: '1.0.0'});
        await client.connect(transport);
        const {tools} = await client.listTools();
        await client.close();
        outcome = {tools: tools.map((tool) => tool.name)};
      } catch (error) {
        outcome = {error: String(error)};
      }
      record('mcp_lists.jsonl', JSON.stringify(outcome) + '\n');
    } else if ('until_cancelled' in step) {
      do {
        await runSteps(step.until_cancelled, answering);
      } while (!cancelReceived);
    }
  }
}

export async function runFakeWorker(scenarioPath) {
  const scenario = JSON.parse(fs.readFileSync(scenarioPath, 'utf8'));
  const recordDir = scenario.record_dir ?? path.dirname(scenarioPath);
  record = (name, text) => fs.appendFileSync(path.join(recordDir, name), text);
  fs.writeFileSync(path.join(recordDir, 'env.json'), JSON.stringify(process.env));
  writeWhole(path.join(recordDir, 'worker.pid'), String(process.pid));

  if (scenario.ignore_sigterm) {
    process.on('SIGTERM', () => record('signals.log', 'SIGTERM\n'));
  }
  if (scenario.grandchild) {
    const child = spawn('sleep', ['1000'], {stdio: 'ignore'});
    writeWhole(path.join(recordDir, 'grandchild.pid'), String(child.pid));
  }

  // Lines are handled one at a time, in order, even when a step sleeps.
  let queue = Promise.resolve();
  if (scenario.ignore_input) {
    // Nothing else keeps the process alive: it runs until it is signalled.
    setInterval(() => {}, 1 << 30);
  } else {
    const input = readline.createInterface({input: process.stdin, crlfDelay: Infinity});
    input.on('line', (line) => {
      record('received.jsonl', line + '\n');
      if (line.includes('"cancel_run"')) cancelReceived = true;
      queue = queue.then(async () => {
        let message;
        try {
          message = JSON.parse(line);
        } catch {
          return;
        }
        if (message.message_type === 'start_run') {
          lastStartRun = message;
          await runSteps(scenario.on_start_run, message);
        }
        if (message.message_type === 'cancel_run') await runSteps(scenario.on_cancel_run, message);
      });
    });
    input.on('close', () => {
      queue.then(() => {
        if (scenario.exit_on_eof ?? true) process.exit(0);
      });
    });
  }

  const startup = scenario.startup ?? [
    {
      send: {
        message_type: 'ready',
        protocol_version: 1,
        request_id: 'ready',
        catalog: DEFAULT_CATALOG
      }
    },
  ];
  queue = queue.then(() => runSteps(startup, null));
}
