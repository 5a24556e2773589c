// Whole "claude" Runs through the daemon with the real, pinned Claude Code CLI (installed by
// scripts/setup), its model calls going to a scripted Messages API server on loopback.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/peers.hpp"

namespace velmor::test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b21";
// Put at the front of the daemon's PATH below, so that the daemon finds the pinned CLI before any
// other.
const stdfs::path kClaudeBin = test::peer_path("claude-code/node_modules/.bin");

// The scripted model on loopback, following `rules` (see fake_messages_api.py).
class ScriptedModel {
 public:
  // argv runs while server_ is being initialised and reads log_, so log_ has to be initialised
  // before it.
  ScriptedModel(const TempDir& temp, const json& rules)
      : log_(temp / "model-requests.jsonl"),
        server_(argv(temp, rules), base_env(), temp / "model-server.err") {}
  std::string url() const { return server_.url(); }
  // Reads the log afresh at each call, one JSON request per line, in the order written. A log that
  // does not exist yet gives an empty list.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

 private:
  // Writes the rules to disk before returning the command line, so the scenario file is in place
  // when the server process starts.
  std::vector<std::string> argv(const TempDir& temp, const json& rules) {
    const auto scenario = temp / "model-scenario.json";
    write_file(scenario, rules.dump());
    return {"/usr/bin/python3", VELMOR_SOURCE_DIR "/tests/support/fake_messages_api.py",
            "--scenario", scenario, "--log", log_};
  }
  // Must stay declared above server_: members are initialised in declaration order, whatever the
  // initialiser list says.
  std::string log_;
  ListeningServer server_;
};

// Turns a pi claim into a claude one: the engine changes and both resolved model fields are
// removed. The body matters beyond its text, since phrases in it such as "please fail" are what
// the scripted model's rules are keyed on.
json claude_claim(const std::string& run, const std::string& conversation, const std::string& body) {
  auto claim = pi_claim(run, kBinding, conversation);
  claim["engine_protocol"] = "claude";
  claim.erase("resolved_model_id");
  claim.erase("resolved_model");
  claim["input"]["messages"][0]["body"] = body;
  return claim;
}

// The stream requests of the Runs are recorded together, so they are sorted out by run_id. Frames
// without one are left out.
std::vector<json> frames_of(const FakePlatform& platform, const std::string& run) {
  std::vector<json> out;
  for (const auto& r : platform.requests("WS /runtime/v1/stream")) {
    if (r["json"].value("run_id", "") == run) out.push_back(r["json"]);
  }
  return out;
}

