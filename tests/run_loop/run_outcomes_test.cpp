#include "run_loop/run_outcomes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "run_loop/run_pipeline.hpp"
#include "run_loop/run_projection.hpp"
#include "runs/runs_test_support.hpp"
#include "runs/terminal_artifacts.hpp"
#include "support/deep_json.hpp"
#include "support/descriptors.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/process.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::run_loop {
namespace {

using nlohmann::json;
namespace asio = boost::asio;
namespace wo = engines::worker_outcome;
using protocol::RunFailureReason;

const auto kHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const auto kServer = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
const auto kRun = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a71");

// A slot whose worker is a live fake, with a terminal store and an artifact store on disk; the
// server is never reached (nothing here delivers).
class OutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::CapturedLog::instance().clear();
    auto store = runs::TerminalStore::open(
        temp_ / "records",
        [fault = fault_](const std::filesystem::path& path,
                         std::string_view text) -> support::Result<bool> {
          ++fault->attempts;
          if (const int code = fault->code.load(); code != 0 && text.size() > fault->above) {
            return support::fail(support::system_error("write " + path.string() + ".tmp-1", code));
          }
          return support::fs::write_new_file(path, text, 0600);
        });
    artifacts_ = *runs::ArtifactStore::open(temp_ / "artifacts");
    args_ = std::make_shared<RunLoopArgs>();
    args_->server = {"http://127.0.0.1:9", kHost, "host-bearer"};
    args_->terminal_delivery = std::make_shared<runs::TerminalDelivery>(
        std::move(*store), artifacts_, kHost, kServer, runs::TerminalDeliveryOptions{});
    run_.run_id = kRun;
    run_.engine_protocol = "pi";
  }

  // Handles `outcome` on a slot with a fresh fake worker; returns the handling's status and the
  // restart flag.
  std::pair<support::Status, bool> handle(engines::WorkerOutcome outcome, bool stop_worker = false) {
    return test::run_async([&]() -> asio::awaitable<std::pair<support::Status, bool>> {
      auto starting = engines::PiWorker::start({test::node_binary(), fake_.script(), kHost});
      auto started = co_await std::move(starting);
      EXPECT_TRUE(started);
      // Awaited before the aggregate: g++ 12 mishandles co_await inside an initializer list.
      const auto executor = co_await asio::this_coro::executor;
      RunLoop slot{.args = args_,
                   .engine_registry = engines::EngineRegistry(json::array()),
                   .artifacts = artifacts_,
                   .live = runs::LivePresentationSink::start(executor, "http://127.0.0.1:9", kHost, "b"),
                   .worker = std::move(started->worker),
                   .heartbeat = runs::make_heartbeat_watch().second};
      if (stop_worker) {
        auto stopping = slot.worker.stop();
        co_await std::move(stopping);
      }
      bool restart = false;
      auto handling = handle_outcome(slot, restart, run_, std::move(outcome), std::nullopt);
      auto status = co_await std::move(handling);
      co_return std::pair{std::move(status), restart};
    }());
  }

  std::optional<json> stored() const {
    auto records = args_->terminal_delivery->store().read_records();
    EXPECT_TRUE(records);
    if (!records || records->empty()) return std::nullopt;
    EXPECT_EQ(records->size(), 1u);
    return records->front().second.candidate;
  }
  std::size_t events(const std::string& event) const {
    return test::CapturedLog::instance().events(event).size();
  }

  // One pending artifact of the Run, snapshotted from a file.
  runs::RunArtifactRecord pending_artifact() {
    const auto out = std::filesystem::path(temp_.path()) / "out";
    std::filesystem::create_directories(out);
    test::write_file((out / "a.txt").string(), "bytes");
    auto records = runs::snapshot_terminal_artifacts(*artifacts_, kRun,
                                                     protocol::ArtifactDelivery::host_local, out,
                                                     {{"a.txt", "a.txt"}});
    EXPECT_TRUE(records) << records.error().full();
    return records->front();
  }

  // A fault of the file system under the store's writer: while `code` is set, a record larger
  // than `above` bytes fails with it.
  struct WriteFault {
    std::atomic<int> code{0};
    std::atomic<std::size_t> above{0};
    std::atomic<int> attempts{0};
  };
  std::shared_ptr<WriteFault> fault_ = std::make_shared<WriteFault>();
  test::TempDir temp_;
  test::ScopedTmpdir tmpdir_{temp_.path()};
  test::FakePiWorker fake_;
  std::shared_ptr<runs::ArtifactStore> artifacts_;
  std::shared_ptr<RunLoopArgs> args_;
  protocol::ClaimedRun run_;
};

