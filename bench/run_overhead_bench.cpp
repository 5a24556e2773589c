// The host's own cost per Run, with an engine that answers at once: from the claim answer to the
// `start_run` line reaching the worker, and from the worker's `completed` line to the terminal
// POST reaching the server. The waits the slot loop prescribes (the pause after a Run, the
// delivery pass interval, the worker restart before the next claim) are left out: the bench
// drives one Run at a time through the pipeline and makes the delivery pass right after it.
// The worker stop and the durable syncs of the record inside the completed -> POST leg are
// measured apart, after each Run, so the host's own share of that leg can be read off.
//
// In-process: a loopback stand-in server on our own HTTP server (cancellation, provider access,
// terminal), and a worker that stamps the wall-clock time (microseconds) when it reads `start_run`
// and when it writes `completed`: a small node script, then the compiled stand_in_pi_worker.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <mutex>

#include "run_loop/claim.hpp"
#include "support/claimed_runs.hpp"
#include "run_loop/run_pipeline.hpp"
#include "runs/terminal_store.hpp"
#include "support/http.hpp"
#include "support/http_server.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "server_bench_main.hpp"

namespace {

namespace asio = boost::asio;
using namespace velmor;
using nlohmann::json;

const auto kHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const auto kServer = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4aff");
const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";

double wall_micros() {
  return std::chrono::duration<double, std::micro>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Answers each start_run with `completed` at once; stamps when the bytes arrive, when the line is
// read and when `completed` is written into the times file.
constexpr const char* kWorker = R"JS(
import fs from 'node:fs';
import readline from 'node:readline';
const times = process.argv[2];
const now = () => (performance.timeOrigin + performance.now()) * 1000;
const write = (m) => process.stdout.write(JSON.stringify(m) + '\n');
write({message_type: 'ready', protocol_version: 1, request_id: 'ready', catalog: [
  {engine_protocol: 'pi', display_name: 'Pi', default: true, artifact_outputs: false,
   agent_capabilities: {plugins: true, skills: true, mcp_tools: true}}]});
// The first moment JavaScript sees the start_run bytes, before readline hands the line over:
// registered before readline's own listener, so it runs first.
let arrived;
process.stdin.on('data', () => { arrived ??= now(); });
const input = readline.createInterface({input: process.stdin, crlfDelay: Infinity});
input.on('line', (line) => {
  const got = now();
  const bytes = arrived ?? got;
  arrived = undefined;
  const message = JSON.parse(line);
  if (message.message_type !== 'start_run') return;
  const sent = now();
  write({message_type: 'completed', protocol_version: 1, request_id: message.run_id,
         run_id: message.run_id, body: 'done'});
  fs.appendFileSync(times, JSON.stringify({run_id: message.run_id, bytes, got, sent}) + '\n');
});
input.on('close', () => process.exit(0));
)JS";

std::string node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "node";
}

// A Run of its own conversation (so no Run waits for another's session lock).
json claim(const std::string& run_id, int n) {
  char conversation[64];
  std::snprintf(conversation, sizeof conversation, "0190a1b2-c3d4-7e5f-8a9b-%012d", n);
  return test::pi_claim(run_id, kBinding, conversation);
}

