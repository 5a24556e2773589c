#include "run_loop/run_loop.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>

#include "capabilities/capability_fixtures.hpp"
#include "engines/claude_cli.hpp"
#include "engines/codex_cli.hpp"
#include "engines/codex_native_plugins.hpp"
#include "engines/engine_start.hpp"
#include "plugins/plugin_library.hpp"
#include "run_loop/connector_projection.hpp"
#include "run_loop/run_pipeline.hpp"
#include "run_loop/run_preparation.hpp"
#include "runs/runs_test_support.hpp"
#include "support/async_signal.hpp"
#include "support/claimed_runs.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/manual_clock.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::run_loop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

const auto kHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const auto kServer = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
const std::string kRun = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a71";

// One slot against the fake server, on a manual clock, with a fake Pi worker and the scratch
// and worker directories in a private temporary directory.
class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::CapturedLog::instance().clear();
  }

  std::shared_ptr<RunLoopArgs> args() {
    auto args = std::make_shared<RunLoopArgs>();
    args->server = {platform_.url(), kHost, "host-bearer"};
    args->shutdown = stop_;
    args->worker = {test::node_binary(), fake_->script(), kHost};
    args->timing.clock = clock_;
    auto store = runs::TerminalStore::open(temp_ / "records");
    auto artifacts = runs::ArtifactStore::open(temp_ / "artifacts");
    artifacts_ = *artifacts;
    args->terminal_delivery = std::make_shared<runs::TerminalDelivery>(
        std::move(*store), artifacts_, kHost, kServer, runs::TerminalDeliveryOptions{});
    return args;
  }

  // Starts the slot's loop on the runtime (or, with `all_slots`, the whole slot set with this
  // slot as its prototype, raced like the daemon's against its supervisor's going); `ended_` is
  // set when it returns, `dropped_` when drop_slots ended it.
  void start_slot(const asio::any_io_executor& executor, std::shared_ptr<RunLoopArgs> args,
                  bool all_slots = false) {
    asio::co_spawn(
        asio::make_strand(executor),
        [this, args, executor, all_slots]() -> asio::awaitable<void> {
          auto starting = engines::PiWorker::start(args->worker);
          auto started = co_await std::move(starting);
          if (!started) {
            ADD_FAILURE() << started.error().full();
            done_ = true;
            co_return;
          }
          auto capabilities = capabilities::HostCapabilities::open(temp_ / "capabilities");
          RunLoop slot{.args = args,
                       .engine_registry = engines::EngineRegistry(started->catalog),
                       .capabilities = *capabilities,
                       .artifacts = artifacts_,
                       .live = runs::LivePresentationSink::start(executor, platform_.url(), kHost,
                                                                 "host-bearer"),
                       .worker = std::move(started->worker),
                       .heartbeat = heartbeat_.second};
          if (claude_ || codex_) {
            auto setting = slot.engine_registry.set_native(claude_, codex_);
            co_await std::move(setting);
          }
          if (all_slots) {
            auto running = run_concurrent(std::move(slot));
            auto going = supervisor_gone_.wait();
            auto race = std::move(running) || std::move(going);
            auto first = co_await std::move(race);
            if (first.index() == 0) {
              ended_ = std::get<0>(std::move(first));
            } else {
              dropped_ = true;
            }
          } else {
            auto running = run(slot);
            ended_ = co_await std::move(running);
          }
          done_ = true;
        },
        asio::detached);
  }

  // Ends the slot set that start_slot started as the supervisor's going ends the daemon's: the
  // slots are dropped where they stand. True once they have ended.
  bool drop_slots() {
    supervisor_gone_.notify();
    return test::eventually([&] { return done_.load(); });
  }

  // Sets the stop flag and moves the clock on until the slot has seen it and ended.
  bool stop_slot() {
    stop_->set();
    return test::eventually([&] {
      clock_->advance(1s);
      return done_.load();
    });
  }

  // Runs one slot until the terminal record of kRun has been posted (moving the clock on as it
  // goes), then stops it; returns what was posted.
  std::vector<json> run_until_posted() {
    const auto terminal = "POST /runtime/v1/runs/" + kRun + "/terminal";
    support::Runtime runtime(4);
    test::run_scenario(
        runtime, [&](const asio::any_io_executor& executor) { start_slot(executor, args()); },
        [&] {
          ASSERT_TRUE(test::eventually([&] {
            clock_->advance(1s);
            return !platform_.requests(terminal).empty();
          }));
          ASSERT_TRUE(stop_slot());
        });
    EXPECT_TRUE(ended_ && *ended_) << (ended_ ? ended_->error().full() : "not ended");
    return platform_.requests(terminal);
  }

  // Binds `binding` to a new working directory, as the host's capability directory records it.
  void bind_workspace(const std::string& binding) {
    const auto work = std::filesystem::path(temp_.path()) / "work";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(std::filesystem::path(temp_.path()) / "capabilities" /
                                        "directories");
    test::write_file(temp_ / ("capabilities/directories/" + binding + ".json"),
                     json({{"workspace_id", "7c2d9e4f-1a3b-4c5d-8e6f-0a1b2c3d4e5f"},
                           {"directory_binding_id", binding},
                           {"path", work.string()}})
                         .dump());
  }

  test::FakePlatform platform_;
  test::TempDir temp_;
  test::ScopedTmpdir tmpdir_{temp_.path()};
  std::unique_ptr<test::FakePiWorker> fake_ = std::make_unique<test::FakePiWorker>();
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  std::shared_ptr<support::StopFlag> stop_ = std::make_shared<support::StopFlag>();
  std::pair<runs::HeartbeatSender, runs::HeartbeatReceiver> heartbeat_ = runs::make_heartbeat_watch();
  std::shared_ptr<runs::ArtifactStore> artifacts_;
  std::optional<support::Status> ended_;
  std::atomic<bool> done_{false};
  std::atomic<bool> dropped_{false};
  support::AsyncSignal supervisor_gone_;
  // The native engines the slot's registry holds besides the worker's.
  std::optional<engines::NativeEngine<engines::ClaudeCliAdapter>> claude_;
  std::optional<engines::NativeEngine<engines::CodexCliAdapter>> codex_;
};

