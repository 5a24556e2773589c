// One Pi Run end to end at the library level: the real worker process (the fake script), the
// fake platform server for the cancellation check, the trace and the live frames, and a real
// artifact store.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "engines/pi_worker.hpp"
#include "protocol/run_failure.hpp"
#include "runs/start_message.hpp"
#include "support/claimed_runs.hpp"
#include "support/deep_json.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::engines {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using protocol::RunFailureReason;
using test::FakePiWorker;

// The ids are fixed so that scripted lines, URL paths and posted bodies can be compared with
// literals. Each literal must be a valid UUID, because the parse result is dereferenced as soon as
// the program starts.
const support::Uuid kHost = *support::Uuid::parse("0190a0b1-c2d3-7e4f-8a9b-0c1d2e3f4a5b");
const support::Uuid kRun = *support::Uuid::parse("0190a0b1-0000-7000-8000-000000000001");
const support::Uuid kConversation = *support::Uuid::parse("0190a0b1-0000-7000-8000-000000000002");
const support::Uuid kMessage = *support::Uuid::parse("11111111-2222-4333-8444-555555555555");
// Built from kRun, so it has to stay below it: namespace-scope objects in one source file are
// initialised from top to bottom.
const std::string kRunText = kRun.to_string();
// A well-formed id that differs from kRun only at its end, so a line carrying it can be refused
// for the mismatch alone and not for its format.
const std::string kOtherId = "0190a0b1-0000-7000-8000-0000000000ff";

// "verdict" is the one structured result enabled here. That is why WorkerMessageRules accepts a
// result with that name and refuses "Verdict": the name must match in case too.
protocol::ClaimedRun pi_run() {
  auto run = test::pi_claimed_run(kRun, kConversation, kMessage);
  run.trace = protocol::TraceCoverage{"structured", {"agent"}, {}};
  run.enabled_structured_results = {{"verdict", "The verdict", json::object(), 4096, false}};
  return run;
}

// The type is set last and so wins over a `message_type` in `fields`. The run id, request id and
// protocol version are not added here; a test that needs a wrong one passes it in `fields`.
json msg(std::string type, json fields = json::object()) {
  fields["message_type"] = std::move(type);
  return fields;
}
json send(json message) { return {{"send", std::move(message)}}; }
json progress(const char* stage = "generating") {
  return send(msg("progress", {{"stage", stage}}));
}
json sleep_ms(int ms) { return {{"sleep_ms", ms}}; }

// The time is the same for each event, so only `event_id` shows which of two closing events was
// posted.
json trace_closed(const std::string& event_id) {
  return send(msg("trace_event", {{"event",
                                   {{"kind", "trace.closed"},
                                    {"event_id", event_id},
                                    {"occurred_at", "2026-12-13T10:00:00.000Z"}}}}));
}

// A worker that keeps the Run going (progress every 10 ms) until a cancel_run arrives.
json busy_until_cancelled() {
  return {{"until_cancelled", json::array({progress(), sleep_ms(10)})}};
}

// The outcome in a comparable form.
json describe(const WorkerOutcome& outcome) {
  // Optional parts that are absent become JSON null instead of being left out, so an expected
  // literal has to name them and an unexpected value makes the comparison fail.
  return std::visit(
      [](const auto& o) -> json {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, worker_outcome::Completed>) {
          // Only the number of artifacts is given, which is enough for runs that should have none.
          // CompleteRun looks at the artifacts themselves through the variant.
          return {{"completed", o.text},
                  {"artifacts", o.artifacts.size()},
                  {"snapshot_error", o.snapshot_error ? json(*o.snapshot_error) : json()}};
        } else if constexpr (std::is_same_v<T, worker_outcome::StructuredResult>) {
          return {{"structured", o.name},
                  {"payload", o.payload},
                  {"body", o.body ? json(*o.body) : json()}};
        } else if constexpr (std::is_same_v<T, worker_outcome::Failed>) {
          return {{"failed", protocol::wire_name(o.reason)},
                  {"message", o.message ? json(*o.message) : json()}};
        } else if constexpr (std::is_same_v<T, worker_outcome::HeartbeatLost>) {
          return "heartbeat_lost";
        } else {
          // The last branch takes whatever is not named above, so an alternative added to
          // WorkerOutcome would read as "exited" until it gets a branch of its own.
          return "exited";
        }
      },
      outcome);
}

// The default null equals what describe() gives for a failure without a message, so
// `failed(reason)` also checks that no message was set.
json failed(RunFailureReason reason, json message = nullptr) {
  return {{"failed", protocol::wire_name(reason)}, {"message", std::move(message)}};
}
// What a broken protocol rule ends in: engine_failed and no message. It is a value that other
// endings can have as well, so a test that must tell them apart needs a second check.
const json kViolation = failed(RunFailureReason::engine_failed);

