// The Codex thread's configuration and the reading of Codex's final answer.

#include "engines/codex_thread.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engines/child_process.hpp"
#include "engines/structured_result.hpp"
#include "support/claimed_runs.hpp"
#include "support/deep_json.hpp"
#include "support/process.hpp"

namespace velmor::engines::codex {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using protocol::RunFailureReason;

// The two entries differ on purpose. "verdict" has a schema, a 64-byte payload limit and accepts a
// reply, while "plain" has a null schema, a 4096-byte limit and takes no reply. The schema test
// and the CodexAnswer fixture both use this list, so changing a limit here changes what they
// expect.
std::vector<EnabledStructuredResult> results() {
  return {{"verdict", "The verdict", json{{"type", "object"}}, 64, true},
          {"plain", "No reply", json(nullptr), 4096, false}};
}

TEST(CodexAnswerContract, SchemaAndInstructions) {
  // Pins the length of the fixed text, so an edit that adds or drops a character fails here until
  // the number is updated. An edit that keeps the length passes.
  EXPECT_EQ(TERMINAL_RESULT_INSTRUCTIONS.size(), 716u);
  // With no results enabled, the empty string is the only name allowed, and payload_json may hold
  // two characters, just enough for "{}".
  const auto none = structured_result_output_schema({});
  EXPECT_EQ(none["properties"]["name"]["enum"], json::array({""}));
  EXPECT_EQ(none["properties"]["payload_json"], (json{{"type", "string"}, {"maxLength", 2}}));
  EXPECT_EQ(none["required"], json::parse(R"(["kind","body","name","payload_json","artifacts"])"));
  EXPECT_EQ(none["properties"]["artifacts"], engines::artifact_declarations_schema());
  EXPECT_EQ(none["additionalProperties"], false);
  const auto two = structured_result_output_schema(results());
  EXPECT_EQ(two["properties"]["name"]["enum"], json::parse(R"(["","verdict","plain"])"));
  // Both results share the one payload_json field, so its cap is the larger of 64 and 4096. The
  // schema alone therefore does not hold a "verdict" payload to its own 64 bytes.
  EXPECT_EQ(two["properties"]["payload_json"]["maxLength"], 4096);

  // The three parts are joined with no separator: the caller's text, the fixed text, then the
  // enabled results as a JSON array, which is "[]" when there are none.
  EXPECT_EQ(terminal_result_instructions("Be brief.", {}),
            "Be brief." + std::string(TERMINAL_RESULT_INSTRUCTIONS) + "[]");
  // This compares text, so member order counts. A plain nlohmann::json object sorts its keys and
  // would put "accepts_reply" first, not "name".
  EXPECT_EQ(terminal_result_instructions("", {results()[0]}),
            std::string(TERMINAL_RESULT_INSTRUCTIONS) +
                R"([{"name":"verdict","description":"The verdict","schema":{"type":"object"},"max_payload_bytes":64,"accepts_reply":true}])");
  // The byte 0xff cannot occur in UTF-8, so this name cannot be written as JSON text. The call has
  // to report that as an empty or failed result instead of throwing.
  EXPECT_FALSE(terminal_result_instructions("", {{"bad\xff", "", json::object(), 1, false}}));

  // The whole object is compared, so an absent model must leave the "model" key out altogether; a
  // null value would fail.
  EXPECT_EQ(thread_params("/w", "dev", std::nullopt, json::object()),
            json::parse(R"({"approvalPolicy":"on-request","approvalsReviewer":"auto_review",
                "config":{},"cwd":"/w","developerInstructions":"dev","sandbox":"workspace-write"})"));
  EXPECT_EQ(thread_params("/w", "dev", "gpt-x", json::object())["model"], "gpt-x");
}

// configure() yields two things to check: the settings it returns and the environment it leaves in
// builder_, which variable() reads. Call configure() first, because variable() reflects the latest
// call only.
class CodexConfiguration : public ::testing::Test {
 protected:
  // The configuration and the environment that the builder ends with.
  support::Result<json> configure(json servers, std::vector<std::string> optional = {},
                                  std::vector<std::string> plugins = {}) {
    runs::CapabilityProjection projection;
    projection.mcp_servers = std::move(servers);
    // A server listed here gets no "required" setting. With empty servers "a" and "b" and "b"
    // optional, the result holds only "mcp_servers.a.required".
    projection.optional_mcp_servers = std::move(optional);
    projection.plugin_directories = std::move(plugins);
    // SHARED stands for a variable the app-server already has. A server may repeat it with the
    // value "same", but any other value is a conflict.
    const std::vector<EnvVar> adapter = {{"PATH", "/bin"}, {"SHARED", "same"}};
    // The builder is replaced on each call, so variables added for one projection cannot cause a
    // conflict in the next, which matters when a test calls configure() in a loop.
    builder_ = child_command("/bin/true", ChildEnvironment::Explicit{adapter});
    return configure_capabilities(builder_, projection);
  }
  std::optional<std::string> variable(const std::string& name) const {
    return support::process::find_variable(builder_.environment(), name);
  }
  support::process::Command builder_{"/bin/true"};
};

TEST_F(CodexConfiguration, ServersBecomeDottedSettings) {
  // The input covers several rules at once: the headers are written out of alphabetical order,
  // SHARED repeats the app-server's value, "other" is an unknown member, and only "local-1" is
  // optional.
  const auto config = configure(
      json::parse(R"({
        "velmor_platform": {"url": "http://127.0.0.1:9/mcp",
                            "headers": {"X-Later": "second-secret", "Authorization": "Bearer tok"}},
        "local-1": {"command": "node", "args": ["a.js", "--x"], "cwd": "/srv",
                    "env": {"TOKEN": "env-secret", "SHARED": "same"}, "other": 1}
      })"),
      {"local-1"});
  ASSERT_TRUE(config);
  // Parsed JSON objects iterate in key order, so Authorization gets suffix 0 and X-Later gets 1
  // although X-Later was written first. The unknown member "other" is dropped without an error,
  // and env_vars lists names only.
  EXPECT_EQ(*config, json::parse(R"({
    "mcp_servers.local-1.command": "node",
    "mcp_servers.local-1.args": ["a.js", "--x"],
    "mcp_servers.local-1.cwd": "/srv",
    "mcp_servers.local-1.env_vars": ["SHARED", "TOKEN"],
    "mcp_servers.velmor_platform.required": true,
    "mcp_servers.velmor_platform.url": "http://127.0.0.1:9/mcp",
    "mcp_servers.velmor_platform.env_http_headers":
      {"Authorization": "VELMOR_MCP_velmor_platform_0", "X-Later": "VELMOR_MCP_velmor_platform_1"}
  })"));
  // The values travel only in the app-server's environment, header variables included (they
  // start with our prefix, which the child filter would otherwise drop).
  EXPECT_EQ(variable("VELMOR_MCP_velmor_platform_0"), "Bearer tok");
  EXPECT_EQ(variable("VELMOR_MCP_velmor_platform_1"), "second-secret");
  EXPECT_EQ(variable("TOKEN"), "env-secret");
  for (const char* secret : {"Bearer tok", "second-secret", "env-secret"}) {
    EXPECT_EQ(config->dump().find(secret), std::string::npos) << secret;
  }
}