TEST_F(SlotTest, FailedClaimsBackOffAndReuseTheRequestId) {
  platform_.queue_claims(
                    json::array({{{"status", 503}}, {{"status", 503}}, {{"status", 503}},
                                 {{"status", 503}}, {{"status", 503}}, {{"run", test::pi_claim(kRun)}}}));
  support::Runtime runtime(4);
  test::run_scenario(
      runtime, [&](const asio::any_io_executor& executor) { start_slot(executor, args()); },
      [&] {
        const std::vector<std::chrono::seconds> delays = {1s, 2s, 4s, 8s, 15s};
        for (std::size_t attempt = 1; attempt <= delays.size(); ++attempt) {
          ASSERT_TRUE(clock_->wait_for_sleeps(attempt)) << attempt;
          clock_->advance(delays[attempt - 1] - 1ms);
          // Not a moment early: the same request is not sent again before its delay.
          std::this_thread::sleep_for(50ms);
          EXPECT_EQ(platform_.requests("POST /runtime/v1/runs/claim").size(), attempt);
          clock_->advance(1ms);
        }
        // The Run fails at once (no binding), an empty claim follows, then the 1 s pause.
        ASSERT_TRUE(clock_->wait_for_sleeps(6));
        stop_->set();
        clock_->advance(1s);
        ASSERT_TRUE(test::eventually([&] { return done_.load(); }));
      });
  ASSERT_TRUE(ended_ && *ended_) << (ended_ ? ended_->error().full() : "not ended");

  const auto claims = platform_.requests("POST /runtime/v1/runs/claim");
  ASSERT_EQ(claims.size(), 7u);
  const auto first_id = claims[0]["json"]["request_id"];
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(claims[i]["json"]["request_id"], first_id) << i;
  EXPECT_NE(claims[6]["json"]["request_id"], first_id);

  const auto warnings = test::CapturedLog::instance().events("claim_retry_pending");
  ASSERT_EQ(warnings.size(), 5u);
  const std::vector<int> retry = {1, 2, 4, 8, 15};
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i], json({{"message", "Claim response unavailable; retrying the same request"},
                                 {"component", "runtime-host"},
                                 {"event", "claim_retry_pending"},
                                 {"reason", "http_status"},
                                 {"http_status", 503},
                                 {"attempt", i + 1},
                                 {"retry_after_seconds", retry[i]},
                                 {"host_id", kHost.to_string()},
                                 {"request_id", first_id}}));
  }
  // The Run without a workspace binding was failed before its engine stage.
  const auto unavailable = test::CapturedLog::instance().events("run_capability_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["reason"], "workspace_directory_unavailable");
  const auto posted = platform_.requests("POST /runtime/v1/runs/" + kRun + "/terminal");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["json"]["candidate"],
            json({{"kind", "failed"}, {"reason", "runtime_capability_unavailable"}}));
}