// What a test can do while the Run executes (from a blocking thread).
struct Controls {
  // Optional so that a test can destroy the sender during the Run: reset() closes the watch, which
  // HeartbeatLoss uses as one of its three kinds of loss.
  std::optional<runs::HeartbeatSender> heartbeat;
  // The platform MCP server is given this token. A test cancels it to play a lost connection, and
  // execute() reads it afterwards to see whether the Run shut the server down.
  support::CancellationToken platform_token;
  const FakePiWorker* fake = nullptr;
  // Atomic because the coroutine sets it on a runtime thread while `during` polls it from a
  // blocking one.
  std::atomic<bool> finished{false};  // `run` has returned

  // Waits until the worker has received `count` lines.
  bool received(std::size_t count) const {
    // Counts all lines, with start_run as the first: 1 means that the Run has begun, 2 that
    // cancel_run has followed. It gives false when the wait runs out, so callers must check the
    // result.
    return test::eventually([&] { return fake->received().size() >= count; });
  }
};

struct Scenario {
  protocol::ClaimedRun run = pi_run();
  bool artifact_outputs = true;
  bool projection = false;    // hand the Run a capability projection...
  // Needs `projection` as well, since execute() puts the server into the projection that flag
  // creates.
  bool platform_mcp = false;  // ... holding a platform MCP server
  std::optional<stdfs::path> session_directory;
  // Short waits on the real clock, so that tests which wait out the cancel grace still end
  // quickly. Tests of the default durations replace this with `PiRunTiming{clock}` and a manual
  // clock.
  PiRunTiming timing{support::steady_clock(), 20ms, 300ms, 2s};
  // Runs on a blocking thread beside the Run, so it may sleep and poll. An ASSERT in it leaves
  // only this function; the test body goes on and still checks the result.
  std::function<void(Controls&)> during;
};

// execute() fills the first three members by position, so their order matters. The others keep
// their defaults until they are measured after `run` has returned.
struct Result {
  WorkerOutcome outcome;
  std::chrono::steady_clock::duration took{};
  stdfs::path scratch;
  bool scratch_left = false;  // the scratch directory still existed when `run` returned
  bool worker_alive = false;  // the worker process, when `run` returned
  // Also false when the script started no grandchild, so it proves something only in tests whose
  // script sets "grandchild".
  bool grandchild_alive = false;
  int platform_aborts = 0;  // how often the platform server's serve task was ended
  bool platform_cancelled = false;
};