TEST_F(CodexConfiguration, RefusedProjectionsNameTheServerAndMemberButNoValue) {
  // Nested braces of string-first pairs build JSON objects, while {"a", 1} becomes an array
  // because its elements are not pairs. Strings with an embedded NUL need an explicit length, such
  // as 8 for "secret\0y", or they would end at the NUL.
  const struct {
    json servers;
    std::string error;
  } refused[] = {
      {{{"has blank", {{"url", "http://x"}}}},
       "MCP server name \"has blank\" is not one Codex accepts"},
      {{{"caf\xc3\xa9", {{"url", "http://x"}}}},
       "MCP server name \"caf\xc3\xa9\" is not one Codex accepts"},
      {{{"", {{"url", "http://x"}}}}, "MCP server name \"\" is not one Codex accepts"},
      {{{"s", "not an object"}}, "MCP server \"s\": not an object"},
      {{{"s", {{"args", {"a", 1}}}}}, "MCP server \"s\": member \"args\" is not an array of text"},
      {{{"s", {{"command", 7}}}}, "MCP server \"s\": member \"command\" is not text"},
      {{{"s", {{"env", {{"SHARED", "different"}}}}}},
       "MCP server \"s\": environment variable \"SHARED\" differs from the app-server's own"},
      {{{"s", {{"env", {{"A=B", "x"}}}}}},
       "MCP server \"s\": environment variable name \"A=B\" is not valid"},
      {{{"s", {{"env", {{"A", std::string("secret\0y", 8)}}}}}},
       "MCP server \"s\": environment variable \"A\" contains a NUL byte"},
      {{{"s", {{"env", {{"A", 1}}}}}}, "MCP server \"s\": environment variable \"A\" is not text"},
      {{{"s", {{"env", "A=secret"}}}}, "MCP server \"s\": member \"env\" is not an object"},
      {{{"s", {{"headers", {{"H", 1}}}}}}, "MCP server \"s\": header \"H\" is not text"},
      {{{"s", {{"headers", {{"H", std::string("secret\0", 7)}}}}}},
       "MCP server \"s\": header \"H\" contains a NUL byte"},
      {json::array(), "MCP servers are not an object"},
  };
  for (const auto& c : refused) {
    const auto config = configure(c.servers);
    ASSERT_FALSE(config) << c.servers.dump();
    EXPECT_EQ(config.error().full(), c.error);
    // Several rows carry "secret" inside the rejected value, so a message that quoted the value
    // would be caught here.
    EXPECT_EQ(config.error().full().find("secret"), std::string::npos);
  }
  EXPECT_EQ(configure(json::object()), json::object());
  // Plugins need the Codex home their receipts name.
  const auto plugin = configure(json::object(), {}, {"/some/marketplace"});
  // configure() sets only servers, optional names and plugin directories, so the projection has no
  // Codex home and one plugin directory is enough to be refused.
  ASSERT_FALSE(plugin);
  EXPECT_EQ(plugin.error().full(), "Codex home unavailable");
  // Optional servers are not required; the rest are.
  EXPECT_EQ(*configure({{"a", json::object()}, {"b", json::object()}}, {"b"}),
            (json{{"mcp_servers.a.required", true}}));
}