TEST_F(SlotTest, HeartbeatLossStopsTheRunAndTheNextRunGetsANewWorker) {
  // The worker keeps its Run going until it is told to cancel.
  fake_ = std::make_unique<test::FakePiWorker>(json{{"on_start_run",
                                   json::array({{{"until_cancelled",
                                                  json::array({{{"send", {{"message_type", "progress"},
                                                                          {"stage", "generating"}}}},
                                                               {{"sleep_ms", 20}}})}}})},
                                  {"grandchild", true}});
  const std::string binding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";
  bind_workspace(binding);
  platform_.queue_claims(json::array({{{"run", test::pi_claim(kRun, binding)}}}));
  auto slot_args = args();
  // The Run's own clock moves only when the test has seen cancel_run arrive: the worker is
  // stopped after the grace, however slowly it reads. The grace stays below one tick, so
  // moving past it wakes nothing else.
  const auto run_clock = std::make_shared<test::ManualClock>();
  slot_args->timing.pi.clock = run_clock;
  slot_args->timing.pi.cancel_grace = 200ms;

  support::Runtime runtime(4);
  std::optional<pid_t> first, second, grandchild;
  test::run_scenario(
      runtime, [&](const asio::any_io_executor& executor) { start_slot(executor, slot_args); },
      [&] {
        ASSERT_TRUE(test::eventually([&] { return !fake_->received("start_run").empty(); }));
        first = fake_->pid();
        grandchild = fake_->grandchild_pid();
        heartbeat_.first.send(runs::HeartbeatState::unacknowledged(1));
        const auto grace_end = run_clock->now() + slot_args->timing.pi.cancel_grace;
        ASSERT_TRUE(run_clock->wait_for_sleeper(grace_end));
        ASSERT_TRUE(test::eventually([&] { return !fake_->received("cancel_run").empty(); }));
        run_clock->advance(slot_args->timing.pi.cancel_grace);
        // The Run ends, its record is stored, and the slot pauses.
        ASSERT_TRUE(clock_->wait_for_sleeps(1));
        heartbeat_.first.send(runs::HeartbeatState::healthy(1));
        ASSERT_TRUE(test::eventually([&] {
          clock_->advance(1s);
          const auto pid = fake_->pid();
          return pid && pid != first;
        }));
        second = fake_->pid();
        ASSERT_TRUE(test::eventually(
            [&] { return !platform_.requests("POST /runtime/v1/runs/" + kRun + "/terminal").empty(); }));
        ASSERT_TRUE(stop_slot());
      });
  ASSERT_TRUE(ended_ && *ended_);
  const auto posted = platform_.requests("POST /runtime/v1/runs/" + kRun + "/terminal");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["json"]["candidate"], json({{"kind", "failed"}, {"reason", "runtime_lost"}}));
  const auto stopped = test::CapturedLog::instance().events("run_stopped");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"], "heartbeat_unacknowledged");
  // The worker and its group were stopped; a new worker took the slot.
  ASSERT_TRUE(first && second && grandchild);
  EXPECT_FALSE(test::process_alive(*first));
  EXPECT_FALSE(test::process_alive(*grandchild));
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fake_->received("cancel_run").size(), 1u);
}

TEST_F(SlotTest, AWorkerThatStopsReadingEndsTheRunAndIsReplaced) {
  // The worker reports ready and never reads a byte: the start_run line, larger than the pipe
  // holds, can never be written whole.
  fake_ = std::make_unique<test::FakePiWorker>(json{{"ignore_input", true}});
  const std::string binding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";
  bind_workspace(binding);
  auto claim = test::pi_claim(kRun, binding);
  claim["input"]["messages"][0]["body"] = std::string(1 << 20, 'x');
  platform_.queue_claims(json::array({{{"run", claim}}}));
  auto slot_args = args();
  slot_args->worker.write_stall_limit = 200ms;

  support::Runtime runtime(4);
  std::optional<pid_t> first;
  test::run_scenario(
      runtime, [&](const asio::any_io_executor& executor) { start_slot(executor, slot_args); },
      [&] {
        // The Run ends, its record is stored, and the slot pauses; at its next turn it starts
        // a new worker and delivers the record.
        ASSERT_TRUE(clock_->wait_for_sleeps(1));
        first = fake_->pid();
        ASSERT_TRUE(test::eventually([&] {
          clock_->advance(1s);
          return fake_->pid() != first &&
                 !platform_.requests("POST /runtime/v1/runs/" + kRun + "/terminal").empty();
        }));
        ASSERT_TRUE(stop_slot());
      });
  ASSERT_TRUE(ended_ && *ended_) << (ended_ ? ended_->error().full() : "not ended");
  const auto posted = platform_.requests("POST /runtime/v1/runs/" + kRun + "/terminal");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["json"]["candidate"], json({{"kind", "failed"}, {"reason", "runtime_lost"}}));
  const auto failed = test::CapturedLog::instance().events("run_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["reason"], "runtime_lost");
  ASSERT_TRUE(first);
  EXPECT_FALSE(test::process_alive(*first));
}

// A Run whose preparation meets the host out of descriptors: which step, whether the Run's
// cancellation is requested meanwhile, and whether the checks of it fail while it waits.
struct Shortage {
  std::string step;
  bool cancelled = false;
  bool check_fails = false;
};

