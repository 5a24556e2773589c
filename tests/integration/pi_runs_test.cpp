/*
 * Runs the built daemon against a fake platform and a scripted worker, and checks how a Run
 * travels from claim to terminal result. A test describes the worker's behaviour as a list of JSON
 * steps, binds a workspace, queues claims, and then either runs the daemon once to its end or
 * keeps it running while it acts from outside. What happened is read from three places: the
 * requests the platform recorded, the messages the worker received, and the daemon's log on
 * stderr. The tests end by checking that no process or scratch directory is left.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <functional>
#include <sstream>
#include <thread>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/raw_http.hpp"

namespace velmor::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A claim is made for the same binding that the test registered with `bind_workspace`, so both
// sides use this constant.
const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";

// Takes `fields` by value, so the type can be added without touching the caller's object; a
// `message_type` already in it would be overwritten.
json msg(std::string type, json fields = json::object()) {
  fields["message_type"] = std::move(type);
  return fields;
}
// A step is an object with one key that says what the worker does. The double braces matter:
// nlohmann::json reads a list of string-first pairs as an object.
json send(json message) { return {{"send", std::move(message)}}; }
json progress() { return send(msg("progress", {{"stage", "generating"}})); }
json sleep_ms(int ms) { return {{"sleep_ms", ms}}; }

// Keeps the default scenario's start-up steps, so the worker still introduces itself, and replaces
// what it does on `start_run`. `extra` is merged last at the top level, so its keys win over both.
json worker_scenario(json on_start_run, json extra = json::object()) {
  json scenario = Daemon::default_scenario();
  scenario["on_start_run"] = std::move(on_start_run);
  scenario.update(extra);
  return scenario;
}

// Pids of live processes whose command line mentions `needle` (zombies excluded).
std::vector<pid_t> processes_mentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Process directories in /proc have purely numeric names; skipping the others also makes the
    // later `stoi` valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end while it is read: that is no process.
    std::string cmdline;
    // Opening a vanished entry does not throw but leaves `cmdline` empty, and the search below
    // then skips it. Arguments are separated by NUL bytes, so the needle has to lie within one
    // argument.
    try {
      std::ifstream in(entry.path() / "cmdline");
      cmdline.assign(std::istreambuf_iterator<char>(in), {});
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.find(needle) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // Asked last, because the process may have ended since its command line was read.
    if (process_alive(pid)) found.push_back(pid);
  }
  return found;
}

// Filters the lines the worker recorded, keeping their order. The `is_object` test comes first
// because `value` throws on anything but an object.
std::vector<json> received_of(const FakePiWorker& worker, const std::string& type) {
  std::vector<json> out;
  for (const auto& line : worker.received()) {
    if (line.is_object() && line.value("message_type", "") == type) out.push_back(line);
  }
  return out;
}

// Searches the log as text and not as parsed JSON, so it relies on the compact form without a
// space after the colon.
bool has_event(const std::string& err, const std::string& event, const std::string& reason) {
  return err.find("\"event\":\"" + event + "\"") != std::string::npos &&
         err.find("\"reason\":\"" + reason + "\"") != std::string::npos;
}

// After every scenario: no worker (nor its grandchild, which dies with the worker's group when
// the scheduler next runs it) left, no scratch directory left.
void expect_clean(const Daemon& daemon) {
  // Call this once the daemon has ended, since an idle worker of a live daemon would count as left
  // over. Workers are recognised by the script path on their command line.
  EXPECT_TRUE(processes_mentioning(daemon.worker.script()).empty());
  // Only scenarios that ask for a grandchild have one. Its end may come a moment later, so it is
  // waited for and not checked just once.
  if (auto grandchild = daemon.worker.grandchild_pid()) {
    EXPECT_TRUE(process_ends(*grandchild));
  }
  const auto scratch = daemon.scratch_parent();
  // A daemon that never made the scratch directory is as good as one that emptied it.
  EXPECT_TRUE(!std::filesystem::exists(scratch) || std::filesystem::is_empty(scratch));
}

// Follows one successful Run through each channel: live frames, trace, terminal result and
// artifact. The worker puts its real scratch path into the trace and the result, so the test can
// see that it is removed from both.
TEST(PiRuns, CompleteRunStreamsTracesAndDeliversItsResult) {
  FakePlatform platform;
  serve_start_up(platform);
  const std::string span = "aaaaaaaa-0000-4000-8000-000000000001";
  Daemon daemon(worker_scenario(json::array({
      send(msg("progress", {{"stage", "thinking"}})),
      send(msg("assistant_text_delta", {{"delta", "Hel"}})),
      send(msg("assistant_text_delta", {{"delta", "lo"}})),
      send(msg("trace_event", {{"event",
                                {{"kind", "span.started"},
                                 {"event_id", "bbbbbbbb-0000-4000-8000-000000000001"},
                                 {"span_id", span},
                                 {"span_kind", "agent"},
                                 {"occurred_at", "2026-12-13T10:00:00.000Z"},
                                 {"summary", "Agent turn"},
                                 {"detail", {{"format", "text"},
                                             {"content", "in {{run_scratch_directory}}/input"},
                                             {"truncated", false}}}}}})),
      send(msg("trace_event", {{"event",
                                {{"kind", "trace.closed"},
                                 {"event_id", "cccccccc-0000-4000-8000-000000000001"},
                                 {"occurred_at", "2026-12-13T10:00:01.000Z"}}}})),
      {{"write_file", {{"path", "{{artifact_output_directory}}/report.txt"}, {"content", "report"}}}},
      sleep_ms(200),
      send(msg("completed",
               {{"body", "Wrote {{run_scratch_directory}}/artifact-output/report.txt"},
                {"artifacts", json::array({{{"name", "report"}, {"path", "report.txt"}}})}})),
  })));
  daemon.bind_workspace(kBinding);
  const auto run = run_id(1);
  auto claim = pi_claim(run, kBinding);
  // The claim asks for a structured trace of agent spans, which is the kind of span the worker's
  // script sends.
  claim["trace"] = {{"level", "structured"}, {"span_kinds", {"agent"}}};
  platform.queue_claims(json::array({{{"run", claim}}}));

  // With `--once` the daemon ends by itself, so its complete log and exit code are available for
  // the checks that follow.
  auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // The worker got the Run with its provider access fetched for it.
  const auto starts = received_of(daemon.worker, "start_run");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["run_id"], run);

  // Live frames in order. The server may still be reading the last ones when the daemon is gone.
  std::vector<json> frames;
  // The list is rebuilt on each poll, or frames seen earlier would be counted again. The result of
  // the wait is ignored because the assertion below fails with the frames printed.
  eventually([&] {
    frames.clear();
    for (const auto& r : platform.requests("WS /runtime/v1/stream")) frames.push_back(r["json"]);
    return frames.size() >= 3;
  });
  ASSERT_EQ(frames.size(), 3u) << json(frames);
  EXPECT_EQ(frames[0]["type"], "run_progress");
  EXPECT_EQ(frames[0]["stage"], "thinking");
  EXPECT_EQ(frames[1]["delta"], "Hel");
  // Text deltas are numbered from 1 in the order the worker sent them.
  EXPECT_EQ(frames[1]["sequence"], 1);
  EXPECT_EQ(frames[2]["delta"], "lo");
  EXPECT_EQ(frames[2]["sequence"], 2);

  // The trace, redacted, with the held close event last.
  std::vector<json> events;
  // The daemon may spread events over several posts, so they are joined in order before they are
  // counted.
  for (const auto& r : platform.requests("POST /runtime/v1/runs/" + run + "/trace")) {
    EXPECT_EQ(r["json"]["host_id"], kHost);
    for (const auto& e : r["json"]["events"]) events.push_back(e);
  }
  ASSERT_EQ(events.size(), 2u) << json(events);
  // The scratch directory's absolute path is replaced by ".", so "in <scratch>/input" arrives as
  // "in ./input". The terminal body below is treated the same way.
  EXPECT_EQ(events[0]["detail"]["content"], "in ./input");
  EXPECT_EQ(events[1]["kind"], "trace.closed");

  // The terminal text, redacted, with the declared artifact.
  const auto posted = platform.requests("POST /runtime/v1/runs/" + run + "/terminal");
  ASSERT_EQ(posted.size(), 1u) << result.err;
  EXPECT_EQ(posted[0]["json"]["candidate"],
            json({{"kind", "text"}, {"body", "Wrote ./artifact-output/report.txt"}}));
  const auto artifacts = platform.requests("POST /runtime/v1/runs/" + run + "/artifacts");
  ASSERT_EQ(artifacts.size(), 1u) << result.err;
  EXPECT_NE(artifacts[0]["body"].get<std::string>().find("report"), std::string::npos);

  // Neither the bearer the daemon uses towards the platform nor the `k-` value belonging to this
  // Run may appear in the log.
  EXPECT_EQ(result.err.find("host-secret"), std::string::npos);
  EXPECT_EQ(result.err.find("k-" + run), std::string::npos);
  expect_clean(daemon);
}

// Long lines arrive over many reads, so the Run's other events (the cancellation checks every
// 250 ms) keep interrupting a read with bytes already taken: every line must still arrive whole.
TEST(PiRuns, LongWorkerLinesArriveIntactAcrossInterruptedReads) {
  FakePlatform platform;
  serve_start_up(platform);
  // The result line is itself longer than the padded ones: 300,000 bytes against 256 KiB, which is
  // 262,144. Together with the 24 padded lines the worker writes about 6.5 MB.
  const std::string body(300'000, 'b');
  Daemon daemon(worker_scenario(json::array({
      {{"repeat", 24},
       {"steps", json::array({{{"send", msg("progress", {{"stage", "generating"}})},
                               {"pad_to", 256 * 1024}}})}},
      send(msg("completed", {{"body", body}})),
  })));
  daemon.bind_workspace(kBinding);
  const auto run = run_id(5);
  platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
  auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto posted = candidates(platform, run);
  ASSERT_EQ(posted.size(), 1u) << result.err;
  EXPECT_EQ(posted[0].value("kind", ""), "text") << posted[0].dump().substr(0, 200);
  // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing two bodies of
  // 300,000 characters.
  EXPECT_TRUE(posted[0]["body"] == body);
  expect_clean(daemon);
}

// Each case gets a fresh platform and daemon, and its worker misbehaves in one way. In all of them
// the daemon itself exits with 0: a broken worker fails the Run, not the daemon.
TEST(PiRuns, WorkerFaultsEndTheRunAsTheProtocolSays) {
  struct Case {
    std::string name;
    json steps;
    json candidate;
    std::string event, reason;
    std::string absent = {};  // an event that must not be logged
  };
  // Two outcomes are told apart: a worker that breaks the protocol gives `engine_failed`, and one
  // that stops talking gives `runtime_lost`. A worker that reports its own failure keeps its
  // reason, but its summary is not passed on.
  const json failed_engine = {{"kind", "failed"}, {"reason", "engine_failed"}};
  const json lost = {{"kind", "failed"}, {"reason", "runtime_lost"}};
  const std::vector<Case> cases = {
      {"wrong run id", json::array({send(msg("progress", {{"stage", "thinking"}, {"run_id", run_id(99)}}))}),
       failed_engine, "run_failed", "engine_failed"},
      {"second ready", json::array({send(Daemon::default_scenario()["startup"][1]["send"])}),
       failed_engine, "run_failed", "engine_failed"},
      {"invalid line", json::array({{{"raw", "{not json"}}}), failed_engine, "run_failed",
       "engine_failed"},
      {"failed with a summary",
       json::array({send(msg("failed", {{"reason", "managed_rate_limited"}, {"summary", "slow down"}}))}),
       {{"kind", "failed"}, {"reason", "managed_rate_limited"}}, "run_failed", "managed_rate_limited"},
      {"exits mid-Run", json::array({progress(), {{"exit", 3}}}), lost, "worker_exited", "during_run"},
      // Still alive when its Run ends: stopped by the daemon, which is not an exit of its own.
      {"closes its output mid-Run", json::array({progress(), {{"close_stdout", true}}}), lost,
       "run_failed", "runtime_lost", "worker_exited"},
  };
  // Incremented before use, so the six cases run as Runs 11 to 16.
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    serve_start_up(platform);
    // The worker also starts a process of its own, so `expect_clean` can check that the whole
    // process group went with it.
    Daemon daemon(worker_scenario(c.steps, {{"grandchild", true}}));
    daemon.bind_workspace(kBinding);
    const auto run = run_id(++n);
    platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
    auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Comparing the whole list also proves that the result was delivered exactly once.
    EXPECT_EQ(candidates(platform, run), std::vector<json>{c.candidate}) << result.err;
    EXPECT_TRUE(has_event(result.err, c.event, c.reason)) << result.err;
    if (!c.absent.empty()) {
      EXPECT_EQ(result.err.find("\"event\":\"" + c.absent + "\""), std::string::npos) << result.err;
    }
    expect_clean(daemon);
  }
}

TEST(PiRuns, CancellationMidRunGivesTheWorkerItsGrace) {
  FakePlatform platform;
  serve_start_up(platform);
  // The worker keeps going and never answers its cancel_run.
  Daemon daemon(worker_scenario(json::array({{{"until_cancelled", json::array({progress(), sleep_ms(50)})}},
                                             {{"until_cancelled", json::array({sleep_ms(100)})}}}),
                                {{"on_cancel_run", json::array()}, {"grandchild", true}}));
  daemon.bind_workspace(kBinding);
  const auto run = run_id(30);
  platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
  // `run_process` blocks until the daemon ends, so the cancellation has to come from another
  // thread. It waits for `start_run`, or the Run might be cancelled before the worker has it.
  std::thread canceller([&] {
    eventually([&] { return !received_of(daemon.worker, "start_run").empty(); });
    platform.request_cancellation(run);
  });
  const auto started = std::chrono::steady_clock::now();
  auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
  canceller.join();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The worker is told once and not reminded while its grace runs. As it never answers, the Run
  // ends as `engine_failed`.
  EXPECT_EQ(received_of(daemon.worker, "cancel_run").size(), 1u);
  EXPECT_EQ(candidates(platform, run),
            std::vector<json>{json({{"kind", "failed"}, {"reason", "engine_failed"}})});
  EXPECT_NE(result.err.find("Run cancelled"), std::string::npos) << result.err;
  // The grace of 3 s passed before the Run was given up.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  expect_clean(daemon);
}

TEST(PiRuns, RunsOfOneConversationNeverOverlapOthersDo) {
  FakePlatform platform;
  serve_start_up(platform);
  // Every Run holds until the test creates `release`: what runs at once is the daemon's choice
  // alone, whatever the speed of the machine.
  const TempDir gate;
  // The gate lives in a directory of its own, so creating and removing the file does not touch the
  // daemon's directories.
  const auto release = gate / "release";
  Daemon daemon(worker_scenario(json::array(
      {progress(), {{"wait_for_file", release}}, send(msg("completed", {{"body", "done"}}))})));
  daemon.bind_workspace(kBinding);
  const std::string conversation = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60";
  const auto a1 = run_id(40), a2 = run_id(41), b1 = run_id(42), b2 = run_id(43);
  // Counts `start_run` messages since the beginning of the test and is never reset, hence the 4
  // expected further down.
  const auto started = [&] { return received_of(daemon.worker, "start_run"); };
  const auto delivered = [&](const std::string& run) { return !candidates(platform, run).empty(); };

  // Both slots claim: one Run each, of the same conversation.
  platform.queue_claims(json::array({{{"run", pi_claim(a1, kBinding, conversation)}},
                                     {{"run", pi_claim(a2, kBinding, conversation)}}}));
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "2"});
  // Waiting for two claim requests makes sure that both slots have asked for work before anything
  // is concluded from a single start.
  ASSERT_TRUE(eventually([&] {
    return platform.requests("POST /runtime/v1/runs/claim").size() >= 2 && !started().empty();
  }));
  // The other Run, claimed as well, waits while the first goes on (its cancellation checks
  // are the daemon's own clock).
  const auto first = started().at(0)["run_id"].get<std::string>();
  const auto checks = [&] {
    return platform.requests("GET /runtime/v1/runs/" + first + "/cancellation").size();
  };
  const auto checked = checks();
  // Four more checks at 250 ms each give the second Run about a second in which it could wrongly
  // start.
  ASSERT_TRUE(eventually([&] { return checks() >= checked + 4; }));
  EXPECT_EQ(started().size(), 1u);
  // The file stays in place, so the second Run finds it as soon as it starts and finishes without
  // a further signal.
  write_file(release, "");
  ASSERT_TRUE(eventually([&] { return delivered(a1) && delivered(a2); }));

  // Runs of two other conversations are both under way at once.
  std::filesystem::remove(release);
  // The gate was removed first, so these Runs hold again. Their conversation ids differ from each
  // other, which leaves the daemon free to run them together.
  platform.queue_claims(json::array({{{"run", pi_claim(b1, kBinding, run_id(50))}},
                                     {{"run", pi_claim(b2, kBinding, run_id(51))}}}));
  // Two earlier starts and two new ones make 4. With the gate closed neither new Run can have
  // finished, so both are under way.
  ASSERT_TRUE(eventually([&] { return started().size() == 4; }));
  write_file(release, "");
  ASSERT_TRUE(eventually([&] { return delivered(b1) && delivered(b2); }));
  const auto& result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;

  for (const auto& run : {a1, a2, b1, b2}) {
    EXPECT_EQ(candidates(platform, run), std::vector<json>{json({{"kind", "text"}, {"body", "done"}})});
  }
  expect_clean(daemon);
}

TEST(PiRuns, AnIdleWorkerThatDiedIsReplacedBeforeTheNextRun) {
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon(worker_scenario(json::array({send(msg("completed", {{"body", "done"}}))})));
  daemon.bind_workspace(kBinding);
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"});
  // A claim request shows that the daemon is past its start-up and idle, with a worker whose pid
  // can be read.
  ASSERT_TRUE(eventually([&] { return !platform.requests("POST /runtime/v1/runs/claim").empty(); }));
  const auto first = daemon.worker.pid();
  ASSERT_TRUE(first);
  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  // The Run is queued only once the worker is gone, so it cannot be handed to the dying process.
  ASSERT_TRUE(eventually([&] { return !process_alive(*first); }));

  const auto run = run_id(60);
  platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
  ASSERT_TRUE(eventually([&] { return !candidates(platform, run).empty(); }));
  const auto& result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(candidates(platform, run), std::vector<json>{json({{"kind", "text"}, {"body", "done"}})});
  // The reason is `between_runs` here because the worker held no Run; a worker that exits while
  // holding one is logged with `during_run`.
  EXPECT_TRUE(has_event(result.err, "worker_exited", "between_runs")) << result.err;
  expect_clean(daemon);
}

TEST(PiRuns, AKilledDaemonsScratchIsClearedAtTheNextStart) {
  FakePlatform platform;
  serve_start_up(platform);
  // The worker goes on until cancelled and nobody cancels it, so the Run is certain to be
  // unfinished when the daemon is killed.
  Daemon daemon(worker_scenario(json::array({{{"until_cancelled", json::array({progress(), sleep_ms(50)})}}})));
  daemon.bind_workspace(kBinding);
  const auto run = run_id(70);
  platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
  {
    RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"});
    ASSERT_TRUE(eventually([&] { return !received_of(daemon.worker, "start_run").empty(); }));
    const auto worker = daemon.worker.pid();
    ASSERT_TRUE(worker);
    // The daemon's pid is found as the worker's parent. It has to be read while the daemon lives,
    // since an orphan is given another parent.
    const auto daemon_pid = parent_of(*worker);
    ASSERT_TRUE(daemon_pid);
    // SIGKILL cannot be caught, so the daemon gets no chance to remove the scratch directory
    // itself.
    ASSERT_EQ(::kill(*daemon_pid, SIGKILL), 0);
    running.stop();
    // The orphaned worker reads the end of its input and goes.
    ASSERT_TRUE(eventually([&] { return !process_alive(*worker); }));
  }
  // Without this check the one after the restart would prove nothing, as the directory might never
  // have existed. It is named after the Run's id.
  ASSERT_TRUE(std::filesystem::exists(daemon.scratch_parent() / run));

  auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_FALSE(std::filesystem::exists(daemon.scratch_parent() / run));
  expect_clean(daemon);
}

// Whether a connection to the loopback `port` is refused (nothing listens there).
bool connection_refused(int port) {
  // `close` runs only after a successful connect, so it cannot overwrite the errno examined below.
  // Any other error, such as a timeout, does not count as refused.
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd < 0 && errno == ECONNREFUSED;
}

// Follows one tool call all the way: the worker calls the daemon's loopback MCP server, the daemon
// forwards the operation to the platform, and the platform's receipt comes back as the tool's
// answer.
TEST(PiRuns, ARunThatMayChangeTasksReachesThePlatformThroughItsMcpServer) {
  FakePlatform platform;
  serve_start_up(platform);
  const auto run = run_id(80);
  const std::string operation_id = kOperationId;
  const json operation = reopen_operation();
  const json receipt = accepted_receipt();
  accept_task_operations(platform, run);
  // The worker reads the server's entry from its start message and calls the tool over plain HTTP.
  const json params = {{"name", "velmor_task_operation"},
                       {"arguments", {{"operation_id", operation_id}, {"operation", operation}}}};
  // The step names the server by its key in `mcp_servers`; the address and the bearer come from
  // the start message.
  const json call_step = {
      {"mcp_call", {{"server", "velmor_platform"}, {"method", "tools/call"}, {"params", params}}}};
  Daemon daemon(worker_scenario(json::array({call_step, send(msg("completed", {{"body", "done"}}))})));
  daemon.bind_workspace(kBinding);
  auto claim = pi_claim(run, kBinding);
  // This flag on the claim allows the Run to change tasks, and the worker's start message then
  // carries the `velmor_platform` entry.
  claim["task_operations_allowed"] = true;
  platform.queue_claims(json::array({{{"run", claim}}}));

  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"});
  ASSERT_TRUE(eventually([&] { return !candidates(platform, run).empty(); }));
  const auto starts = received_of(daemon.worker, "start_run");
  ASSERT_EQ(starts.size(), 1u);
  const auto entry = starts[0]["mcp_servers"]["velmor_platform"];
  const auto url = entry["url"].get<std::string>();
  // `rfind` with position 0 matches only at the start, so this is a prefix test: the server must
  // be on the loopback address.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  EXPECT_FALSE(starts[0].contains("optional_mcp_servers"));
  // Once the Run is over its server is gone, while the daemon goes on.
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // The server may close a moment after the result is delivered, so the connection is tried
  // repeatedly.
  EXPECT_TRUE(eventually([&] { return connection_refused(port); }));
  const auto& result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;

  EXPECT_EQ(candidates(platform, run), std::vector<json>{json({{"kind", "text"}, {"body", "done"}})});
  const auto operations = platform.requests("POST /runtime/v1/runs/" + run + "/task-operations");
  ASSERT_EQ(operations.size(), 1u);
  // The daemon passes the worker's operation on unchanged and adds the host id.
  EXPECT_EQ(operations[0]["json"],
            json({{"host_id", kHost}, {"operation_id", operation_id}, {"operation", operation}}));
  // Towards the platform the daemon uses its own bearer, not the one the worker was given for the
  // Run's server.
  EXPECT_EQ(operations[0]["headers"]["authorization"], "Bearer host-secret");

  // The file is parsed as a single document, which works because the script makes exactly one
  // call; a second line would make the parse throw.
  const auto call = json::parse(read_file(daemon.worker.dir() / "mcp_calls.jsonl"));
  ASSERT_EQ(call.value("status", 0), 200) << call;
  // The answer is nested: the recorded body is a string of JSON, and the tool's text inside its
  // result is JSON once more.
  const auto answer = json::parse(call["body"].get<std::string>())["result"];
  EXPECT_EQ(answer["isError"], false);
  EXPECT_EQ(json::parse(answer["content"][0]["text"].get<std::string>()),
            json({{"operation_id", operation_id}, {"receipt", receipt}}));

  // The bearer of the Run's server is never logged.
  const auto token = entry["headers"]["Authorization"].get<std::string>().substr(7);
  // Cutting 7 characters removes "Bearer ". The length is asserted before the log is searched,
  // because a wrongly cut token could be missing from the log without proving anything.
  ASSERT_EQ(token.size(), 64u);
  EXPECT_EQ(result.err.find(token), std::string::npos);
  expect_clean(daemon);
}

}  // namespace
}  // namespace velmor::test