// Four Runs share one daemon and take its single slot in turn: plain text, a structured result, a
// tool call and a model error. Assertions wait until the last has reported and the daemon has
// stopped, so they read finished records and a complete log.
TEST(ClaudeRuns, RealCliRunsWholeRunsThroughTheDaemon) {
  ASSERT_TRUE(stdfs::exists(kClaudeBin / "claude")) << "scripts/setup installs Claude Code";
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto work = daemon.bind_workspace(kBinding);

  const std::string operation_id = kOperationId;
  // Used both in the model's scripted tool call and in the expected platform request, which shows
  // that the operation arrives unchanged.
  const json operation = reopen_operation();
  const json ticket = {{"kind", "structured_result"},
                       {"body", ""},
                       {"name", "ticket"},
                       {"payload", {{"title", "Broken build"}}},
                       {"artifacts", json::array()}};
  // The last rule has no "when" and serves prompts that match none of the others, such as the "hi"
  // of the text Run.
  ScriptedModel model(daemon.temp,
                      {{{"when", "please file a ticket"}, {"answer", ticket}},
                       {{"when", "please fail"},
                        {"error", {{"status", 400}, {"type", "invalid_request_error"}}}},
                       {{"when", "please reopen the task"},
                        {"tool", {{"name", "mcp__velmor_platform__velmor_task_operation"},
                                  {"input", {{"operation_id", operation_id}, {"operation", operation}}}}},
                        {"answer", "Reopened it."}},
                       {{"answer", "Hello from the scripted model, in several pieces."}}});

  // The test's own home allows the platform tools; the daemon's flags stay as they are.
  const stdfs::path home = daemon.temp / "home";
  // The daemon is started with HOME set to this directory, so the CLI reads these settings and not
  // those of whoever runs the test.
  stdfs::create_directories(home / ".claude");
  write_file(home / ".claude/settings.json",
             json({{"permissions", {{"allow", {"mcp__velmor_platform"}}}}}).dump());

  const auto text_run = run_id(501);
  const auto ticket_run = run_id(502);
  const auto tool_run = run_id(503);
  const auto error_run = run_id(504);
  auto ticket_claim = claude_claim(ticket_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a62",
                                   "please file a ticket");
  // Set on this claim alone. The other Runs have no structured result enabled and must end in text
  // or failure.
  ticket_claim["enabled_structured_results"] = {{{"name", "ticket"},
                                                 {"description", "A ticket to file"},
                                                 {"schema", {{"type", "object"}}},
                                                 {"max_payload_bytes", 4096}}};
  auto tool_claim = claude_claim(tool_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a63",
                                 "please reopen the task");
  // The tool Run needs both halves: the claim that allows task operations and a platform route
  // that accepts them, set up before the daemon can claim anything.
  tool_claim["task_operations_allowed"] = true;
  accept_task_operations(platform, tool_run);

  // The base URL sends the CLI's model calls to the scripted server, so a placeholder key is
  // enough. That key is searched for in the log at the end.
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"},
                        {{"PATH", kClaudeBin.string() + ":/usr/bin:/bin"},
                         {"HOME", home.string()},
                         {"ANTHROPIC_BASE_URL", model.url()},
                         {"ANTHROPIC_API_KEY", "dummy-key"},
                         {"DISABLE_AUTOUPDATER", "1"},
                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});

  // Discovery found both features and the catalogue was reported again with the engine.
  ASSERT_TRUE(eventually([&] { return platform.requests("PUT /runtime/v1/catalog").size() >= 2; }));
  // Index 1 is the second report, the one that follows engine discovery, which is why the wait
  // above asks for two.
  const auto catalog = platform.requests("PUT /runtime/v1/catalog")[1]["json"]["catalog"];
  ASSERT_TRUE(catalog.is_array() && !catalog.empty());
  const auto& entry = catalog.back();
  EXPECT_EQ(entry["engine_protocol"], "claude");
  EXPECT_EQ(entry["structured_results"], json({{"max_enabled", 8}}));
  EXPECT_EQ(entry["live_text"], json({{"structured_results", true}}));

  auto text_claim = claude_claim(text_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61", "hi");
  // Tracing is limited to engine spans, which keeps the expected trace down to three events: span
  // started, span finished, trace closed.
  text_claim["trace"] = {{"level", "structured"}, {"span_kinds", {"engine"}}};
  // The error Run is queued last. With one Run at a time, its candidate appearing means that the
  // three before it have had their turn, so a single wait covers the four.
  platform.queue_claims(json::array({{{"run", text_claim}},
                                     {{"run", ticket_claim}},
                                     {{"run", tool_claim}},
                                     {{"run", claude_claim(error_run, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a64",
                                                           "please fail")}}}));
  ASSERT_TRUE(eventually([&] { return !candidates(platform, error_run).empty(); }));
  const auto& result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;

  // The text of the reply came from the structured output; its body streamed as live text.
  EXPECT_EQ(candidates(platform, text_run),
            std::vector<json>{json({{"kind", "text"},
                                    {"body", "Hello from the scripted model, in several pieces."}})})
      << result.err;
  std::string live;
  // Joins the deltas before comparing, so the test does not depend on how the reply was cut into
  // pieces.
  for (const auto& frame : frames_of(platform, text_run)) live += frame.value("delta", "");
  EXPECT_EQ(live, "Hello from the scripted model, in several pieces.");
  // One engine span around the Claude run, then the closed trace.
  const auto events = trace_events(platform, text_run);
  ASSERT_EQ(events.size(), 3u) << json(events);
  EXPECT_EQ(events[0]["kind"], "span.started");
  EXPECT_EQ(events[0]["name"], "Claude Code");
  EXPECT_EQ(events[1]["kind"], "span.finished");
  EXPECT_EQ(events[1]["status"], "ok");
  EXPECT_EQ(events[2]["kind"], "trace.closed");

  const auto structured = candidates(platform, ticket_run);
  ASSERT_EQ(structured.size(), 1u) << result.err;
  EXPECT_EQ(structured[0]["kind"], "structured_result") << structured[0];
  EXPECT_EQ(structured[0]["name"], "ticket");
  EXPECT_EQ(structured[0]["payload"], json({{"title", "Broken build"}}));
  EXPECT_TRUE(frames_of(platform, ticket_run).empty()) << "a structured result shows no live text";

  // The model's tool call reached the platform through the Run's MCP server.
  EXPECT_EQ(candidates(platform, tool_run),
            std::vector<json>{json({{"kind", "text"}, {"body", "Reopened it."}})})
      << result.err;
  const auto operations = platform.requests("POST /runtime/v1/runs/" + tool_run + "/task-operations");
  // Exactly one request, so the tool call was neither lost nor sent twice. The host_id expected
  // below is not in the model's input; it is added on the way.
  ASSERT_EQ(operations.size(), 1u);
  EXPECT_EQ(operations[0]["json"],
            json({{"host_id", kHost}, {"operation_id", operation_id}, {"operation", operation}}));

  // The CLI ends with status 1 after its error result; the Run keeps the result's diagnosis.
  EXPECT_EQ(candidates(platform, error_run),
            std::vector<json>{json({{"kind", "failed"}, {"reason", "engine_failed"}})});
  // The platform is told no more than engine_failed; the more precise cause is found in the
  // daemon's log.
  EXPECT_NE(result.err.find("\"diagnostic_summary\":\"claude.terminal_error\""), std::string::npos)
      << result.err;

  // Nothing of the Runs is left, and nothing secret was logged.
  const auto scratch = daemon.scratch_parent();
  // The parent directory may be gone or may remain empty; what must not remain is a Run's scratch
  // directory inside it.
  EXPECT_TRUE(!stdfs::exists(scratch) || stdfs::is_empty(scratch));
  EXPECT_EQ(result.err.find("dummy-key"), std::string::npos);
  EXPECT_NE(result.err.find("\"event\":\"claude_cli_adapter_available\""), std::string::npos);
  EXPECT_NE(result.err.find("\"event\":\"codex_cli_adapter_unavailable\""), std::string::npos);
  (void)work;
}

}  // namespace
}  // namespace velmor::test