// Each test gets its own directory, platform server and artifact store, but repeated execute()
// calls within one test share them. Requests recorded by one call are therefore still there in the
// next unless the test resets the platform.
class PiRunTest : public ::testing::Test {
 protected:
  PiRunTest() { test::ensure_logging(); }
  void SetUp() override {
    auto store = runs::ArtifactStore::open(temp_ / "artifacts");
    ASSERT_TRUE(store);
    store_ = *store;
  }
  // Starts a worker, gives it one Run built from the scenario and measures what is left the moment
  // `run` returns. Only then does it join `during` and stop the worker, so the result shows what
  // the Run itself cleaned up and not what the stop did.
  Result execute(const FakePiWorker& fake, Scenario scenario) {
    std::optional<Result> result;
    support::Runtime runtime(2);
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto starting = PiWorker::start({test::node_binary(), fake.script(), kHost, test::kHangLimit});
      auto started = co_await std::move(starting);
      // ASSERT macros expand to a plain `return`, which a coroutine may not contain. Setup
      // failures are therefore reported with EXPECT and followed by co_return, which leaves
      // `result` empty.
      EXPECT_TRUE(started) << (started ? "" : started.error().full());
      if (!started) co_return;
      auto& worker = started->worker;

      Controls controls;
      controls.fake = &fake;
      auto [sender, receiver] = runs::make_heartbeat_watch();
      controls.heartbeat.emplace(std::move(sender));
      // The callback below holds a reference to this counter. It lives in the coroutine frame, so
      // it is still valid when the Run ends the server, and it is read after that.
      int aborts = 0;
      std::optional<runs::CapabilityProjection> projection;
      if (scenario.projection) projection.emplace();
      if (scenario.platform_mcp) {
        // The tests observe this server only through its token and the callback that counts how
        // often it was ended; none of them checks traffic to its address.
        projection->platform_mcp.emplace("http://127.0.0.1:1/mcp", std::string(64, 'a'),
                                         controls.platform_token, [&aborts] { ++aborts; });
      }

      auto scratch = runs::RunScratchDirectory::create(kHost, scenario.run.run_id);
      EXPECT_TRUE(scratch);
      if (!scratch) co_return;
      // Copied before the directory object is moved into the request, because the path is needed
      // later to see whether the Run removed the directory.
      const auto scratch_path = scratch->path();
      const support::http::Client client;
      const runs::ServerConfig config{platform_.url(), kHost, "host-bearer"};
      // The live sink, the cancellation check and the trace all use the same fake server, so one
      // request log holds everything the Run sent.
      auto live =
          runs::LivePresentationSink::start(executor, platform_.url(), kHost, "host-bearer");
      auto input = runs::project_worker_input(scenario.run.input, {});
      EXPECT_TRUE(input);
      // The request is filled by position and holds plain pointers to the claimed run, the
      // projection and the client. These are locals or parameters that stay alive until the worker
      // has stopped, so they outlast the Run.
      PiRun request{std::move(*scratch),
                    &scenario.run,
                    std::move(*input),
                    temp_.path(),
                    projection ? &*projection : nullptr,
                    &client,
                    config,
                    store_,
                    live,
                    receiver,
                    0,
                    scenario.session_directory,
                    scenario.artifact_outputs,
                    scenario.timing};

      std::future<void> acting;
      if (scenario.during) {
        auto act = support::await_blocking([&] { scenario.during(controls); });
        // The action is launched before `run` is called and may get going first. Actions that need
        // a running worker therefore begin by waiting for start_run. The future is what allows the
        // join further down.
        acting = asio::co_spawn(executor, std::move(act), asio::use_future);
      }
      const auto began = std::chrono::steady_clock::now();
      auto running = worker.run(std::move(request));
      auto outcome = co_await std::move(running);
      // Set straight after `run` returns and before any measuring, so an action that waits for the
      // end is released even if the checks below take time.
      controls.finished = true;
      Result r{std::move(outcome), std::chrono::steady_clock::now() - began, scratch_path};
      r.scratch_left = stdfs::exists(scratch_path);
      // Measured before the stop at the end, which is what separates a Run that killed its worker
      // from one that left it to the slot. Without a recorded pid it is false.
      r.worker_alive = fake.pid() && test::process_alive(*fake.pid());
      if (const auto grandchild = fake.grandchild_pid()) {
        // Killed with the worker's group, it dies when the scheduler next runs it.
        auto ending = support::await_blocking([&] {
          // Both branches answer "has it ended?", hence the negation below. With the worker still
          // alive its group was not killed, so one look is enough; waiting there would only use up
          // the time limit.
          return r.worker_alive ? !test::process_alive(*grandchild)
                                : test::process_ends(*grandchild);
        });
        r.grandchild_alive = !co_await std::move(ending);
      }
      if (acting.valid()) {
        // The wait is moved to a blocking thread so that it doesn't hold up a runtime thread. It
        // must come before the locals go away, because the action refers to `controls`, and before
        // the worker is stopped, because an action may still be waiting for lines to reach it.
        auto joining = support::await_blocking([&] { acting.wait(); });
        co_await std::move(joining);
      }
      r.platform_aborts = aborts;
      r.platform_cancelled = controls.platform_token.is_cancelled();
      result = std::move(r);
      // The slot stops the worker after every Run.
      auto stopping = worker.stop();
      co_await std::move(stopping);
    }());
    // Reached when setup left the coroutine early. Throwing fails the test here, next to the
    // EXPECT message that gives the cause, instead of handing back an outcome that never existed.
    if (!result) throw std::runtime_error("the Run did not execute");
    return std::move(*result);
  }

  // The frames the live stream received, once `count` have arrived.
  std::vector<json> live_frames(std::size_t count) {
    // Frames arrive on their own connection and may come after `run` has returned, so this polls.
    // The list is rebuilt at each try to avoid duplicates. On a timeout it returns what is there,
    // and more than `count` is possible, so callers check the size.
    std::vector<json> frames;
    test::eventually([&] {
      frames.clear();
      for (auto& r : platform_.requests("WS /runtime/v1/stream")) frames.push_back(r["json"]);
      return frames.size() >= count;
    });
    return frames;
  }

  // The trace events posted for the Run, in order.
  std::vector<json> posted_trace() {
    // Events may be spread over several requests, so the batches are joined in the order they
    // arrived. There is no polling: the trace has to be posted by the time `run` returns.
    std::vector<json> events;
    for (auto& r : platform_.requests("POST /runtime/v1/runs/" + kRunText + "/trace")) {
      for (auto& e : r["json"]["events"]) events.push_back(e);
    }
    return events;
  }

  // Declared first because `tmpdir_` and the store take their paths from it. Members are destroyed
  // in reverse, so the directory goes last.
  test::TempDir temp_;
  test::ScopedTmpdir tmpdir_{temp_.path()};
  test::FakePlatform platform_;
  std::shared_ptr<runs::ArtifactStore> store_;
};