// Runs the answer reader against a real artifact store and work directory under one temporary
// directory. Tests may change run_ before calling read(), which takes the enabled results from it
// each time.
class CodexAnswer : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *runs::ArtifactStore::open(stdfs::path(dir_.path()) / "store");
    stdfs::create_directories(work_);
    run_.enabled_structured_results = results();
  }
  WorkerOutcome read(std::string_view text) {
    return terminal_result_with_artifacts(text, run_.enabled_structured_results, run_, work_,
                                          output_, *store_);
  }

  // Must stay the first member: work_ and output_ are initialised from its path, and members are
  // destroyed in reverse order, so the directory object outlives the store pointer.
  test::TempDir dir_;
  stdfs::path work_ = stdfs::path(dir_.path()) / "work";
  stdfs::path output_ = stdfs::path(dir_.path()) / "artifact-output";
  std::shared_ptr<runs::ArtifactStore> store_;
  protocol::ClaimedRun run_ = test::pi_claimed_run(support::Uuid::v4(), support::Uuid::v4(),
                                                   support::Uuid::v4());
};

TEST_F(CodexAnswer, EnvelopesBecomeOutcomes) {
  const auto done = read(R"({"kind":"text","body":"Done","name":"","payload_json":"{}","artifacts":[]})");
  ASSERT_TRUE(std::holds_alternative<worker_outcome::Completed>(done));
  EXPECT_EQ(std::get<worker_outcome::Completed>(done).text, "Done");
  EXPECT_TRUE(std::get<worker_outcome::Completed>(done).artifacts.empty());

  // payload_json is a string that itself contains JSON, hence the escaped quotes. Here it decodes
  // to {"v":1}, 7 bytes against the limit of 64.
  const auto verdict = read(
      R"({"kind":"structured_result","body":"ok","name":"verdict","payload_json":"{\"v\":1}","artifacts":[]})");
  ASSERT_TRUE(std::holds_alternative<worker_outcome::StructuredResult>(verdict));
  const auto& result = std::get<worker_outcome::StructuredResult>(verdict);
  EXPECT_EQ(result.name, "verdict");
  EXPECT_EQ(result.payload, (json{{"v", 1}}));
  EXPECT_EQ(result.body, "ok");

  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before read() looks for it. The answer names it relative to work_.
  std::ofstream(work_ / "report.txt") << "report";
  const auto with_file = read(
      R"({"kind":"text","body":"Here","name":"","payload_json":"{}","artifacts":[{"name":"r.txt","path":"report.txt"}]})");
  ASSERT_TRUE(std::holds_alternative<worker_outcome::Completed>(with_file));
  EXPECT_EQ(std::get<worker_outcome::Completed>(with_file).artifacts.size(), 1u);
  const auto missing_file = read(
      R"({"kind":"text","body":"Here","name":"","payload_json":"{}","artifacts":[{"name":"m.txt","path":"missing.txt"}]})");
  ASSERT_TRUE(std::holds_alternative<worker_outcome::Completed>(missing_file));
  // A declared file that does not exist does not fail the run: the answer still completes, and the
  // problem is carried in snapshot_error.
  EXPECT_TRUE(std::get<worker_outcome::Completed>(missing_file).snapshot_error);

  // In order: empty text, prose, a payload that is an object instead of a string, a payload string
  // that is not valid JSON, a missing payload_json, a name that is not enabled, and a text answer
  // with an empty body. An empty body is refused for "text" only; the deep-payload test below has
  // structured results accepted with one.
  const char* invalid[] = {
      "",
      "Plain prose.",
      R"({"kind":"text","body":"Done","name":"","payload_json":{},"artifacts":[]})",
      R"({"kind":"text","body":"Done","name":"","payload_json":"{","artifacts":[]})",
      R"({"kind":"text","body":"Done","name":"","artifacts":[]})",
      R"({"kind":"structured_result","body":"","name":"unknown","payload_json":"{}","artifacts":[]})",
      R"({"kind":"text","body":"","name":"","payload_json":"{}","artifacts":[]})",
  };
  for (const char* text : invalid) {
    const auto outcome = read(text);
    ASSERT_TRUE(std::holds_alternative<worker_outcome::Failed>(outcome)) << text;
    const auto& failed = std::get<worker_outcome::Failed>(outcome);
    EXPECT_EQ(failed.reason, RunFailureReason::engine_failed);
    EXPECT_EQ(failed.message, "codex.structured_result_invalid");
  }
}

// The payload lands two levels down in the Run's terminal record, and the answer's own text is
// read under the strict reader's bound: 125 levels of payload are the most an answer can hold.
TEST_F(CodexAnswer, DeepAnswersAreInvalid) {
  // The 4 MiB limit leaves about 20 bytes per level even at 200,000 levels, so that depth and not
  // size decides the outcome.
  run_.enabled_structured_results = {{"deep", "Deep", json::object(), 4'194'304, false}};
  // The payload is dumped as a JSON string, so its braces add no nesting to the envelope. The
  // artifacts text is inserted raw and does nest inside it.
  const auto structured = [](const std::string& payload_json, const std::string& artifacts = "[]") {
    return R"({"kind":"structured_result","body":"","name":"deep","payload_json":)" +
           json(payload_json).dump() + R"(,"artifacts":)" + artifacts + "}";
  };
  // 125 and 126 sit on either side of the bound. The very large depths must also end in an
  // ordinary failure, where a reader recursing once per level could exhaust the stack.
  const struct {
    std::size_t depth;
    bool accepted;
  } cases[] = {{120, true}, {125, true}, {126, false}, {10'000, false}, {200'000, false}};
  for (const auto& c : cases) {
    const auto payload = test::deep_object_text(c.depth);
    const auto outcome = read(structured(payload));
    if (c.accepted) {
      ASSERT_TRUE(std::holds_alternative<worker_outcome::StructuredResult>(outcome)) << c.depth;
      // Comparing the dumped text with the input shows that no level was lost or cut off.
      EXPECT_EQ(std::get<worker_outcome::StructuredResult>(outcome).payload.dump(), payload);
    } else {
      ASSERT_TRUE(std::holds_alternative<worker_outcome::Failed>(outcome)) << c.depth;
      EXPECT_EQ(std::get<worker_outcome::Failed>(outcome).message,
                "codex.structured_result_invalid");
    }
  }
  // The envelope around the payload is bounded too.
  const auto deep_artifacts = std::string(200'000, '[') + std::string(200'000, ']');
  // The name is enabled and the payload is a plain "{}", so only the 200,000 nested arrays in
  // "artifacts" can cause the refusal.
  const auto outcome = read(structured("{}", deep_artifacts));
  ASSERT_TRUE(std::holds_alternative<worker_outcome::Failed>(outcome));
  EXPECT_EQ(std::get<worker_outcome::Failed>(outcome).message, "codex.structured_result_invalid");
}

}  // namespace
}  // namespace velmor::engines::codex