TEST_F(OutcomeTest, CompletedWithSnapshotErrorIsStillText) {
  auto [status, restart] = handle(wo::Completed{"done", {}, "declared Artifact is not a bounded regular file"});
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(stored(), json({{"kind", "text"}, {"body", "done"}}));
  EXPECT_EQ(events("artifact_snapshot_failed"), 1u);
  EXPECT_FALSE(restart);
}

TEST_F(OutcomeTest, ReportedArtifactsMustStillBePending) {
  const auto artifact = pending_artifact();
  auto kept = handle(wo::StructuredResult{"verdict", json{{"ok", true}}, std::nullopt, {artifact}, {}});
  ASSERT_TRUE(kept.first) << kept.first.error().full();
  auto records = args_->terminal_delivery->store().read_records();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().second.artifact_ids, std::vector<support::Uuid>{artifact.id});

  // A reported artifact whose pending manifest is gone ends the slot and stores nothing.
  run_.run_id = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a72");
  auto missing = handle(wo::Completed{"done", {artifact}, {}});
  ASSERT_FALSE(missing.first);
  EXPECT_EQ(missing.first.error().message(), "terminal Artifact manifest missing");
  EXPECT_EQ(args_->terminal_delivery->store().read_records()->size(), 1u);
}

TEST_F(OutcomeTest, FailedKeepsOnlyTheReason) {
  // Failed: the reason only; the message goes to the log.
  auto failed = handle(wo::Failed{RunFailureReason::managed_rate_limited, "slow down"});
  ASSERT_TRUE(failed.first);
  EXPECT_EQ(stored(), json({{"kind", "failed"}, {"reason", "managed_rate_limited"}}));
  const auto logged = test::CapturedLog::instance().events("run_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].dump().find("slow down"), std::string::npos) << logged[0];
}

TEST_F(OutcomeTest, APayloadTooDeepForItsRecordFailsTheRunNotTheSlot) {
  auto [status, restart] = handle(wo::StructuredResult{
      "verdict", test::deep_object(runs::kMaxPayloadDepth + 1), std::nullopt, {}, {}});
  ASSERT_TRUE(status) << status.error().full();
  EXPECT_EQ(stored(), json({{"kind", "failed"}, {"reason", "engine_failed"}}));
  const auto logged = test::CapturedLog::instance().events("run_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["diagnostic_summary"], "terminal_result_too_deep") << logged[0];
  EXPECT_FALSE(restart);
}

TEST_F(OutcomeTest, HeartbeatLossDiscardsPendingArtifactsFirst) {
  pending_artifact();
  auto [status, restart] = handle(wo::HeartbeatLost{});
  ASSERT_TRUE(status);
  auto records = args_->terminal_delivery->store().read_records();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_TRUE(records->front().second.artifact_ids.empty());
  EXPECT_EQ(records->front().second.candidate, json({{"kind", "failed"}, {"reason", "runtime_lost"}}));
  EXPECT_TRUE(restart);
  EXPECT_EQ(events("run_stopped"), 1u);
  EXPECT_TRUE(artifacts_->pending()->empty());
}

TEST_F(OutcomeTest, ExitedLogsTheWorkerOnlyWhenItIsGone) {
  // A Claude Code Run whose engine went away while the slot's Pi worker is alive.
  run_.engine_protocol = "claude";
  auto alive = handle(wo::Exited{});
  ASSERT_TRUE(alive.first);
  EXPECT_EQ(events("worker_exited"), 0u);
  EXPECT_EQ(events("run_failed"), 1u);
  EXPECT_FALSE(alive.second);

  run_.engine_protocol = "pi";
  run_.run_id = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a73");
  auto gone = handle(wo::Exited{}, /*stop_worker=*/true);
  ASSERT_TRUE(gone.first);
  EXPECT_EQ(events("worker_exited"), 1u);
  EXPECT_TRUE(gone.second);
}

TEST_F(OutcomeTest, NoTerminalDeliveryIsAnError) {
  args_->terminal_delivery.reset();
  auto status = test::run_async(fail_run(*args_, kRun, RunFailureReason::engine_failed));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "terminal delivery is not initialized");
}

TEST_F(OutcomeTest, AResultMetOutOfDescriptorsIsSavedOnceTheyAreBack) {
  args_->timing.idle_pause = std::chrono::milliseconds(20);
  const auto exhausted_warnings = [] {
    std::size_t count = 0;
    for (const auto& event : test::CapturedLog::instance().events("terminal_store_unavailable")) {
      if (event["reason"] == "resources_exhausted" && event["run_id"] == kRun.to_string()) ++count;
    }
    return count;
  };
  // What runs without descriptors has run once before (see DescriptorsExhausted): a save of a
  // failed Run and a warning, ...
  const auto earlier = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a74");
  ASSERT_TRUE(test::run_async(fail_run(*args_, earlier, RunFailureReason::runtime_lost)));
  support::log_event(kHost, "warming_up", "warn");

  auto status = test::run_async([&]() -> asio::awaitable<support::Status> {
    // ... as have a wait for the test's condition (every pool thread started) and a pause of the
    // slot.
    auto started = test::start_blocking_threads(4);
    co_await std::move(started);
    const auto& clock = *args_->timing.clock;
    auto paused = clock.sleep_until(clock.now());
    co_await std::move(paused);
    std::optional<test::DescriptorsExhausted> exhausted;
    // Descriptors come back once the save has said it waits for them.
    auto releasing = [&]() -> asio::awaitable<void> {
      auto warned = test::eventually_async([&] { return exhausted_warnings() >= 1; });
      co_await std::move(warned);
      exhausted.reset();
    };
    asio::co_spawn(co_await asio::this_coro::executor, releasing(), asio::detached);
    exhausted.emplace();
    auto storing = fail_run(*args_, kRun, RunFailureReason::engine_failed);
    co_return co_await std::move(storing);
  }());
  ASSERT_TRUE(status) << status.error().full();
  auto records = args_->terminal_delivery->store().read_records();
  ASSERT_TRUE(records);
  EXPECT_EQ(records->size(), 2u);
  EXPECT_EQ(exhausted_warnings(), 1u);
}

TEST_F(OutcomeTest, AFullDiskKeepsTheResultUntilSpaceReturnsAndAFileSizeLimitFailsTheRun) {
  args_->timing.idle_pause = std::chrono::milliseconds(20);
  const std::string answer(1000, 'a');
  const json text = {{"kind", "text"}, {"body", answer}};
  const json failed = {{"kind", "failed"}, {"reason", "engine_failed"}};
  struct Case {
    int code;
    std::size_t above;   // records larger than this fail
    std::string reason;  // the warning while the result waits; empty: no wait
    json stored;
    std::string diagnostic;  // of the Run's failure; empty: the Run did not fail
  };
  const std::vector<Case> cases = {
      {ENOSPC, 0, "disk_full", text, ""},
      {EDQUOT, 0, "quota_exceeded", text, ""},
      {EROFS, 0, "read_only_filesystem", text, ""},
      // Past the file-size limit the result cannot pass: the Run fails with a small record.
      {EFBIG, 600, "", failed, "terminal_result_too_large"},
      // Even the failed record is past it: nothing smaller could take its place, so it waits.
      {EFBIG, 0, "file_too_large", failed, "terminal_result_too_large"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.code));
    test::CapturedLog::instance().clear();
    run_.run_id =
        *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b0" + std::to_string(++n));
    fault_->attempts = 0;
    fault_->above = c.above;
    fault_->code = c.code;
    const auto warnings = [&] {
      std::vector<json> out;
      for (const auto& event : test::CapturedLog::instance().events("terminal_store_unavailable")) {
        if (event["run_id"] == run_.run_id.to_string()) out.push_back(event);
      }
      return out;
    };
    // Space returns once the save has been tried a few times and has said why it waits (or
    // when waiting for that hangs, so that the Run ends and the test fails).
    bool waited_as_expected = true;
    std::thread space_returns([&] {
      if (c.reason.empty()) return;
      waited_as_expected =
          test::eventually([&] { return fault_->attempts >= 3 && !warnings().empty(); });
      fault_->code = 0;
    });
    auto [status, restart] = handle(wo::Completed{answer, {}, {}});
    space_returns.join();
    fault_->code = 0;
    EXPECT_TRUE(waited_as_expected) << "the save was not retried with its warning";
    ASSERT_TRUE(status) << status.error().full();

    std::optional<json> candidate;
    const auto records = args_->terminal_delivery->store().read_records();
    ASSERT_TRUE(records);
    for (const auto& [path, record] : *records) {
      if (record.run_id == run_.run_id) candidate = record.candidate;
    }
    EXPECT_EQ(candidate, c.stored);
    const auto waited = warnings();
    if (c.reason.empty()) {
      EXPECT_TRUE(waited.empty());
    } else {
      EXPECT_GE(fault_->attempts, 3);
      ASSERT_EQ(waited.size(), 1u);
      EXPECT_EQ(waited[0]["reason"], c.reason);
      EXPECT_NE(waited[0]["error"].get<std::string>().find(std::strerror(c.code)),
                std::string::npos);
    }
    const auto run_failed = test::CapturedLog::instance().events("run_failed");
    if (c.diagnostic.empty()) {
      EXPECT_TRUE(run_failed.empty());
    } else {
      ASSERT_EQ(run_failed.size(), 1u);
      EXPECT_EQ(run_failed[0]["diagnostic_summary"], c.diagnostic);
    }
    // Saved in the end: nothing is left for a stop to drop.
    EXPECT_TRUE(args_->terminal_delivery->unsaved().empty());
  }
}