void PrintTo(const Shortage& shortage, std::ostream* out) {
  *out << shortage.step << (shortage.cancelled ? "_cancelled" : "")
       << (shortage.check_fails ? "_check_fails" : "");
}

class PreparationShortageTest : public SlotTest, public ::testing::WithParamInterface<Shortage> {
 protected:
  void TearDown() override { preparation_fault_for_testing = nullptr; }
};

TEST_P(PreparationShortageTest, TheRunWaitsForDescriptorsUnlessItIsCancelled) {
  const auto& shortage = GetParam();
  fake_ = std::make_unique<test::FakePiWorker>(
      json{{"on_start_run", {{{"send", {{"message_type", "completed"}, {"body", "done"}}}}}}});
  const std::string binding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";
  bind_workspace(binding);
  platform_.queue_claims(json::array({{{"run", test::pi_claim(kRun, binding)}}}));
  // Three tries of the step fail as a host out of descriptors does; then it runs. Or the Run is
  // cancelled as it meets the shortage, which must end the wait by itself.
  std::atomic<int> faults{0};
  preparation_fault_for_testing = [&](std::string_view step) -> std::optional<support::Error> {
    if (step != shortage.step || (!shortage.cancelled && faults.load() >= 3)) return std::nullopt;
    if (++faults == 1 && shortage.cancelled) platform_.request_cancellation(kRun);
    return support::system_error("open", EMFILE);
  };
  if (shortage.check_fails) {
    // Each of the three pauses checks the Run's cancellation, and each check fails (most likely
    // for the same shortage); the checks after the wait are answered.
    const json unavailable = {{"status", 503}};
    platform_.set_route("GET /runtime/v1/runs/" + kRun + "/cancellation",
                        json::array({unavailable, unavailable, unavailable, json()}));
  }

  const auto posted = run_until_posted();
  ASSERT_EQ(posted.size(), 1u);
  // Said once for the Run, not once per pause.
  EXPECT_EQ(test::CapturedLog::instance().events("cancellation_check_failed").size(),
            shortage.check_fails ? 1u : 0u);
  const auto waiting = test::CapturedLog::instance().events("run_preparation_waiting");
  if (shortage.cancelled) {
    EXPECT_EQ(posted[0]["json"]["candidate"],
              json({{"kind", "failed"}, {"reason", "engine_failed"}}));
    const auto failed = test::CapturedLog::instance().events("run_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]["diagnostic_summary"], "Run cancelled");
    EXPECT_EQ(faults.load(), 1);
    EXPECT_TRUE(waiting.empty());
    return;
  }
  EXPECT_EQ(posted[0]["json"]["candidate"]["kind"], "text");
  EXPECT_EQ(faults.load(), 3);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["reason"], "resources_exhausted");
  EXPECT_EQ(waiting[0]["step"], shortage.step);
  EXPECT_EQ(waiting[0]["run_id"], kRun);
  EXPECT_NE(waiting[0]["error"].get<std::string>().find("Too many open files"), std::string::npos);
  EXPECT_TRUE(test::CapturedLog::instance().events("run_capability_unavailable").empty());
}

INSTANTIATE_TEST_SUITE_P(Steps, PreparationShortageTest,
                         ::testing::Values(Shortage{"workspace_directory"},
                                           Shortage{"engine_session_directory"},
                                           Shortage{"managed_provider_access"},
                                           Shortage{"capability_projection"},
                                           Shortage{"workspace_directory", false, true},
                                           Shortage{"workspace_directory", true},
                                           Shortage{"capability_projection", true}));

