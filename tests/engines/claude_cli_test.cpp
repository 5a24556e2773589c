/*
 * Exercises the parts of the Claude adapter that need no full Run: its catalog entry and models,
 * its structured-result instructions, what it prepares in a scratch directory, and how it
 * discovers the executable. The first tests compare plain values. The capability tests build a
 * small tree in a temporary directory, pass a projection to prepare_run_capabilities and inspect
 * what it left in the scratch directory. The discovery tests write a shell script named `claude`
 * under a temporary HOME and let a bash login shell find it, so they depend on the environment
 * that discover() sets for the call.
 */
#include "engines/claude_cli.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "support/daemon_stop.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// The chmod comes after the write because a mode given at creation would be cut down by the umask;
// this way the file gets exactly the requested bits.
void put(const stdfs::path& path, const std::string& content, mode_t mode = 0644) {
  stdfs::create_directories(path.parent_path());
  test::write_file(path, content);
  ::chmod(path.c_str(), mode);
}

// lstat reports a link itself rather than its target. The mask drops the file type: a regular file
// with st_mode 0100640 gives 0640.
mode_t mode_of(const stdfs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ClaudeCatalogEntry, FeaturesDecideTheOptionalMembers) {
  const json base = {
      {"engine_protocol", "claude"},
      {"display_name", "Claude Code"},
      {"default", false},
      {"agent_capabilities", {{"skills", true}, {"mcp_tools", true}, {"plugins", true}}},
      {"trace", {{"level", "structured"}, {"span_kinds", {"engine"}}, {"detail_kinds", json::array()}}}};
  struct Case {
    bool schema;
    bool partial;
    json extra;
  };
  // All four flag combinations. live_text.structured_results follows the schema flag, so it is
  // false with partial messages alone and true with both.
  const Case cases[] = {
      {false, false, json::object()},
      {true, false, {{"structured_results", {{"max_enabled", 8}}}, {"artifact_outputs", true}}},
      {false, true, {{"live_text", {{"structured_results", false}}}}},
      {true, true,
       {{"structured_results", {{"max_enabled", 8}}},
        {"artifact_outputs", true},
        {"live_text", {{"structured_results", true}}}}},
  };
  for (const auto& c : cases) {
    ClaudeCliAdapter adapter;
    adapter.supports_json_schema = c.schema;
    adapter.supports_partial_messages = c.partial;
    json expected = base;
    // update() merges by top-level key. None of the extra keys occurs in base, so each case only
    // adds members.
    expected.update(c.extra);
    EXPECT_EQ(adapter.catalog_entry(), expected) << c.schema << c.partial;
  }
}

TEST(ClaudeModels, FixedListInOrder) {
  EXPECT_EQ(json(ClaudeCliAdapter::discover_models()),
            json::parse(R"([{"id":"sonnet","label":"Sonnet 5"},{"id":"fable","label":"Fable 5"},)"
                        R"({"id":"opus","label":"Opus 5"},{"id":"haiku","label":"Haiku 4.5"}])"));
}

TEST(ClaudeStructuredResultInstructions, ClaudeTextThenTheEnvelope) {
  // The length pins the text: an edit to the instructions has to change this number too.
  EXPECT_EQ(CLAUDE_STRUCTURED_RESULT_TEXT.size(), 453u);
  const std::vector<EnabledStructuredResult> results = {{"t", "T", json::object(), 10, false}};
  EXPECT_EQ(structured_result_instructions(results),
            std::string(CLAUDE_STRUCTURED_RESULT_TEXT) + "\n\n" +
                *structured_result_envelope_instructions(results));
  // The byte 0xff never occurs in UTF-8, so the envelope cannot be written, and the result is
  // nullopt rather than the Claude text alone.
  const std::vector<EnabledStructuredResult> broken = {{"t", "\xff", json::object(), 10, false}};
  EXPECT_EQ(structured_result_instructions(broken), std::nullopt);
}

class ClaudeCapabilitiesTest : public ::testing::Test {
 protected:
  // Each call within one test uses the same scratch directory, so a test can also see how a second
  // preparation meets the files of the first.
  support::Result<ClaudeRunCapabilities> prepare(const runs::CapabilityProjection* projection) {
    return prepare_run_capabilities(scratch_, projection);
  }
  test::TempDir temp_;
  stdfs::path scratch_ = temp_ / "scratch";
  void SetUp() override { stdfs::create_directories(scratch_); }
};

TEST_F(ClaudeCapabilitiesTest, NoProjectionWritesNothing) {
  auto prepared = prepare(nullptr);
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->skills_root);
  EXPECT_FALSE(prepared->mcp_config_path);
  EXPECT_TRUE(stdfs::is_empty(scratch_));
}