// The stand-in server: hands out the queued Run on claim, answers the per-Run requests, and
// stamps each terminal POST's arrival.
struct StandIn {
  std::mutex mutex;
  std::optional<json> next_claim;
  std::map<std::string, double> terminal_at;
  std::map<std::string, std::vector<double>> checks_at;  // cancellation checks per Run
  std::map<std::string, double> credits_at;
  support::http::Handler handler() {
    return [this](support::http::ServerRequest request) -> asio::awaitable<support::http::ServerResponse> {
      const double at = wall_micros();
      std::lock_guard lock(mutex);
      if (request.path == "/runtime/v1/runs/claim") {
        if (!next_claim) co_return support::http::ServerResponse{.status = 204};
        auto body = std::exchange(next_claim, std::nullopt)->dump();
        co_return support::http::ServerResponse::json(200, body);
      }
      const auto run_of = [&] { return request.path.substr(std::string("/runtime/v1/runs/").size(), 36); };
      if (request.path.ends_with("/cancellation")) {
        checks_at[run_of()].push_back(at);
        co_return support::http::ServerResponse::json(200, R"({"requested":false})");
      }
      if (request.path.ends_with("/credits-access")) {
        credits_at[run_of()] = at;
        co_return support::http::ServerResponse::json(200, R"({"baseUrl":"http://127.0.0.1:9","apiKey":"k"})");
      }
      if (request.path.ends_with("/terminal")) {
        const auto run = request.path.substr(std::string("/runtime/v1/runs/").size(), 36);
        terminal_at[run] = at;
        co_return support::http::ServerResponse::json(200, R"({"disposition":"accepted"})");
      }
      co_return support::http::ServerResponse::json(404, "{}");
    };
  }
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// The durable syncs a record save prescribes, done as the store does them on a record of the
// same size in a directory of the same file system: the file, then its directory after the
// record's name is in place. Milliseconds, or nothing when a step fails.
std::optional<double> durable_syncs(const std::filesystem::path& dir, const std::string& text) {
  const auto temporary = dir / ("probe.tmp-" + support::Uuid::v4().to_string());
  const auto target = dir / (support::Uuid::v4().to_string() + ".json");
  const int file = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) return std::nullopt;
  const bool written = ::write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const double file_from = wall_micros();
  const bool file_synced = written && ::fsync(file) == 0;
  const double file_sync = wall_micros() - file_from;
  ::close(file);
  const bool linked = file_synced && ::link(temporary.c_str(), target.c_str()) == 0;
  ::unlink(temporary.c_str());
  const int directory = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!linked || directory < 0) {
    if (directory >= 0) ::close(directory);
    ::unlink(target.c_str());
    return std::nullopt;
  }
  const double directory_from = wall_micros();
  const bool directory_synced = ::fsync(directory) == 0;
  const double directory_sync = wall_micros() - directory_from;
  ::close(directory);
  // The record leaves as the delivered one does; that removal is not part of the leg.
  ::unlink(target.c_str());
  if (!directory_synced) return std::nullopt;
  return (file_sync + directory_sync) / 1000.0;
}

// Beside the program, in the build's bin directory.
std::filesystem::path compiled_worker() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "stand_in_pi_worker";
}