TEST_F(SlotTest, AStoppingDaemonEndsTheWaitAndTheRunFailsAsBefore) {
  const std::string binding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";
  bind_workspace(binding);
  platform_.queue_claims(json::array({{{"run", test::pi_claim(kRun, binding)}}}));
  preparation_fault_for_testing = [](std::string_view step) -> std::optional<support::Error> {
    if (step != "workspace_directory") return std::nullopt;
    return support::system_error("open", ENFILE);
  };
  auto slot_args = args();
  support::Runtime runtime(4);
  test::run_scenario(
      runtime, [&](const asio::any_io_executor& executor) { start_slot(executor, slot_args); },
      [&] {
        ASSERT_TRUE(test::eventually([&] {
          return !test::CapturedLog::instance().events("run_preparation_waiting").empty();
        }));
        ASSERT_TRUE(stop_slot());
      });
  preparation_fault_for_testing = nullptr;
  ASSERT_TRUE(ended_ && *ended_) << (ended_ ? ended_->error().full() : "not ended");
  auto records = slot_args->terminal_delivery->store().read_records();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const auto unavailable = test::CapturedLog::instance().events("run_capability_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["reason"], "workspace_directory_unavailable");
  const auto dropped = test::CapturedLog::instance().events("run_preparation_failed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0]["error"].get<std::string>().find("Too many open files in system"),
            std::string::npos);
}

TEST_F(SlotTest, AnUnreadableBindingFailsTheRunAndItsCauseIsLogged) {
  const std::string binding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";
  bind_workspace(binding);
  test::write_file(temp_ / ("capabilities/directories/" + binding + ".json"), "{\"path\":");
  platform_.queue_claims(json::array({{{"run", test::pi_claim(kRun, binding)}}}));
  const auto posted = run_until_posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["json"]["candidate"],
            json({{"kind", "failed"}, {"reason", "runtime_capability_unavailable"}}));
  const auto unavailable = test::CapturedLog::instance().events("run_capability_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0]["reason"], "workspace_directory_unavailable");
  // Told apart from a missing binding: the failed read is logged with its cause, at once.
  EXPECT_TRUE(test::CapturedLog::instance().events("run_preparation_waiting").empty());
  const auto dropped = test::CapturedLog::instance().events("run_preparation_failed");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0]["reason"], "workspace_directory");
  EXPECT_NE(dropped[0]["error"].get<std::string>().find(binding + ".json: EOF while parsing"),
            std::string::npos)
      << dropped[0];
}

// A native engine whose start fails: for a moment (out of descriptors) at one of its steps, until
// the Run is cancelled, or for good (its program may not be executed, or a step fails for a
// reason of its own).
struct NativeStart {
  std::string engine;  // "claude" or "codex"
  std::string fault;   // "shortage", "cancelled", "unexecutable" or "named"
  // Where a shortage meets the start: the spawn, or another of its steps (the session record
  // naming the engine's session is saved after the spawn). Any other step runs with the Run's
  // capabilities.
  std::string step = "spawn";
};

std::string start_name(const NativeStart& start) {
  return start.engine + "_" + start.fault + (start.step == "spawn" ? "" : "_" + start.step);
}

void PrintTo(const NativeStart& start, std::ostream* out) { *out << start_name(start); }

class NativeStartTest : public SlotTest, public ::testing::WithParamInterface<NativeStart> {
 protected:
  void TearDown() override {
    support::process::spawn_fault_for_testing = nullptr;
    engines::start_fault_for_testing = nullptr;
  }

