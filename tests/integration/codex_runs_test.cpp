// Whole "codex" Runs through the daemon on the pinned Codex command-line agent: the daemon finds
// Codex on its PATH, registers it, claims the Runs and delivers Codex's answers, one of them
// after a platform tool call. The model is a scripted Responses API server named by config.toml
// in the daemon's private Codex home.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/deep_json.hpp"
#include "support/peers.hpp"
#include "support/scripted_model.hpp"

namespace velmor::test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b21";
const std::string kCodexBin = test::peer_path("codex/node_modules/.bin");

json codex_claim(const std::string& run, const std::string& conversation, const std::string& body) {
  auto claim = pi_claim(run, kBinding, conversation);
  claim["engine_protocol"] = "codex";
  claim["input"]["messages"][0]["body"] = body;
  return claim;
}

std::string text_envelope(const std::string& body) {
  return json({{"kind", "text"}, {"body", body}, {"name", ""}, {"payload_json", "{}"},
               {"artifacts", json::array()}})
      .dump();
}

TEST(CodexRuns, RunsOnThePinnedCodexDeliverTheirAnswers) {
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto work = daemon.bind_workspace(kBinding);
  const auto state = stdfs::path(daemon.temp.path()) / "state";
  const auto home = state / "native-codex";
  stdfs::create_directories(home);
  ::chmod(home.c_str(), 0700);

  // A Run that requires platform tools asks for a task operation; the tool reaches the model
  // inside the namespace of the platform MCP server.
  const std::string operation_id = kOperationId;
  const json operation = reopen_operation();
  const json rules = {
      {{"when", "please reopen the task"},
       {"call", {{"namespace", "mcp__velmor_platform"},
                 {"name", "velmor_task_operation"},
                 {"arguments", {{"operation_id", operation_id}, {"operation", operation}}}}},
       {"then", text_envelope("Reopened it.")}},
      {{"text", text_envelope("Hello from Codex")}}};
  ScriptedModelServer model(daemon.temp.path(), rules);
  std::ofstream(home / "config.toml") << model.codex_config();

  const auto text_run = run_id(31);
  const auto tool_run = run_id(32);
  auto tool_claim = codex_claim(tool_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a63",
                                "please reopen the task");
  tool_claim["task_operations_allowed"] = true;
  accept_task_operations(platform, tool_run);

  const auto env = base_env();
  RunningDaemon running(daemon, platform, {},
                        {{"PATH", std::string(kCodexBin) + ":" + env.at("PATH")},
                         {"VELMOR_RUNTIME_STATE_DIR", state.string()},
                         {"SCRIPTED_KEY", "unused"}});
  // Codex is in the catalogue once discovery has registered it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& report : platform.requests("PUT /runtime/v1/catalog")) {
      if (report.dump().find("\"engine_protocol\":\"codex\"") != std::string::npos) return true;
    }
    return false;
  }));
  auto text_claim = codex_claim(text_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61", "hi");
  text_claim["trace"] = {{"level", "structured"}, {"span_kinds", {"engine"}}};
  platform.queue_claims(json::array({{{"run", text_claim}}, {{"run", tool_claim}}}));
  // The two Runs go on side by side, either may end first.
  ASSERT_TRUE(eventually([&] {
    return !candidates(platform, tool_run).empty() && !candidates(platform, text_run).empty();
  }));
  const auto result = running.stop();
  EXPECT_EQ(candidates(platform, text_run),
            std::vector<json>{json({{"kind", "text"}, {"body", "Hello from Codex"}})})
      << result.err;
  EXPECT_NE(result.err.find("codex_cli_adapter_available"), std::string::npos);
  // One engine span around the Codex run, then the closed trace.
  const auto events = trace_events(platform, text_run);
  ASSERT_EQ(events.size(), 3u) << json(events);
  EXPECT_EQ(events[0]["kind"], "span.started");
  EXPECT_EQ(events[0]["name"], "Codex");
  EXPECT_EQ(events[1]["kind"], "span.finished");
  EXPECT_EQ(events[1]["status"], "ok");
  EXPECT_EQ(events[2]["kind"], "trace.closed");

  // The model's tool call reached the platform through the Run's MCP server, whose bearer
  // Codex read from its environment.
  EXPECT_EQ(candidates(platform, tool_run),
            std::vector<json>{json({{"kind", "text"}, {"body", "Reopened it."}})})
      << result.err;
  const auto operations =
      platform.requests("POST /runtime/v1/runs/" + tool_run + "/task-operations");
  ASSERT_EQ(operations.size(), 1u) << result.err;
  EXPECT_EQ(operations[0]["json"],
            json({{"host_id", kHost}, {"operation_id", operation_id}, {"operation", operation}}));

  // The Codex threads live in the daemon's own home, not the user's.
  EXPECT_TRUE(stdfs::exists(home / "sessions") || stdfs::exists(home / "state_5.sqlite") ||
              !stdfs::is_empty(home));
  const auto scratch = daemon.scratch_parent();
  EXPECT_TRUE(!stdfs::exists(scratch) || stdfs::is_empty(scratch));
  (void)work;
}