TEST_F(ClaudeCapabilitiesTest, SkillViewCopiesDirectoriesAndFilesButNoLinks) {
  const stdfs::path view = temp_ / "view";
  put(view / "notes/SKILL.md", "skill", 0640);
  put(view / "notes/scripts/run.sh", "#!/bin/sh\n", 0755);
  put(temp_ / "secret", "outside");
  stdfs::create_symlink(temp_ / "secret", view / "notes/link");
  // This link leads to a directory that holds the view itself, so a copy that followed it would
  // take in the outside file and descend into the view again.
  stdfs::create_directory_symlink(temp_.path(), view / "escape");
  runs::CapabilityProjection projection;
  projection.skill_view = view;
  auto prepared = prepare(&projection);
  ASSERT_TRUE(prepared) << prepared.error().full();
  EXPECT_EQ(prepared->skills_root, scratch_ / "claude-skills");
  const auto skills = scratch_ / "claude-skills/.claude/skills";
  EXPECT_EQ(test::read_file(skills / "notes/SKILL.md"), "skill");
  // 0640 and 0755 both differ from the 0644 that put() uses by default, which shows that the
  // source's mode is carried over.
  EXPECT_EQ(mode_of(skills / "notes/SKILL.md"), 0640u);
  EXPECT_EQ(mode_of(skills / "notes/scripts/run.sh"), 0755u);
  // symlink_status looks at the entry itself; a plain exists() would follow a copied link and
  // report a dangling one as absent.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(skills / "notes/link")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(skills / "escape")));
  EXPECT_FALSE(prepared->mcp_config_path) << "no MCP server, no file";
}

// Once the daemon's stop is asked, the copy of the skill view ends before its next file.
TEST_F(ClaudeCapabilitiesTest, TheDaemonsStopEndsTheSkillViewCopy) {
  // The stop is state of the whole process. It is cleared before the test, and again by a
  // destructor, which also runs when an ASSERT leaves the function early.
  support::reset_daemon_stop_for_testing();
  struct ForgetTheStop {
    ~ForgetTheStop() { support::reset_daemon_stop_for_testing(); }
  } forget;
  const stdfs::path view = temp_ / "view";
  put(view / "notes/SKILL.md", "skill");
  put(view / "tidy/SKILL.md", "skill");
  runs::CapabilityProjection projection;
  projection.skill_view = view;
  support::request_daemon_stop();
  auto prepared = prepare(&projection);
  ASSERT_FALSE(prepared);
  EXPECT_TRUE(support::is_daemon_stop(prepared.error())) << prepared.error().full();
  // is_empty throws for a missing directory, so this also shows that the target had been made
  // before the copy ended.
  EXPECT_TRUE(stdfs::is_empty(scratch_ / "claude-skills/.claude/skills"));
}

TEST_F(ClaudeCapabilitiesTest, McpConfigurationIsRewrittenForClaudeAndPrivate) {
  runs::CapabilityProjection projection;
  // The remote server's type "sse" becomes "http". The command server loses its cwd and gains the
  // type "stdio". URL, headers, command and arguments pass unchanged.
  projection.mcp_servers = {
      {"velmor_platform",
       {{"url", "http://127.0.0.1:5/mcp"}, {"type", "sse"}, {"headers", {{"Authorization", "Bearer t"}}}}},
      {"local", {{"command", "node"}, {"args", {"a.js"}}, {"cwd", "/somewhere"}}}};
  auto prepared = prepare(&projection);
  ASSERT_TRUE(prepared) << prepared.error().full();
  ASSERT_EQ(prepared->mcp_config_path, scratch_ / "claude-mcp.json");
  const auto text = test::read_file(scratch_ / "claude-mcp.json");
  EXPECT_EQ(json::parse(text),
            json::parse(R"({"mcpServers":{
              "velmor_platform":{"url":"http://127.0.0.1:5/mcp","type":"http","headers":{"Authorization":"Bearer t"}},
              "local":{"command":"node","args":["a.js"],"type":"stdio"}}})"));
  EXPECT_EQ(text, json::parse(text).dump()) << "compact, without a trailing line feed";
  EXPECT_EQ(mode_of(scratch_ / "claude-mcp.json"), 0600u);
  // Created exclusively: a second preparation in the same scratch refuses to overwrite it.
  EXPECT_FALSE(prepare(&projection));
}