  // The engine's program: a script that runs its fake, answering "done". With capabilities, the
  // fake also reports them ready (Claude Code) or lists the platform skill (Codex).
  std::string install_engine(const std::string& engine, bool executable,
                             const std::optional<std::string>& server = std::nullopt) {
    const auto program = temp_ / engine;
    const auto scenario = temp_ / (engine + "-scenario.json");
    const bool capabilities = GetParam().step != "spawn" || GetParam().fault == "named";
    if (engine == "claude") {
      json steps = json::array();
      json result = {
          {"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "done"}};
      if (capabilities) {
        const json init = {
            {"type", "system"},
            {"subtype", "init"},
            {"mcp_servers", json::array({json{{"name", *server}, {"status", "connected"}}})},
            {"skills", json::array({kPlatformSkill})}};
        steps.push_back({{"line", init}});
        result["result"] = "";
        result["session_id"] = "$SESSION";
        result["structured_output"] = {{"kind", "text"},
                                       {"body", "done"},
                                       {"name", ""},
                                       {"payload", json::object()},
                                       {"artifacts", json::array()}};
      }
      steps.push_back({{"line", result}});
      test::write_file(scenario, json{{"steps", steps}}.dump());
      test::write_file(program, "#!/bin/sh\nexec /usr/bin/python3 " VELMOR_SOURCE_DIR
                                "/tests/support/fake_claude.py \"$@\"\n");
      auto adapter = std::make_shared<engines::ClaudeCliAdapter>();
      adapter->executable = program;
      adapter->environment = {{"PATH", "/usr/bin:/bin"},
                              {"HOME", temp_.path()},
                              {"FAKE_CLAUDE_SCENARIO", scenario},
                              {"FAKE_CLAUDE_RECORD", temp_ / "claude-record.json"}};
      adapter->supports_json_schema = capabilities;
      claude_.emplace(
          engines::NativeEngine<engines::ClaudeCliAdapter>{adapter, adapter->catalog_entry()});
    } else {
      const auto notify = [](const char* method, json params) {
        return json{{"send", {{"method", method}, {"params", std::move(params)}}}};
      };
      const std::string thread = "019a0000-0000-7000-8000-0000000000a1";
      const std::string answer =
          R"({"kind":"text","body":"done","name":"","payload_json":"{}","artifacts":[]})";
      json steps = json::array({json{{"expect", "initialize"}}, json{{"reply", json::object()}}});
      if (capabilities) {
        const auto listed = runs::RunScratchDirectory::parent(kHost) / kRun / "platform-skills" /
                            kPlatformSkill / "SKILL.md";
        const json skill = {{"name", kPlatformSkill}, {"path", listed.string()}, {"enabled", true}};
        const json listing = {{"data", json::array({json{{"skills", json::array({skill})}}})}};
        for (json step :
             {json{{"expect", "skills/extraRoots/set"}}, json{{"reply", json::object()}},
              json{{"expect", "skills/list"}}, json{{"reply", listing}}}) {
          steps.push_back(std::move(step));
        }
      }
      for (json step :
           {json{{"expect", "thread/start"}}, json{{"reply", {{"thread", {{"id", thread}}}}}},
            json{{"expect", "turn/start"}},
            notify("turn/started", {{"threadId", thread}, {"turn", {{"id", "turn-1"}}}}),
            json{{"reply", {{"turn", {{"id", "turn-1"}}}}}},
            notify("item/completed", {{"threadId", thread},
                                      {"turnId", "turn-1"},
                                      {"item", {{"type", "agentMessage"}, {"text", answer}}}}),
            notify("turn/completed", {{"threadId", thread},
                                      {"turn", {{"id", "turn-1"}, {"status", "completed"}}}})}) {
        steps.push_back(std::move(step));
      }
      test::write_file(scenario, steps.dump());
      test::write_file(program, "#!/bin/sh\nexec /usr/bin/python3 " VELMOR_SOURCE_DIR
                                "/tests/engines/fixtures/fake_codex_app_server.py '" +
                                    scenario + "' '" + temp_ / "codex-record.txt" + "' \"$@\"\n");
      auto adapter = std::make_shared<engines::CodexCliAdapter>();
      adapter->executable = program;
      adapter->environment = {{"PATH", "/usr/bin:/bin"}, {"CODEX_HOME", temp_ / "native-codex"}};
      codex_.emplace(engines::NativeEngine<engines::CodexCliAdapter>{
          adapter, engines::CodexCliAdapter::catalog_entry()});
    }
    ::chmod(program.c_str(), executable ? 0755 : 0644);
    return program;
  }

  // Installs into the slot's capability directory, and freezes for `claim`: for Claude Code a
  // skill named `skill` and a standalone MCP connector, for Codex a plugin of its own format.
  // Returns the connector's server name (Claude Code).
  std::optional<std::string> freeze_capabilities(json& claim, const std::string& skill) {
    auto opened = capabilities::HostCapabilities::open(temp_ / "capabilities");
    EXPECT_TRUE(opened) << opened.error().full();
    if (!opened) return std::nullopt;
    auto& caps = **opened;
    const auto sources = std::filesystem::path(temp_.path()) / "sources";
    json frozen = {
        {"plugins", json::array()}, {"skills", json::array()}, {"mcp_connectors", json::array()}};
    std::optional<std::string> server;
    if (claim["engine_protocol"] == "claude") {
      const auto directory = capabilities::test_fixtures::make_skill(sources, skill);
      const capabilities::SkillSource source{capabilities::SkillSourceKind::local_directory,
                                             directory.string(), std::nullopt};
      auto preview = caps.inspect_skill_source(source, directory, std::nullopt);
      EXPECT_TRUE(preview) << preview.error().full();
      auto installed =
          caps.install_skill_inspection(preview->inspection_id, preview->content_digest);
      EXPECT_TRUE(installed) << installed.error().full();
      auto connector =
          caps.install_standalone_mcp_connector("files", "Serves files", std::string("/bin/true"),
                                                std::nullopt, std::vector<std::string>{}, {}, {});
      EXPECT_TRUE(connector) << connector.error().full();
      frozen["skills"].push_back({{"identity", installed->identity}, {"provenance", "managed"}});
      frozen["mcp_connectors"].push_back(
          {{"connector_identity", connector->identity}, {"provenance", "managed"}});
      server = connector_server_name(connector->id);
    } else {
      const auto kit = sources / "kit";
      capabilities::test_fixtures::put(kit / ".codex-plugin/plugin.json",
                                       R"({"name":"kit","version":"1.0.0","description":"A kit",)"
                                       R"("author":"Kit Team","skills":"./skills"})");
      capabilities::test_fixtures::make_skill(kit / "skills", "tidy");
      auto library = plugins::PluginLibrary::open(caps.library());
      EXPECT_TRUE(library) << library.error().full();
      auto staged =
          library->inspect_directory({plugins::PluginSourceKind::local_directory, kit.string(),
                                      std::nullopt, std::nullopt, std::nullopt},
                                     kit, std::nullopt);
      EXPECT_TRUE(staged) << staged.error().full();
      auto installed = library->install(staged->inspection_id, staged->content_digest);
      EXPECT_TRUE(installed) << installed.error().full();
      frozen["plugins"].push_back({{"identity", installed->identity}});
    }
    claim["capabilities"] = std::move(frozen);
    return server;
  }

  static constexpr const char* kPlatformSkill = "velmor-demo";
};

TEST_P(NativeStartTest, AShortageIsWaitedOutAndAnyOtherFailureIsNamed) {
  const auto& start = GetParam();
  const std::string binding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";
  bind_workspace(binding);
  auto claim = test::pi_claim(kRun, binding);
  claim["engine_protocol"] = start.engine;
  claim.erase("resolved_model_id");
  claim.erase("resolved_model");
  std::optional<std::string> server;
  // A Run with capabilities goes through every step of the start: its session record, platform
  // skill, artifact directory and capability files (for Claude Code a projected skill and MCP
  // server). A named failure of Claude Code comes from a projected skill of the platform skill's
  // name, whose copy is in the way of it; one of Codex from a projected plugin while an install
  // of plugins runs.
  const bool capabilities = start.step != "spawn" || start.fault == "named";
  if (capabilities) {
    if (start.engine == "claude" || start.fault == "named") {
      server = freeze_capabilities(claim, start.fault == "named" ? kPlatformSkill : "notes");
    }
    claim["platform_skills"] = {
        {{"name", kPlatformSkill},
         {"content", std::string("---\nname: ") + kPlatformSkill + "\ndescription: Demo\n---\n"}}};
  } else {
    claim.erase("session_scope");
  }
  const auto program = install_engine(start.engine, start.fault != "unexecutable", server);
  platform_.queue_claims(json::array({{{"run", claim}}}));
  // The step fails as on a host out of descriptors: three times, or until the Run's cancellation,
  // requested as the shortage begins, ends the wait by itself.
  std::atomic<int> faults{0};
  const auto shortage = [&]() -> std::optional<int> {
    if (start.fault == "unexecutable" || start.fault == "named") return std::nullopt;
    if (start.fault == "shortage" && faults.load() >= 3) return std::nullopt;
    if (++faults == 1 && start.fault == "cancelled") platform_.request_cancellation(kRun);
    return EMFILE;
  };
  support::process::spawn_fault_for_testing =
      [&](const support::process::Command& command) -> std::optional<std::error_code> {
    if (command.program() != program || start.step != "spawn") return std::nullopt;
    const auto code = shortage();
    if (!code) return std::nullopt;
    return std::error_code(*code, std::system_category());
  };
  engines::start_fault_for_testing = [&](std::string_view step) -> std::optional<support::Error> {
    if (step != start.step) return std::nullopt;
    const auto code = shortage();
    if (!code) return std::nullopt;
    return support::system_error("try " + start.step, *code);
  };
  // An install of a Codex plugin runs while the Run starts.
  std::optional<support::AsyncRwLock::WriteGuard> install;
  if (start.engine == "codex" && start.fault == "named") {
    install = engines::native_plugin_install_lock().try_write();
    ASSERT_TRUE(install);
  }

  const auto posted = run_until_posted();
  install.reset();
  ASSERT_EQ(posted.size(), 1u);
  const auto& candidate = posted[0]["json"]["candidate"];
  const auto waiting = test::CapturedLog::instance().events("run_preparation_waiting");
  const auto failed = test::CapturedLog::instance().events("run_failed");
  if (start.fault == "shortage") {
    EXPECT_EQ(candidate, json({{"kind", "text"}, {"body", "done"}}));
    EXPECT_EQ(faults.load(), 3);
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]["reason"], "resources_exhausted");
    EXPECT_EQ(waiting[0]["step"], "engine_start");
    EXPECT_EQ(waiting[0]["run_id"], kRun);
    EXPECT_EQ(waiting[0]["error"], start.step == "spawn"
                                       ? program + ": Too many open files"
                                       : "try " + start.step + ": Too many open files");
    EXPECT_TRUE(failed.empty()) << json(failed);
    return;
  }
  EXPECT_TRUE(waiting.empty()) << json(waiting);
  ASSERT_EQ(failed.size(), 1u);
  if (start.fault == "cancelled") {
    EXPECT_EQ(faults.load(), 1);
    EXPECT_EQ(candidate, json({{"kind", "failed"}, {"reason", "engine_failed"}}));
    EXPECT_EQ(failed[0]["diagnostic_summary"], "Run cancelled");
    return;
  }
  if (start.fault == "named") {
    EXPECT_EQ(candidate, json({{"kind", "failed"}, {"reason", "runtime_capability_unavailable"}}));
    const auto skill = runs::RunScratchDirectory::parent(kHost) / kRun / "claude-skills" /
                       ".claude/skills" / kPlatformSkill / "SKILL.md";
    EXPECT_EQ(failed[0]["diagnostic_summary"],
              start.engine == "claude"
                  ? "claude.platform_skills_unavailable: create " + skill.string() + ": File exists"
                  : "codex.plugins_changing: a Codex plugin install, removal or refresh is under "
                    "way");
    return;
  }
  EXPECT_EQ(candidate, json({{"kind", "failed"}, {"reason", "runtime_capability_lost"}}));
  EXPECT_EQ(failed[0]["diagnostic_summary"],
            start.engine + ".start_failed: " + program + ": Permission denied");
}