TEST_F(PiRunTest, CompleteRun) {
  const std::string span = "aaaaaaaa-0000-4000-8000-000000000001";
  // The script mixes the kinds of message on purpose: a usage line between two text deltas, a span
  // with a path in its detail, two closing events, and a file written before the completed message
  // that declares it.
  FakePiWorker fake(json{
      {"on_start_run",
       json::array({
           send(msg("progress", {{"stage", "preparing"}})),
           send(msg("assistant_text_delta", {{"delta", "Hel"}})),
           send(msg("usage", {{"uncached_input", 1},
                              {"cache_read", 0},
                              {"cache_write", 0},
                              {"output", 2},
                              {"reasoning", 0}})),
           send(msg("assistant_text_delta",
                    {{"delta", "lo"}, {"message_id", kMessage.to_string()}})),
           send(msg("trace_event", {{"event",
                                     {{"kind", "span.started"},
                                      {"event_id", "bbbbbbbb-0000-4000-8000-000000000001"},
                                      {"span_id", span},
                                      {"span_kind", "agent"},
                                      {"occurred_at", "2026-12-13T10:00:00.000Z"},
                                      {"summary", "Agent turn"},
                                      {"detail",
                                       {{"format", "text"},
                                        {"content", "cwd {{run_scratch_directory}}/input"},
                                        {"truncated", false}}}}}})),
           trace_closed("cccccccc-0000-4000-8000-000000000001"),
           trace_closed("cccccccc-0000-4000-8000-000000000002"),
           {{"write_file",
             {{"path", "{{artifact_output_directory}}/report.txt"}, {"content", "report body"}}}},
           send(msg("completed",
                    {{"body",
                      "Wrote {{run_scratch_directory}}/artifact-output/report.txt in "
                      "{{run_scratch_directory}}"},
                     {"artifacts", json::array({{{"name", "report"}, {"path", "report.txt"}}})}})),
       })}});
  Scenario scenario;
  scenario.projection = true;
  scenario.platform_mcp = true;  // not required: task operations are not allowed
  scenario.session_directory = temp_ / "session";
  const auto result = execute(fake, scenario);

  const auto* completed = std::get_if<worker_outcome::Completed>(&result.outcome);
  ASSERT_TRUE(completed) << describe(result.outcome);
  // The worker wrote its absolute scratch path twice. The Run replaces it with ".", so
  // "<scratch>/artifact-output/report.txt in <scratch>" becomes "./artifact-output/report.txt in
  // ." and the host's directory layout stays out of the reply.
  EXPECT_EQ(completed->text, "Wrote ./artifact-output/report.txt in .");
  EXPECT_FALSE(completed->snapshot_error);
  ASSERT_EQ(completed->artifacts.size(), 1u);
  EXPECT_EQ(completed->artifacts[0].name, "report");
  // "report body" is 6 + 1 + 4 = 11 bytes, so the size comes from the file on disk: the worker's
  // declaration gives only a name and a path.
  EXPECT_EQ(completed->artifacts[0].size_bytes, 11u);
  auto pending = store_->pending();
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->contains(kRun));
  // The snapshot must also be recorded in the store under the run id, with the same artifacts as
  // in the outcome.
  EXPECT_EQ(pending->at(kRun).artifacts, completed->artifacts);

  EXPECT_FALSE(result.scratch_left);
  // The platform server was shut down at the end, once.
  EXPECT_TRUE(result.platform_cancelled);
  EXPECT_EQ(result.platform_aborts, 1);

  // start_run carried the session directory and the artifact output directory.
  const auto starts = fake.received("start_run");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["engine_session"], json({{"directory", temp_ / "session"}}));
  EXPECT_EQ(starts[0]["artifact_output_directory"], (result.scratch / "artifact-output").string());
  // The request id is the run id itself, so for each line of the worker both ids are compared with
  // the same text.
  EXPECT_EQ(starts[0]["request_id"], kRunText);

  const auto frames = live_frames(3);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]["type"], "run_progress");
  EXPECT_EQ(frames[0]["stage"], "preparing");
  EXPECT_EQ(frames[1]["type"], "run_text_delta");
  // The numbers belong to the text deltas: the first is 1 and the next is 2, although a usage line
  // came between them. Usage and trace lines make no live frame, which leaves three frames.
  EXPECT_EQ(frames[1]["sequence"], 1);
  EXPECT_EQ(frames[1]["delta"], "Hel");
  EXPECT_FALSE(frames[1].contains("message_id"));
  EXPECT_EQ(frames[2]["sequence"], 2);
  EXPECT_EQ(frames[2]["delta"], "lo");
  EXPECT_EQ(frames[2]["message_id"], kMessage.to_string());
  for (const auto& f : frames) EXPECT_EQ(f["run_id"], kRunText);

  // The span went out redacted; of the two close events only the later one, and last.
  const auto events = posted_trace();
  // Three events were sent and two are posted, because the second closing event replaces the
  // first.
  ASSERT_EQ(events.size(), 2u) << json(events);
  EXPECT_EQ(events[0]["kind"], "span.started");
  EXPECT_EQ(events[0]["detail"]["content"], "cwd ./input");
  EXPECT_EQ(events[1]["kind"], "trace.closed");
  EXPECT_EQ(events[1]["event_id"], "cccccccc-0000-4000-8000-000000000002");
}