TEST_F(ClaudeCapabilitiesTest, Errors) {
  put(temp_ / "a/.claude-plugin/plugin.json", R"({"name":"same"})");
  put(temp_ / "b/.claude-plugin/plugin.json", R"({"name":"same"})");
  put(temp_ / "n/.claude-plugin/plugin.json", R"({"name":5})");
  put(temp_ / "j/.claude-plugin/plugin.json", R"({"name":)");
  stdfs::create_directories(temp_ / "empty");
  struct Case {
    const char* what;
    std::vector<std::string> plugins;
    json servers;
    std::string error;  // empty: succeeds
  };
  // The error is a fragment looked for in the full message. Plugins a and b conflict because both
  // manifests say "same", while a alone succeeds in the last case.
  const Case cases[] = {
      {"one name twice", {temp_ / "a", temp_ / "b"}, json::object(), "Plugin namespaces conflict"},
      {"a number as name", {temp_ / "n"}, json::object(), "Plugin name is missing"},
      {"no manifest", {temp_ / "empty"}, json::object(), "plugin.json"},
      {"not JSON", {temp_ / "j"}, json::object(), "JSON"},
      {"servers null", {}, nullptr, "MCP configuration is invalid"},
      {"servers an array", {}, json::array(), "MCP configuration is invalid"},
      // Named by server and member; the value itself may be a secret.
      {"a value that is not UTF-8",
       {},
       {{"local", {{"command", "x"}, {"env", {{"T", "secret\xff"}}}}}},
       "MCP configuration is invalid: MCP server \"local\": member \"env\" holds text that is not "
       "UTF-8"},
      {"no servers, no plugins", {temp_ / "a"}, json::object(), ""},
  };
  for (const auto& c : cases) {
    runs::CapabilityProjection projection;
    projection.plugin_directories = c.plugins;
    projection.mcp_servers = c.servers;
    auto prepared = prepare(&projection);
    if (c.error.empty()) {
      EXPECT_TRUE(prepared) << c.what;
      continue;
    }
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_NE(prepared.error().full().find(c.error), std::string::npos)
        << c.what << ": " << prepared.error().full();
    EXPECT_EQ(prepared.error().full().find("secret"), std::string::npos) << c.what;
  }
  // No case may leave a configuration: the failing ones stop before it, and the succeeding one has
  // no servers to write. The cases share one scratch directory, so one check covers them all.
  EXPECT_FALSE(stdfs::exists(scratch_ / "claude-mcp.json"));
}

// ---- discovery through the login shell ----

// A HOME whose bash login profile alone puts `claude` on PATH.
class ClaudeDiscoveryTest : public ::testing::Test {
 protected:
  ClaudeDiscoveryTest() {
    put(stdfs::path(home_) / ".bash_profile", "export PATH=\"$HOME/bin:$PATH\"\n");
  }
  // The script notes its own pid at each start and then runs the body for its first argument. The
  // bodies are pasted into a case statement, so they have to be valid shell command lists.
  void claude(const std::string& version_body, const std::string& help_body) {
    put(stdfs::path(home_) / "bin/claude",
        "#!/bin/sh\necho $$ >> \"$HOME/pids\"\ncase \"$1\" in\n--version) " + version_body +
            " ;;\n--help) " + help_body + " ;;\nesac\n",
        0755);
  }
  std::optional<ClaudeCliAdapter> discover() {
    // Declared before the runtime, so the environment is restored only after the runtime has gone.
    // PATH lacks the bin directory under HOME, and VELMOR_X is there to be filtered out.
    test::ScopedEnvironment scoped(
        {{"HOME", home_}, {"SHELL", "/bin/bash"}, {"PATH", "/usr/bin:/bin"}, {"VELMOR_X", "y"}});
    support::Runtime runtime(2);
    return runtime.block_on(ClaudeCliAdapter::discover());
  }
  // Without a pids file the loop does not run and the check passes, so it says something only
  // after a probe has started.
  void expect_no_probe_left() {
    std::ifstream pids(home_ + "/pids");
    for (pid_t pid; pids >> pid;) EXPECT_TRUE(test::process_ends(pid)) << pid;
  }
  test::TempDir temp_;
  std::string home_ = temp_ / "home";
};

TEST_F(ClaudeDiscoveryTest, FoundOnTheLoginProfilesPathWithItsFeatures) {
  // Each flag is printed on a different stream, so both have to be read for both features to be
  // found.
  claude("echo '2.1.346 (Claude Code)'",
         "echo 'Usage: claude --include-partial-messages'; echo '  --json-schema <schema>' >&2");
  auto adapter = discover();
  ASSERT_TRUE(adapter);
  EXPECT_EQ(adapter->executable, stdfs::canonical(home_ + "/bin/claude"));
  // Stays false when no PATH variable is found, so a missing one fails the test too.
  bool path_from_profile = false;
  for (const auto& var : adapter->environment) {
    EXPECT_NE(var.name.rfind("VELMOR_", 0), 0u) << var.name;
    if (var.name == "PATH") path_from_profile = var.value.rfind(home_ + "/bin:", 0) == 0;
  }
  EXPECT_TRUE(path_from_profile);
  EXPECT_TRUE(adapter->supports_json_schema) << "mentioned on standard error only";
  EXPECT_TRUE(adapter->supports_partial_messages);
}

TEST_F(ClaudeDiscoveryTest, VersionThatFailsMeansNoAdapter) {
  claude("exit 1", "echo --json-schema");
  EXPECT_FALSE(discover());
}

TEST_F(ClaudeDiscoveryTest, HelpThatFailsOrHangsLeavesBothFeaturesOff) {
  // The first help names both flags but exits with 2, so its text must not count. In the second,
  // exec keeps the script's pid, so the pid on record is that of the sleeping process.
  for (const char* help : {"echo '--json-schema --include-partial-messages'; exit 2", "exec sleep 1000"}) {
    claude("exit 0", help);
    auto adapter = discover();
    ASSERT_TRUE(adapter) << help;
    EXPECT_FALSE(adapter->supports_json_schema) << help;
    EXPECT_FALSE(adapter->supports_partial_messages) << help;
  }
  expect_no_probe_left();
}

TEST_F(ClaudeDiscoveryTest, NothingFound) { EXPECT_FALSE(discover()); }

}  // namespace
}  // namespace velmor::engines