INSTANTIATE_TEST_SUITE_P(
    Engines, NativeStartTest,
    ::testing::Values(NativeStart{"claude", "shortage"}, NativeStart{"claude", "cancelled"},
                      NativeStart{"claude", "unexecutable"}, NativeStart{"claude", "named"},
                      NativeStart{"claude", "shortage", "session"},
                      NativeStart{"claude", "shortage", "artifact_directory"},
                      NativeStart{"claude", "shortage", "capabilities"},
                      NativeStart{"claude", "shortage", "platform_skills"},
                      NativeStart{"claude", "shortage", "session_begin"},
                      NativeStart{"claude", "cancelled", "capabilities"},
                      NativeStart{"codex", "shortage"}, NativeStart{"codex", "cancelled"},
                      NativeStart{"codex", "unexecutable"}, NativeStart{"codex", "named"},
                      NativeStart{"codex", "shortage", "session"},
                      NativeStart{"codex", "shortage", "platform_skills"},
                      NativeStart{"codex", "shortage", "artifact_directory"},
                      NativeStart{"codex", "shortage", "configuration"},
                      NativeStart{"codex", "shortage", "session_begin"},
                      NativeStart{"codex", "cancelled", "platform_skills"}),
    [](const auto& info) { return start_name(info.param); });