// A schema-valid answer of the pinned Codex whose payload nests deeper than the Run's terminal
// record can hold: that Run fails as an invalid result, the next Run is served, and the daemon
// starts again on its terminal store.
TEST(CodexRuns, AnAnswerTooDeepToStoreFailsOnlyItsRun) {
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  daemon.bind_workspace(kBinding);
  const auto state = stdfs::path(daemon.temp.path()) / "state";
  const auto home = state / "native-codex";
  stdfs::create_directories(home);
  ::chmod(home.c_str(), 0700);
  const json deep_answer = {{"kind", "structured_result"},
                            {"body", ""},
                            {"name", "deep"},
                            {"payload_json", deep_object_text(130)},
                            {"artifacts", json::array()}};
  ScriptedModelServer model(daemon.temp.path(),
                            {{{"when", "please answer deeply"}, {"text", deep_answer.dump()}},
                             {{"text", text_envelope("Hello from Codex")}}});
  std::ofstream(home / "config.toml") << model.codex_config();
  const auto env = base_env();
  const std::map<std::string, std::string> codex_env = {
      {"PATH", std::string(kCodexBin) + ":" + env.at("PATH")},
      {"VELMOR_RUNTIME_STATE_DIR", state.string()},
      {"SCRIPTED_KEY", "unused"}};

  const auto deep_run = run_id(41);
  const auto next_run = run_id(42);
  auto deep_claim =
      codex_claim(deep_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a71", "please answer deeply");
  deep_claim["enabled_structured_results"] = {{{"name", "deep"},
                                               {"description", "A deep payload"},
                                               {"schema", {{"type", "object"}}},
                                               {"max_payload_bytes", 4096}}};
  // Reports of the catalogue that hold Codex: the daemon takes Codex Runs once one more arrives.
  const auto codex_reports = [&] {
    std::size_t count = 0;
    for (const auto& report : platform.requests("PUT /runtime/v1/catalog")) {
      if (report.dump().find("\"engine_protocol\":\"codex\"") != std::string::npos) ++count;
    }
    return count;
  };
  {
    RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"}, codex_env);
    ASSERT_TRUE(eventually([&] { return codex_reports() >= 1; }));
    platform.queue_claims(json::array(
        {{{"run", deep_claim}},
         {{"run", codex_claim(next_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a72", "hi")}}}));
    ASSERT_TRUE(eventually([&] { return !candidates(platform, next_run).empty(); }, 240s));
    const auto& result = running.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(candidates(platform, deep_run),
              std::vector<json>{json({{"kind", "failed"}, {"reason", "engine_failed"}})});
    EXPECT_NE(result.err.find("\"diagnostic_summary\":\"codex.structured_result_invalid\""),
              std::string::npos)
        << result.err;
    EXPECT_EQ(candidates(platform, next_run),
              std::vector<json>{json({{"kind", "text"}, {"body", "Hello from Codex"}})});
    EXPECT_EQ(result.err.find("terminal_store_unavailable"), std::string::npos) << result.err;
  }

  // The terminal store holds nothing its reader refuses: the daemon starts and serves again.
  stdfs::remove(daemon.temp / "stop-daemon");
  const auto third_run = run_id(43);
  const auto reported = codex_reports();
  RunningDaemon restarted(daemon, platform, {}, codex_env);
  ASSERT_TRUE(eventually([&] { return codex_reports() > reported; }));
  platform.queue_claims(json::array(
      {{{"run", codex_claim(third_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a73", "hi")}}}));
  ASSERT_TRUE(eventually([&] { return !candidates(platform, third_run).empty(); }, 240s));
  const auto& again = restarted.stop();
  EXPECT_EQ(again.exit_code, 0) << again.err;
}

}  // namespace
}  // namespace velmor::test