// Each case gets a fresh worker that plays one script, and checks three things: the outcome, that
// the scratch directory is gone, and whether the closing trace event was posted.
TEST_F(PiRunTest, WorkerMessageRules) {
  const auto structured = [](json fields) {
    fields["payload"] = {{"ok", true}};
    return send(msg("structured_result", std::move(fields)));
  };
  const auto failed_line = [](const char* reason, std::string summary) {
    return send(msg("failed", {{"reason", reason}, {"summary", std::move(summary)}}));
  };
  struct Case {
    std::string name;
    json steps;  // after a trace.closed event, which is pushed only after a terminal message
    json expected;
    // Stays false for the two cases that fail before start_run is written: their scripts hold a
    // completed message, but the worker never gets to send it.
    bool terminal = false;
    std::function<void(Scenario&)> adjust = {};
  };
  // The uppercase request id names the same UUID and is still refused, so ids are compared as
  // text. A summary of 1000 bytes is kept, while one of 1001 is dropped whole, not cut. A worker's
  // runtime_lost is reported as engine_failed; managed_rate_limited passes unchanged. In the cases
  // where the output closes, the long sleep keeps the process alive, so it is the end of the
  // output that ends the Run, and a completed message read before it still counts.
  const std::vector<Case> cases = {
      {"wrong run id",
       json::array({send(msg("progress", {{"stage", "tool"}, {"run_id", kOtherId}}))}), kViolation},
      {"wrong request id",
       json::array({send(msg("completed", {{"body", "x"}, {"request_id", kOtherId}}))}),
       kViolation},
      {"request id in other case",
       json::array({send(msg("usage", {{"uncached_input", 0},
                                       {"cache_read", 0},
                                       {"cache_write", 0},
                                       {"output", 0},
                                       {"reasoning", 0},
                                       {"request_id", "0190A0B1-0000-7000-8000-000000000001"}}))}),
       kViolation},
      {"protocol version 2",
       json::array({send(msg("progress", {{"stage", "tool"}, {"protocol_version", 2}}))}),
       kViolation},
      {"second ready", json::array({send(msg("ready", {{"catalog", json::array()}}))}), kViolation},
      {"invalid line", json::array({progress(), json{{"raw", "{not json"}}}), kViolation},
      {"unknown field", json::array({send(msg("progress", {{"stage", "tool"}, {"extra", 1}}))}),
       kViolation},
      {"empty delta", json::array({send(msg("assistant_text_delta", {{"delta", ""}}))}),
       kViolation},
      {"empty completed body", json::array({send(msg("completed", {{"body", ""}}))}), kViolation},
      {"structured result not enabled", json::array({structured({{"name", "Verdict"}})}),
       kViolation},
      {"structured result",
       json::array({structured({{"name", "verdict"}, {"body", "see {{run_scratch_directory}}"}})}),
       {{"structured", "verdict"}, {"payload", {{"ok", true}}}, {"body", "see ."}},
       true},
      {"failed runtime_lost", json::array({failed_line("runtime_lost", "worker lost")}),
       failed(RunFailureReason::engine_failed, "worker lost"), true},
      {"failed reason kept, 1000 bytes kept",
       json::array({failed_line("managed_rate_limited", std::string(1000, 's'))}),
       failed(RunFailureReason::managed_rate_limited, std::string(1000, 's')), true},
      {"1001 bytes dropped", json::array({failed_line("engine_failed", std::string(1001, 's'))}),
       failed(RunFailureReason::engine_failed), true},
      {"empty summary dropped", json::array({failed_line("agent_disabled", "")}),
       failed(RunFailureReason::agent_disabled), true},
      {"worker exits", json::array({progress(), json{{"exit", 0}}}), "exited"},
      {"output closes", json::array({progress(), json{{"close_stdout", true}}, sleep_ms(5000)}),
       "exited"},
      {"output closes right after completed",
       json::array({send(msg("completed", {{"body", "done"}})), json{{"close_stdout", true}},
                    sleep_ms(5000)}),
       {{"completed", "done"}, {"artifacts", 0}, {"snapshot_error", nullptr}},
       true},
      {"artifacts without an output directory",
       json::array({send(msg(
           "completed",
           {{"body", "done"}, {"artifacts", json::array({{{"name", "a"}, {"path", "a.txt"}}})}}))}),
       {{"completed", "done"},
        {"artifacts", 0},
        {"snapshot_error", "Artifact declarations without an output directory"}},
       true,
       [](Scenario& s) { s.artifact_outputs = false; }},
      {"start_run cannot be built", json::array({send(msg("completed", {{"body", "done"}}))}),
       failed(RunFailureReason::engine_failed), false,
       [](Scenario& s) { s.run.managed_provider.reset(); }},
      {"session directory not UTF-8", json::array({send(msg("completed", {{"body", "done"}}))}),
       failed(RunFailureReason::runtime_capability_unavailable), false,
       [](Scenario& s) { s.session_directory = "/tmp/sessions/\xff"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the case before, which posted_trace() would otherwise count again, as
    // the run id is the same in all cases.
    platform_.reset();
    auto steps = json::array({trace_closed("cccccccc-0000-4000-8000-000000000001")});
    for (const auto& step : c.steps) steps.push_back(step);
    FakePiWorker fake(json{{"on_start_run", steps}});
    Scenario scenario;
    if (c.adjust) c.adjust(scenario);
    const auto result = execute(fake, scenario);
    EXPECT_EQ(describe(result.outcome), c.expected);
    EXPECT_FALSE(result.scratch_left);
    // This tells apart endings that look alike. "1001 bytes dropped" and a violation are both
    // engine_failed without a message, but the first was a valid terminal message and posts the
    // closing event, while the second posts nothing.
    EXPECT_EQ(posted_trace().size(), c.terminal ? 1u : 0u);
    // The two cases are picked by the start of their names, so renaming one would silently drop
    // this check.
    if (c.name.starts_with("start_run") || c.name.starts_with("session")) {
      EXPECT_TRUE(fake.received().empty());  // nothing was written to the worker
    }
  }
}

// The payload is one level down in the worker's line and two in the Run's terminal record: at
// 126 levels the line still reads, but the record would not.
TEST_F(PiRunTest, StructuredPayloadDeeperThanItsRecordIsAViolation) {
  // The line is sent as raw text, so the envelope with both ids and the protocol version has to be
  // written out here. Building it as text also avoids nesting JSON values 200,000 levels deep in
  // the test itself.
  const auto line = [](std::size_t depth) {
    return R"({"message_type":"structured_result","protocol_version":1,"request_id":")" + kRunText +
           R"(","run_id":")" + kRunText + R"(","name":"verdict","payload":)" +
           test::deep_object_text(depth) + "}";
  };
  // At depth 125 the record has 125 + 2 = 127 levels and is accepted; at 126 it would have 128 and
  // is refused, although the line has only 127. The last two depths must end as an ordinary
  // violation too, not by exhausting the stack.
  const struct {
    std::size_t depth;
    bool accepted;
  } cases[] = {{120, true}, {125, true}, {126, false}, {10'000, false}, {200'000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    FakePiWorker fake(json{{"on_start_run", {{{"raw", line(c.depth)}}}}});
    const auto result = execute(fake, Scenario{});
    if (c.accepted) {
      // Fatal, because std::get on the next line would throw if the outcome were another
      // alternative.
      ASSERT_TRUE(std::holds_alternative<worker_outcome::StructuredResult>(result.outcome));
      EXPECT_EQ(std::get<worker_outcome::StructuredResult>(result.outcome).payload.dump(),
                test::deep_object_text(c.depth));
    } else {
      EXPECT_EQ(describe(result.outcome), kViolation);
    }
  }
}

TEST_F(PiRunTest, CancellationWritesOneCancelRunThenGivesUp) {
  // The worker ignores cancel_run and floods progress lines without end: a line is always ready
  // to be read, yet the ticks still get their turn (else the Run would never end).
  FakePiWorker fake(
      json{{"on_start_run",
            json::array({json{{"repeat", 1'000'000'000}, {"steps", json::array({progress()})}}})}});
  // The cancellation is set before the Run starts, so the first check already finds it. That is
  // what makes the count of exactly one check below possible.
  test::simple_http(platform_.port(), "POST", "/__fake/cancel/" + kRunText);
  Scenario scenario;
  // Makes the platform connection required: losing it would normally end the Run as
  // runtime_capability_lost. Only with this set does the test show that the Run's own shutdown of
  // the server is not mistaken for a loss.
  scenario.run.task_operations_allowed = true;
  scenario.projection = true;
  scenario.platform_mcp = true;
  // cancel_run is in the worker's pipe once written; the flooding worker may read it only after
  // the Run has given up. The worker is stopped only once this wait is over.
  scenario.during = [&](Controls& controls) {
    EXPECT_TRUE(test::eventually([&] { return !controls.fake->received("cancel_run").empty(); }));
  };
  const auto result = execute(fake, scenario);
  EXPECT_EQ(describe(result.outcome), failed(RunFailureReason::engine_failed, "Run cancelled"));
  // Only a lower bound: the Run must not give up before the grace has passed, while a slow machine
  // may take longer.
  EXPECT_GE(result.took, scenario.timing.cancel_grace);
  EXPECT_EQ(fake.received("cancel_run").size(), 1u);
  const auto cancel = fake.received("cancel_run").at(0);
  EXPECT_EQ(cancel, json({{"message_type", "cancel_run"},
                          {"protocol_version", 1},
                          {"request_id", kRunText},
                          {"run_id", kRunText}}));
  // Asked once; never again after cancel_run.
  EXPECT_EQ(platform_.requests("GET /runtime/v1/runs/" + kRunText + "/cancellation").size(), 1u);
  // The platform server was shut down, yet that was not taken for a lost connection.
  EXPECT_TRUE(result.platform_cancelled);
  EXPECT_EQ(result.platform_aborts, 1);
  // Giving up does not stop the worker: the slot does that.
  EXPECT_TRUE(result.worker_alive);
  EXPECT_FALSE(result.scratch_left);
}

TEST_F(PiRunTest, TerminalMessageAfterCancelRunWins) {
  FakePiWorker fake(json{
      {"on_start_run", json::array({busy_until_cancelled()})},
      {"on_cancel_run", json::array({send(msg("failed", {{"reason", "engine_failed"},
                                                         {"summary", "stopped on request"}}))})}});
  // Failed checks are ignored and asked again at the next tick.
  platform_.set_route("GET /runtime/v1/runs/" + kRunText + "/cancellation",
                      json::array({{{"status", 500}},
                                   {{"status", 200}, {"body", {{"requested", false}}}},
                                   {{"status", 200}, {"body", "not json"}},
                                   {{"status", 200}, {"body", {{"requested", true}}}}}));
  Scenario scenario;
  scenario.run.task_operations_allowed = true;
  scenario.projection = true;
  scenario.platform_mcp = true;
  // Ended by the worker's answer, well before the grace.
  scenario.timing.cancel_grace = test::kBeyondHangLimit;
  const auto result = execute(fake, scenario);
  EXPECT_EQ(describe(result.outcome),
            failed(RunFailureReason::engine_failed, "stopped on request"));
  EXPECT_LT(result.took, test::kHangLimit);
  EXPECT_EQ(fake.received("cancel_run").size(), 1u);
  // One request for each scripted answer: the 500, the "not requested" and the unreadable body
  // each lead to another check, and the fourth answer ends the asking.
  EXPECT_EQ(platform_.requests("GET /runtime/v1/runs/" + kRunText + "/cancellation").size(), 4u);
  EXPECT_FALSE(result.scratch_left);
}

// The real durations, on a clock the test moves: "Run cancelled" comes at the first tick 3 s or
// more after cancel_run, and not before.
TEST_F(PiRunTest, CancelGraceRunsOnTheRunsClock) {
  FakePiWorker fake(json{{"on_start_run", json::array({progress()})}});
  test::simple_http(platform_.port(), "POST", "/__fake/cancel/" + kRunText);
  auto clock = std::make_shared<test::ManualClock>();
  Scenario scenario;
  // Only the clock is given, so the durations keep their defaults, which are the values this test
  // is about.
  scenario.timing = PiRunTiming{clock};
  scenario.during = [&](Controls& controls) {
    // Taken while the clock stands still, so it is exactly one 250 ms tick after the moment at
    // which cancel_run is written.
    const auto next_tick = clock->now() + 250ms;
    ASSERT_TRUE(controls.received(2));  // start_run, cancel_run
    // The time moves once the Run waits for its next tick, so cancel_run's time is taken first.
    ASSERT_TRUE(clock->wait_for_sleeper(next_tick));
    // Eleven steps reach 2750 ms, still short of 3 s; the twelfth, after the loop, makes 3000. The
    // real sleep in each step gives the Run time to handle the tick, so an ending that came too
    // early would be seen.
    for (int i = 0; i < 11; ++i) {
      clock->advance(250ms);
      std::this_thread::sleep_for(20ms);
      ASSERT_FALSE(controls.finished) << "after " << (i + 1) * 250 << " ms";
    }
    clock->advance(250ms);
    EXPECT_TRUE(test::eventually([&] { return controls.finished.load(); }));
  };
  const auto result = execute(fake, scenario);
  EXPECT_EQ(describe(result.outcome), failed(RunFailureReason::engine_failed, "Run cancelled"));
  EXPECT_EQ(fake.received("cancel_run").size(), 1u);
}

// After a lost heartbeat the worker gets its grace on the Run's clock before it is stopped.
TEST_F(PiRunTest, HeartbeatGraceRunsOnTheRunsClock) {
  FakePiWorker fake(json{{"on_start_run", json::array({progress()})}});
  auto clock = std::make_shared<test::ManualClock>();
  Scenario scenario;
  scenario.timing = PiRunTiming{clock};
  scenario.during = [&](Controls& controls) {
    // The clock has not moved yet, so the grace that starts with cancel_run ends at exactly this
    // time, and waiting for a sleeper at it proves that the Run has begun to wait.
    const auto grace_end = clock->now() + 3s;
    ASSERT_TRUE(controls.received(1));
    controls.heartbeat->send(runs::HeartbeatState::unacknowledged(1));
    ASSERT_TRUE(controls.received(2));  // cancel_run
    // The time moves once the grace is being waited.
    ASSERT_TRUE(clock->wait_for_sleeper(grace_end));
    // 2900 ms leaves the grace 100 ms short, and the worker must still be alive then. The second
    // advance completes the 3 s.
    clock->advance(2900ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(controls.finished);
    EXPECT_TRUE(test::process_alive(*controls.fake->pid()));
    clock->advance(100ms);
    EXPECT_TRUE(test::eventually([&] { return controls.finished.load(); }));
  };
  const auto result = execute(fake, scenario);
  EXPECT_EQ(describe(result.outcome), "heartbeat_lost");
  // Unlike a cancelled Run that gives up, a lost heartbeat makes the Run stop the worker itself,
  // before it returns.
  EXPECT_FALSE(result.worker_alive);
}

TEST_F(PiRunTest, HeartbeatLoss) {
  using runs::HeartbeatState;
  struct Case {
    std::string name;
    std::function<void(Controls&)> act;
  };
  const std::vector<Case> cases = {
      {"unacknowledged", [](Controls& c) { c.heartbeat->send(HeartbeatState::unacknowledged(1)); }},
      {"healthy again with a new generation",
       [](Controls& c) {
         // The two states follow each other at once, so the Run may see only the second, which is
         // healthy. The changed generation must then count as a loss by itself.
         c.heartbeat->send(HeartbeatState::unacknowledged(1));
         c.heartbeat->send(HeartbeatState::healthy(1));
       }},
      {"watch closed", [](Controls& c) { c.heartbeat.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The grandchild is there to show that the whole process group is killed: stopping the worker
    // process alone would leave it running.
    FakePiWorker fake(
        json{{"grandchild", true}, {"on_start_run", json::array({busy_until_cancelled()})}});
    Scenario scenario;
    scenario.projection = true;
    scenario.platform_mcp = true;
    scenario.during = [&](Controls& controls) {
      // Waits for start_run so that the loss falls inside the Run and the worker is there to
      // receive cancel_run.
      ASSERT_TRUE(controls.received(1));
      c.act(controls);
    };
    const auto result = execute(fake, scenario);
    EXPECT_EQ(describe(result.outcome), "heartbeat_lost");
    EXPECT_EQ(fake.received("cancel_run").size(), 1u);
    EXPECT_GE(result.took, scenario.timing.cancel_grace);
    EXPECT_TRUE(result.platform_cancelled);
    // The worker and everything in its group are gone.
    EXPECT_FALSE(result.worker_alive);
    EXPECT_FALSE(result.grandchild_alive);
    EXPECT_FALSE(result.scratch_left);
  }
}

TEST_F(PiRunTest, HeartbeatChangeWithTheSameGenerationGoesOn) {
  // The 300 ms pause keeps the Run open long enough to notice the heartbeat change, so a wrong
  // reaction would show as a cancel_run or another outcome.
  FakePiWorker fake(json{
      {"on_start_run", json::array({sleep_ms(300), send(msg("completed", {{"body", "done"}}))})}});
  Scenario scenario;
  scenario.during = [](Controls& controls) {
    ASSERT_TRUE(controls.received(1));
    // Generation 0 is the one the Run started with, so this wakes the watch without changing
    // anything that matters.
    controls.heartbeat->send(runs::HeartbeatState::healthy(0));
  };
  const auto result = execute(fake, scenario);
  EXPECT_EQ(describe(result.outcome),
            json({{"completed", "done"}, {"artifacts", 0}, {"snapshot_error", nullptr}}));
  EXPECT_TRUE(fake.received("cancel_run").empty());
}

// The connection is missing from the start in one case and lost midway in the other, with the same
// ending. There is no cancel_run and no grace here: the worker and its group are killed without
// being asked to stop first.
TEST_F(PiRunTest, RequiredPlatformConnection) {
  struct Case {
    std::string name;
    bool platform_mcp;
  };
  for (const auto& c : {Case{"no platform server", false}, Case{"server token cancelled", true}}) {
    SCOPED_TRACE(c.name);
    FakePiWorker fake(
        json{{"grandchild", true}, {"on_start_run", json::array({busy_until_cancelled()})}});
    Scenario scenario;
    scenario.run.task_operations_allowed = true;
    scenario.projection = c.platform_mcp;
    scenario.platform_mcp = c.platform_mcp;
    // Without a server there is no token to cancel, so the first case must fail by itself.
    if (c.platform_mcp) {
      scenario.during = [](Controls& controls) {
        ASSERT_TRUE(controls.received(1));
        // Lets the Run go on for a moment after start_run, so that the token is cancelled in the
        // middle of the work and not while it is starting.
        std::this_thread::sleep_for(50ms);
        controls.platform_token.cancel();
      };
    }
    const auto result = execute(fake, scenario);
    EXPECT_EQ(describe(result.outcome), failed(RunFailureReason::runtime_capability_lost));
    EXPECT_TRUE(fake.received("cancel_run").empty());
    EXPECT_FALSE(result.worker_alive);
    EXPECT_FALSE(result.grandchild_alive);
    EXPECT_FALSE(result.scratch_left);
  }
}

}  // namespace
}  // namespace velmor::engines