TEST_F(SlotTest, AWorkerRestartCutShortByTheDaemonsStopIsNoFailure) {
  // A worker reports ready only while the test lets it: the replacement never does.
  const auto may_start = temp_ / "workers-may-start";
  test::write_file(may_start, "");
  fake_ = std::make_unique<test::FakePiWorker>(
      json{{"startup",
            {{{"wait_for_file", may_start}}, {{"send", test::FakePiWorker::ready_message()}}}},
           {"on_start_run", {{{"send", {{"message_type", "completed"}, {"body", "done"}}}}}}});
  const std::string binding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";
  bind_workspace(binding);
  platform_.queue_claims(json::array({{{"run", test::pi_claim(kRun, binding)}}}));
  auto slot_args = args();
  slot_args->max_concurrent_runs = 1;

  support::Runtime runtime(4);
  std::optional<pid_t> first, replacement;
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) { start_slot(executor, slot_args, true); },
      [&] {
        ASSERT_TRUE(test::eventually([&] { return !fake_->received("start_run").empty(); }));
        first = fake_->pid();
        std::filesystem::remove(may_start);
        // After the Run the slot pauses, then starts the replacement, which waits.
        ASSERT_TRUE(test::eventually([&] {
          clock_->advance(1s);
          replacement = fake_->pid();
          return replacement && replacement != first;
        }));
        ASSERT_TRUE(drop_slots());
      });
  EXPECT_TRUE(dropped_);
  EXPECT_TRUE(test::CapturedLog::instance().events("worker_restart_failed").empty())
      << json(test::CapturedLog::instance().events("worker_restart_failed"));
  ASSERT_TRUE(replacement);
  EXPECT_TRUE(test::process_ends(*replacement));
}

// A clock whose every pause fails with an exception, as an unforeseen fault inside a slot would.
class BrokenClock final : public support::Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point) const override {
    throw std::runtime_error("the clock broke");
    co_return;
  }
};

TEST_F(SlotTest, SlotsThatEndByAnExceptionEndTheSetWithAnError) {
  // Both slots claim no work and fail at the pause that follows.
  auto slot_args = args();
  slot_args->max_concurrent_runs = 2;
  slot_args->timing.clock = std::make_shared<BrokenClock>();
  support::Runtime runtime(4);
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) { start_slot(executor, slot_args, true); },
      [&] { ASSERT_TRUE(test::eventually([&] { return done_.load(); }, 60s)); });
  ASSERT_TRUE(ended_);
  ASSERT_FALSE(*ended_);
  EXPECT_NE(ended_->error().full().find("the clock broke"), std::string::npos)
      << ended_->error().full();
  EXPECT_TRUE(stop_->is_set());
  EXPECT_EQ(platform_.requests("POST /runtime/v1/runs/claim").size(), 2u);
}

}  // namespace
}  // namespace velmor::run_loop