// The Runs lost before the start whose records met a full store: saved in order once space
// returns, with one warning for them all; a stop leaves them held for the stop to report; a
// store that fails otherwise stops the daemon with that error.
TEST_F(OutcomeTest, LostRunsLeftByTheStartWaitForSpaceTogether) {
  args_->timing.idle_pause = std::chrono::milliseconds(20);
  struct Case {
    std::string name;
    int code;
    bool space_returns;  // else the daemon stops while they wait
    std::size_t saved;
    std::string stop_error;  // recorded beside the stop flag; empty: none
  };
  const std::vector<Case> cases = {
      {"space returns", ENOSPC, true, 2, ""},
      {"the daemon stops", ENOSPC, false, 0, ""},
      {"the store fails for good", EIO, false, 0, "Input/output error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::CapturedLog::instance().clear();
    args_->shutdown = std::make_shared<support::StopFlag>();
    const auto first =
        *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4c" + std::to_string(10 + ++n));
    const auto second =
        *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4d" + std::to_string(10 + n));
    auto& unsaved = args_->terminal_delivery->unsaved();
    for (const auto& run : {first, second}) {
      unsaved.failed(run, support::Error("as the start left it"));
    }
    fault_->attempts = 0;
    fault_->above = 0;
    fault_->code = c.code;
    const auto warnings = [] {
      return test::CapturedLog::instance().events("terminal_store_unavailable");
    };
    // Space returns, or the daemon stops, once the saves have been tried a few times and have
    // said why they wait (or when waiting for that hangs, so that the wait ends and the test
    // fails).
    bool waited_as_expected = true;
    std::thread meanwhile([&] {
      if (c.code == EIO) return;
      waited_as_expected =
          test::eventually([&] { return fault_->attempts >= 3 && !warnings().empty(); });
      if (c.space_returns) {
        fault_->code = 0;
      } else {
        args_->shutdown->set();
      }
    });
    test::run_async(fail_lost_runs(*args_, {first, second}));
    meanwhile.join();
    fault_->code = 0;
    EXPECT_TRUE(waited_as_expected) << "the saves were not retried with their warning";

    std::vector<support::Uuid> stored;
    const auto records = args_->terminal_delivery->store().read_records();
    ASSERT_TRUE(records);
    for (const auto& [path, record] : *records) {
      if (record.run_id != first && record.run_id != second) continue;
      EXPECT_EQ(record.candidate, json({{"kind", "failed"}, {"reason", "runtime_lost"}}));
      stored.push_back(record.run_id);
    }
    EXPECT_EQ(stored.size(), c.saved);
    const auto failed = test::CapturedLog::instance().events("run_failed");
    ASSERT_EQ(failed.size(), c.saved);
    for (std::size_t i = 0; i < failed.size(); ++i) {
      EXPECT_EQ(failed[i]["run_id"], (i == 0 ? first : second).to_string());
      EXPECT_EQ(failed[i]["reason"], "runtime_lost");
    }
    std::vector<runs::UnsavedResults::Held> held;
    for (const auto& result : unsaved.held()) {
      if (result.run_id == first || result.run_id == second) held.push_back(result);
    }
    ASSERT_EQ(held.size(), 2 - c.saved);
    if (c.saved == 0) {
      // The first one waited, with the cause of its last try; the second's turn never came.
      EXPECT_EQ(held[0].run_id, first);
      EXPECT_EQ(held[0].cause->system_code(), c.code);
      EXPECT_EQ(held[1].cause->message(), "as the start left it");
    }
    if (c.code == EIO) {
      EXPECT_TRUE(warnings().empty());
      const auto recovery = test::CapturedLog::instance().events("claim_recovery_failed");
      ASSERT_EQ(recovery.size(), 1u);
      EXPECT_EQ(recovery[0]["run_id"], first.to_string());
      ASSERT_TRUE(args_->shutdown->error());
      EXPECT_NE(args_->shutdown->error()->full().find(c.stop_error), std::string::npos);
      continue;
    }
    EXPECT_FALSE(args_->shutdown->error());
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_EQ(warnings()[0]["reason"], "disk_full");
    EXPECT_EQ(warnings()[0]["run_id"], first.to_string());
  }
}

TEST(EngineSupport, TheFirstEntryOfTheProtocolDecides) {
  const protocol::FrozenCapabilities none;
  protocol::FrozenCapabilities skills;
  skills.skills.push_back({"skill:a@1", protocol::CapabilityProvenance::managed});
  protocol::FrozenCapabilities plugins;
  plugins.plugins.push_back({});
  const auto entry = [](json capabilities) {
    return json{{"engine_protocol", "pi"}, {"agent_capabilities", std::move(capabilities)}};
  };
  struct Case {
    std::string name;
    json catalog;
    protocol::FrozenCapabilities frozen;
    bool tools;
    bool supported;
  };
  const std::vector<Case> cases = {
      {"nothing needed, no catalogue", nullptr, none, false, true},
      {"tools need an entry", json::array(), none, true, false},
      {"tools need mcp_tools", json::array({entry({{"mcp_tools", true}})}), none, true, true},
      {"mcp_tools not a boolean", json::array({entry({{"mcp_tools", "yes"}})}), none, true, false},
      {"skills false", json::array({entry({{"skills", false}})}), skills, false, false},
      {"skills true", json::array({entry({{"skills", true}})}), skills, false, true},
      {"plugins absent", json::array({entry(json::object())}), plugins, false, false},
      {"no agent capabilities", json::array({{{"engine_protocol", "pi"}}}), skills, false, false},
      {"only the first entry counts",
       json::array({entry({{"skills", false}}), entry({{"skills", true}})}), skills, false, false},
      {"another engine's entry", json::array({json{{"engine_protocol", "claude"},
                                                  {"agent_capabilities", {{"skills", true}}}}}),
       skills, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_supports_capabilities(c.catalog, "pi", c.frozen, c.tools), c.supported) << c.name;
  }
}

TEST(Projection, PlatformToolsAddTheRunsServerRequiredOrOptional) {
  test::CapturedLog::instance().clear();
  test::TempDir temp;
  auto capabilities = *capabilities::HostCapabilities::open(std::filesystem::path(temp.path()) / "c");
  RunLoopArgs args;
  args.server = {"http://127.0.0.1:9", kHost, "b"};
  protocol::ClaimedRun run;
  run.run_id = kRun;
  run.engine_protocol = "pi";
  auto scratch = *runs::RunScratchDirectory::create(kHost, kRun);
  // What the projection holds, read while its server still runs (the projection is dropped
  // before the runtime goes).
  struct Seen {
    bool failed = false;
    bool projected = false;
    json mcp_servers;
    std::vector<std::string> required, optional;
    bool serving = false;
  };
  const auto project = [&] {
    return test::run_async([&]() -> boost::asio::awaitable<Seen> {
      auto projecting = prepare_run_capability_projection(args, run, scratch, *capabilities,
                                                          temp.path(), std::nullopt);
      auto projection = co_await std::move(projecting);
      Seen seen;
      seen.failed = !projection;
      if (!projection || !*projection) co_return seen;
      const auto& p = **projection;
      seen.projected = true;
      seen.mcp_servers = p.mcp_servers;
      seen.required = p.required_mcp_servers;
      seen.optional = p.optional_mcp_servers;
      seen.serving = p.platform_mcp && !p.platform_mcp->cancellation().is_cancelled();
      co_return seen;
    }());
  };
  const auto expect_entry = [](const Seen& seen) {
    ASSERT_EQ(seen.mcp_servers.size(), 1u) << seen.mcp_servers;
    const auto& entry = seen.mcp_servers["velmor_platform"];
    EXPECT_TRUE(std::regex_match(entry["url"].get<std::string>(),
                                 std::regex(R"(http://127\.0\.0\.1:[0-9]+/mcp)")));
    EXPECT_TRUE(std::regex_match(entry["headers"]["Authorization"].get<std::string>(),
                                 std::regex("Bearer [0-9a-f]{64}")));
    EXPECT_EQ(entry.size(), 2u);
    EXPECT_TRUE(seen.serving);
  };

  auto plain = project();
  EXPECT_FALSE(plain.failed);
  EXPECT_FALSE(plain.projected);

  // An install grant alone: the tools are optional, and no self-check is made.
  run.capability_install = protocol::CapabilityInstallAuthorization{};
  auto granted = project();
  ASSERT_TRUE(granted.projected);
  expect_entry(granted);
  EXPECT_TRUE(granted.required.empty());
  EXPECT_EQ(granted.optional, std::vector<std::string>{"velmor_platform"});

  // Task operations or a "qor_message" brief require them; the server passed its self-check.
  run.capability_install.reset();
  for (const bool task_operations : {true, false}) {
    run.task_operations_allowed = task_operations;
    run.brief_context.reset();
    if (!task_operations) run.brief_context = protocol::QorMessageBrief{};
    auto required = project();
    ASSERT_TRUE(required.projected) << task_operations;
    expect_entry(required);
    EXPECT_EQ(required.required, std::vector<std::string>{"velmor_platform"});
    EXPECT_TRUE(required.optional.empty());
  }
  EXPECT_TRUE(test::CapturedLog::instance().events("platform_mcp_unavailable").empty());

  // Frozen capabilities cannot be projected without the capability library.
  run.task_operations_allowed = false;
  run.brief_context.reset();
  run.capabilities.skills.push_back({"skill:a@1", protocol::CapabilityProvenance::managed});
  EXPECT_TRUE(project().failed);
}

}  // namespace
}  // namespace velmor::run_loop