void BM_RunOverhead(benchmark::State& state, bool node_worker) {
  // Once per program: a second installation ends the process.
  static const bool logging = (support::initialize_logging(), true);
  (void)logging;
  // Everything the Runs leave (scratch, engine sessions, stores) stays in a private directory
  // that goes at the end: never the user's own state directory.
  // Each case points TMPDIR into its own directory and removes it at its end: the next case
  // starts from the temporary directory the program was given.
  static const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "velmor-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot create a temporary directory");
    return;
  }
  const std::filesystem::path temp = pattern;
  ::setenv("TMPDIR", temp.c_str(), 1);
  std::filesystem::create_directories(temp / "state");
  ::setenv("VELMOR_RUNTIME_STATE_DIR", (temp / "state").c_str(), 1);
  const auto times_path = temp / "times.jsonl";
  const auto script = temp / "worker.mjs";
  // The worker gets no arguments but its script: the times file is written into it.
  std::string body = kWorker;
  const std::string marker = "const times = process.argv[2];";
  body.replace(body.find(marker), marker.size(),
               "const times = " + json(times_path.string()).dump() + ";");
  std::ofstream(script) << body;
  const auto work = temp / "work";
  std::filesystem::create_directories(temp / "capabilities" / "directories");
  std::filesystem::create_directories(work);
  std::ofstream(temp / "capabilities" / "directories" / (kBinding + ".json"))
      << json({{"workspace_id", "7c2d9e4f-1a3b-4c5d-8e6f-0a1b2c3d4e5f"},
               {"directory_binding_id", kBinding},
               {"path", work.string()}})
             .dump();

  // The daemon's own runtime: its default number of io threads.
  const char* io_threads = std::getenv("VELMOR_BENCH_IO_THREADS");
  support::Runtime runtime(io_threads ? static_cast<unsigned>(std::atoi(io_threads)) : 0);
  StandIn stand_in;
  std::vector<double> to_start, to_bytes, bytes_to_line, to_post, to_check, check_to_credits, credits_to_start, completed_to_stored,
      stored_to_post, worker_stops, durable_syncs_ms, host_shares;
  const auto probe_dir = temp / "sync-probe";
  std::filesystem::create_directories(probe_dir);
  int n = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    auto server = support::http::Server::bind(executor, "127.0.0.1:0");
    const std::string url = "http://" + server->local_address();
    asio::co_spawn(asio::make_strand(executor), server->serve(stand_in.handler()), asio::detached);

    auto args = std::make_shared<run_loop::RunLoopArgs>();
    args->server = {url, kHost, "host-bearer"};
    // The compiled worker takes the times file where the node worker takes its script.
    args->worker = node_worker ? engines::PiWorkerOptions{node(), script.string(), kHost}
                               : engines::PiWorkerOptions{compiled_worker().string(),
                                                          times_path.string(), kHost};
    auto artifacts = *runs::ArtifactStore::open(temp / "capabilities" / "artifacts");
    args->terminal_delivery = std::make_shared<runs::TerminalDelivery>(
        *runs::TerminalStore::open(temp / "capabilities" / "terminal-submissions"), artifacts, kHost,
        kServer, runs::TerminalDeliveryOptions{});
    auto starting = engines::PiWorker::start(args->worker);
    auto started = co_await std::move(starting);
    if (!started) {
      state.SkipWithError(started.error().full().c_str());
      co_return;
    }
    auto heartbeat = runs::make_heartbeat_watch();
    run_loop::RunLoop slot{.args = args,
                           // As the daemon's slots have it: start-up's shared client.
                           .client = support::http::Client::keeping_connections(),
                           .engine_registry = engines::EngineRegistry(started->catalog),
                           .capabilities = *capabilities::HostCapabilities::open(temp / "capabilities"),
                           .artifacts = artifacts,
                           .live = runs::LivePresentationSink::start(executor, url, kHost, "host-bearer"),
                           .worker = std::move(started->worker),
                           .heartbeat = heartbeat.second};
    run_loop::SlotState slot_state{.request_id = support::Uuid::v4()};

    for (auto _ : state) {
      const auto run_id = support::Uuid::v4().to_string();
      {
        std::lock_guard lock(stand_in.mutex);
        stand_in.next_claim = claim(run_id, ++n);
      }
      auto claiming = run_loop::claim_or_recover(slot.client, args->server, slot_state.request_id);
      auto answer = co_await std::move(claiming);
      const double answered = wall_micros();
      auto* run = answer ? std::get_if<protocol::ClaimedRun>(&*answer) : nullptr;
      if (run == nullptr) {
        state.SkipWithError("no Run claimed");
        break;
      }
      auto executing = run_loop::execute_run(slot, slot_state, std::move(*run));
      auto ended = co_await std::move(executing);
      const double stored = wall_micros();
      if (!ended) {
        state.SkipWithError(ended.error().full().c_str());
        break;
      }
      auto delivering = args->terminal_delivery->attempt_due(slot.client, args->server);
      co_await std::move(delivering);

      state.PauseTiming();
      std::ifstream times(times_path);
      json last;
      for (std::string line; std::getline(times, line);) last = json::parse(line);
      if (last.value("run_id", "") == run_id) {
        to_start.push_back((last["got"].get<double>() - answered) / 1000.0);
        to_bytes.push_back((last["bytes"].get<double>() - answered) / 1000.0);
        bytes_to_line.push_back((last["got"].get<double>() - last["bytes"].get<double>()) / 1000.0);
        std::lock_guard lock(stand_in.mutex);
        to_post.push_back((stand_in.terminal_at[run_id] - last["sent"].get<double>()) / 1000.0);
        const double check = stand_in.checks_at[run_id].front();
        const double credits = stand_in.credits_at[run_id];
        to_check.push_back((check - answered) / 1000.0);
        check_to_credits.push_back((credits - check) / 1000.0);
        credits_to_start.push_back((last["got"].get<double>() - credits) / 1000.0);
        completed_to_stored.push_back((stored - last["sent"].get<double>()) / 1000.0);
        stored_to_post.push_back((stand_in.terminal_at[run_id] - stored) / 1000.0);
      }
      // The slot would restart its worker before the next claim; not part of a Run's cost.
      auto restarting = engines::PiWorker::start(args->worker);
      auto restarted = co_await std::move(restarting);
      // What the completed -> POST leg must do whatever the host's own code costs, measured
      // right after each Run, under the same load: stop a worker that has just answered a
      // start_run, as the Run's own has, and sync a record of the same size to disk.
      slot.worker = std::move(restarted->worker);
      slot_state.restart_worker = false;
      auto spare_start = engines::PiWorker::start(args->worker);
      auto spare = co_await std::move(spare_start);
      if (!spare) {
        state.SkipWithError(spare.error().full().c_str());
        break;
      }
      auto asking = spare->worker.send(json{{"message_type", "start_run"},
                                            {"run_id", support::Uuid::v4().to_string()}});
      if (auto asked = co_await std::move(asking); !asked) {
        state.SkipWithError(asked.error().full().c_str());
        break;
      }
      auto answering = spare->worker.next_message();
      co_await std::move(answering);
      const double stop_from = wall_micros();
      auto stopping = spare->worker.stop();
      co_await std::move(stopping);
      const double worker_stop = (wall_micros() - stop_from) / 1000.0;
      const auto syncs = durable_syncs(
          probe_dir, runs::write_terminal_record(runs::TerminalRecord{
                         kServer, kHost, *support::Uuid::parse(run_id),
                         json{{"kind", "text"}, {"body", "done"}}, {}}));
      if (syncs && to_post.size() == worker_stops.size() + 1) {
        worker_stops.push_back(worker_stop);
        durable_syncs_ms.push_back(*syncs);
        host_shares.push_back(to_post.back() - worker_stop - *syncs);
      }
      state.ResumeTiming();
    }
  }());
  state.counters["claim_to_start_run_ms_median"] = median(to_start);
  state.counters["completed_to_terminal_post_ms_median"] = median(to_post);
  state.counters["runs"] = static_cast<double>(to_start.size());
  // Where the time goes (medians, ms).
  state.counters["answer_to_cancellation_check"] = median(to_check);
  state.counters["cancellation_check_to_credits_access"] = median(check_to_credits);
  state.counters["credits_access_to_start_run"] = median(credits_to_start);
  // The claim -> start_run leg split where the worker's JavaScript first sees the bytes: the
  // rest (readline and the worker's first, cold line handling) is the worker's, not the host's.
  state.counters["claim_to_start_run_bytes_at_worker"] = median(to_bytes);
  state.counters["start_run_bytes_to_line_in_worker"] = median(bytes_to_line);
  state.counters["completed_to_record_stored"] = median(completed_to_stored);
  state.counters["record_stored_to_terminal_post"] = median(stored_to_post);
  state.counters["worker_stop"] = median(worker_stops);
  state.counters["durable_record_syncs"] = median(durable_syncs_ms);
  // The host's own share of the completed -> POST leg: each Run's leg without the worker stop and
  // the durable syncs measured right after it, which the Run must pay whatever the host does.
  state.counters["completed_to_terminal_post_host_share"] = median(host_shares);
  std::error_code ignored;
  std::filesystem::remove_all(temp, ignored);
}
// The node worker is the stand-in scripts/demo runs; its first read of each fresh process's
// standard input costs it milliseconds of its own. The compiled worker shows the host's legs
// without them.
BENCHMARK_CAPTURE(BM_RunOverhead, node_worker, true)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RunOverhead, compiled_worker, false)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

}  // namespace

VELMOR_SERVER_BENCHMARK_MAIN();
