/*
 * Checks how a plugin's MCP connector becomes a runnable launch. Resolving a component yields a
 * command, arguments, environment and working directory, and one test starts such a launch to see
 * what the child really receives. Rewriting a native copy puts the same kind of launch into the
 * copy's MCP file, which is compared as exact text. The last test covers the size bound on reading
 * that file, using a hook that makes it grow midway. The environment variable and the hook are
 * process-wide, so the tests that set them also clear them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engines/child_process.hpp"
#include "plugin_fixtures.hpp"
#include "plugins/plugin_manifest.hpp"
#include "plugins/plugin_mcp.hpp"
#include "support/process.hpp"

namespace velmor::plugins::plugin_mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace test_fixtures;

// The fixed name matches the tavu entry in the copied fixture's MCP file, which is how the rewrite
// test pairs component and entry. Leaving out cwd is not the same as passing an empty one.
PluginComponent stdio(std::string command, std::vector<std::string> args = {},
                      TextMap env = {}, std::optional<std::string> cwd = std::nullopt) {
  PluginComponent component;
  component.kind = PluginComponentKind::mcp_connector;
  component.identity = "direct:0/demo/mcp/tavu";
  component.name = "tavu";
  component.command = std::move(command);
  component.args = std::move(args);
  component.literal_env = std::move(env);
  component.cwd = std::move(cwd);
  return component;
}

TEST(PluginMcp, ResolvesPlaceholdersCommandsAndDirectories) {
  const stdfs::path root = "/plugins/R";
  const stdfs::path data = "/data/D";
  // Both root spellings are replaced inside arguments, while the relative argument ./keep is not
  // joined to the root. The plugin also tries to set PLUGIN_ROOT itself.
  auto launch = resolve_stdio(
      stdio("node", {"${CLAUDE_PLUGIN_ROOT}/a.js", "${CODEX_PLUGIN_ROOT}", "./keep"},
            {{"X", "${PLUGIN_DATA}/x"}, {"PLUGIN_ROOT", "mine"}}),
      root, data, std::nullopt);
  ASSERT_TRUE(launch) << launch.error().full();
  EXPECT_EQ(launch->command, "node");
  EXPECT_EQ(launch->args, (std::vector<std::string>{"/plugins/R/a.js", "/plugins/R", "./keep"}));
  // Without a cwd of its own the launch starts in the plugin root.
  EXPECT_EQ(launch->cwd, root);
  // The whole map is compared, so the real root must replace the plugin's value "mine" and no
  // further variable may appear.
  EXPECT_EQ(launch->env, (std::map<std::string, std::string>{
                             {"PLUGIN_DATA", "/data/D"}, {"PLUGIN_ROOT", "/plugins/R"}, {"X", "/data/D/x"}}));

  // A command or cwd starting with ./ is joined to the root and loses that prefix.
  launch = resolve_stdio(stdio("./bin/server", {}, {}, "./work"), root, data, std::nullopt);
  EXPECT_EQ(launch->command, "/plugins/R/bin/server");
  EXPECT_EQ(launch->cwd, "/plugins/R/work");
  // An empty cwd is passed on as empty and does not fall back to the root.
  EXPECT_EQ(resolve_stdio(stdio("x", {}, {}, ""), root, data, std::nullopt)->cwd, "");

  // Still a connector by kind, but with no command there is nothing to start over stdio.
  PluginComponent remote = stdio("x");
  remote.command.reset();
  EXPECT_EQ(resolve_stdio(remote, root, data, std::nullopt).error().message(),
            "Plugin MCP command unavailable");

  // A uv connector needs uv before anything is created; a lookalike never does.
  test::TempDir dir;
  const stdfs::path made = stdfs::path(dir.path()) / "data";
  EXPECT_EQ(resolve_stdio(stdio("./bin/tavu-mcp"), root, made, std::nullopt).error().message(),
            "VELMOR internal uv runtime is unavailable");
  EXPECT_FALSE(stdfs::exists(made));
  // A uv connector is recognised by the exact command text before placeholders are replaced: other
  // letter case does not match, nor does a placeholder that would lead to the same file.
  EXPECT_TRUE(resolve_stdio(stdio("./BIN/tavu-mcp"), root, made, std::nullopt));
  EXPECT_TRUE(resolve_stdio(stdio("${PLUGIN_ROOT}/bin/tavu-mcp"), root, made, std::nullopt));
}

// The resolved launch of a uv connector starts the uv program given by VELMOR_UV_BINARY, which
// logs what it got.
TEST(PluginMcp, UvConnectorStartsTheInternalUvProgram) {
  test::TempDir dir;
  const stdfs::path uv = stdfs::path(dir.path()) / "uv";
  const stdfs::path log = stdfs::path(dir.path()) / "uv.log";
  // Everything goes into one log in a fixed order. The grep drops variables such as PATH and PWD
  // that are not under test, and the sort makes the rest comparable. The log path sits in single
  // quotes, so it must not contain one.
  put(uv, "#!/bin/sh\n{ printf 'argv:'; printf ' %s' \"$@\"; printf '\\ncwd: %s\\n' \"$PWD\";"
          " env | grep -E '^(PLUGIN_|UV_|MODE=)' | sort; } > '" + log.string() + "'\n");
  stdfs::permissions(uv, stdfs::perms::owner_all);
  const stdfs::path root = stdfs::path(dir.path()) / "plugin";
  const stdfs::path data = stdfs::path(dir.path()) / "data";
  // The directory exists so that starting in it would work; the expected log nevertheless shows
  // the root as cwd, because a uv connector does not keep its own.
  stdfs::create_directories(root / "sub");

  ::setenv("VELMOR_UV_BINARY", uv.c_str(), 1);
  // The variable is needed only during this lookup; afterwards the found command is passed along
  // explicitly.
  const auto found = engines::internal_uv_command();
  ::unsetenv("VELMOR_UV_BINARY");
  ASSERT_TRUE(found);
  auto launch = resolve_stdio(stdio("./bin/tavu-mcp", {"serve", "${PLUGIN_DATA}/db"},
                                    {{"MODE", "fast"}}, "./sub"),
                              root, data, found);
  ASSERT_TRUE(launch) << launch.error().full();
  // The test never made this directory, so resolving the uv connector must have.
  EXPECT_TRUE(stdfs::is_directory(data));

  std::vector<std::string> argv{launch->command};
  argv.insert(argv.end(), launch->args.begin(), launch->args.end());
  test::ProcessOptions options;
  options.env = std::map<std::string, std::string>(launch->env.begin(), launch->env.end());
  // The launch environment holds no PATH, and the script finds env, grep and sort through it.
  options.env["PATH"] = "/usr/bin:/bin";
  options.cwd = launch->cwd.string();
  const auto result = test::run_process(argv, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string r = root.string();
  const std::string d = data.string();
  // The command ./bin/tavu-mcp itself is gone: uv gets --directory with the root, then the
  // connector's arguments with the data placeholder filled in. MODE passes through, and the two
  // UV_ paths lie under the data directory.
  EXPECT_EQ(test::read_file(log.string()),
            "argv: --directory " + r + " serve " + d + "/db\ncwd: " + r + "\nMODE=fast\nPLUGIN_DATA=" +
                d + "\nPLUGIN_ROOT=" + r + "\nUV_CACHE_DIR=" + d + "/uv-cache\nUV_PROJECT_ENVIRONMENT=" +
                d + "/uv-environment\n");
}

TEST(PluginMcp, RewritesTheNativeCopyAgainstGoldenOutput) {
  test::TempDir dir;
  const stdfs::path copy = stdfs::path(dir.path()) / "copy";
  stdfs::copy(kFixtures / "native-copy", copy, stdfs::copy_options::recursive);
  const auto data_directory = [](std::string_view) { return stdfs::path("/data/tavu"); };

  // Without a uv connector nothing changes, byte for byte.
  const auto before = listing(copy);
  ASSERT_TRUE(rewrite_native_copy(copy, "/plugin", {stdio("node")}, data_directory, "/opt/uv"));
  EXPECT_EQ(listing(copy), before);

  // Only the data directory is created: point it into the test's directory.
  const stdfs::path data = stdfs::path(dir.path()) / "data";
  const auto local_data = [&](std::string_view) { return data; };
  // The launch takes the inspected arguments and the copy's own environment values.
  const auto tavu = stdio("./bin/tavu-mcp", {"serve", "${PLUGIN_DATA}/db"}, {{"IGNORED", "1"}});
  // The root written into the file is the one given here, /plugin, not the path of the copy being
  // edited.
  ASSERT_TRUE(rewrite_native_copy(copy, "/plugin", {tavu}, local_data, "/opt/uv"));
  const std::string d = data.string();
  // Only the tavu entry changes. The lookalike's command merely begins with the same text, so it
  // and the node server keep their values.
  const std::string expected =
      R"({"mcpServers":{"lookalike":{"command":"./bin/tavu-mcp --not"},"other":{"args":["x.js"],"command":"node"},)"
      R"("tavu":{"args":["--directory","/plugin","serve",")" + d + R"(/db"],"command":"/opt/uv",)"
      R"("env":{"MODE":"/plugin/m","PLUGIN_DATA":")" + d + R"(","PLUGIN_ROOT":"/plugin",)"
      R"("UV_CACHE_DIR":")" + d + R"(/uv-cache","UV_PROJECT_ENVIRONMENT":")" + d +
      R"(/uv-environment"}}}})";
  EXPECT_EQ(test::read_file((copy / ".mcp.json").string()), expected);
  const auto rewritten = listing(copy);
  // The entry now starts /opt/uv; treating it as a uv connector again would put a second
  // --directory in front of its arguments.
  ASSERT_TRUE(rewrite_native_copy(copy, "/plugin", {tavu}, local_data, "/opt/uv"));
  EXPECT_EQ(listing(copy), rewritten) << "a rewritten copy is left as it is";

  // Seen from the copy's root this path names a sibling of the copy, so it is refused.
  put(copy / ".claude-plugin/plugin.json", R"({"name":"tavu","mcpServers":"../servers.json"})");
  EXPECT_EQ(rewrite_native_copy(copy, "/plugin", {stdio("./bin/tavu-mcp")}, local_data, "/opt/uv")
                .error()
                .message(),
            "Plugin MCP path escapes package");
}

// A copy's MCP file is judged by its size on the open descriptor and read to at most the bound:
// one that grows between the two is refused in the same words as one already past the bound.
TEST(PluginMcp, ACopysMcpFileIsRefusedByItsSizeThoughItGrowsAfterItWasJudged) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t grown;  // appended once the size has passed the check
    bool refused;
  };
  const std::size_t bound = kMcpFileByteLimit;
  // The bound itself is allowed: bound - 10 plus 10 bytes is accepted, while bound plus 1 passes
  // the size check and must be caught by the read.
  const Case cases[] = {
      {"at the bound", bound, 0, false},
      {"grows up to the bound", bound - 10, 10, false},
      {"grows one byte past the bound", bound, 1, true},
      {"grows far past the bound", 64, 4 * bound, true},
      {"past the bound when opened", bound + 1, 0, true},
  };
  // Clears the global hook even when an ASSERT leaves the test early. The hook refers to the
  // current case, so it must not outlive the cases; being declared after them, this runs before
  // they are destroyed.
  struct ResetHook {
    ~ResetHook() { mcp_file_size_checked_for_testing = nullptr; }
  } reset;
  test::TempDir dir;
  const stdfs::path file = stdfs::path(dir.path()) / ".mcp.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(file, std::string(c.size, ' '));
    mcp_file_size_checked_for_testing = [&](const stdfs::path& path) {
      // The temporary stream closes at the end of the statement, so the extra bytes are in the
      // file before the reader goes on.
      std::ofstream(path, std::ios::app) << std::string(c.grown, ' ');
    };
    const auto text = read_copy_mcp_file(file);
    if (c.refused) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().full(), "Plugin MCP file exceeds its size limit");
    } else {
      ASSERT_TRUE(text) << text.error().full();
      // Success and presence are separate: the result can hold an empty optional, so both are
      // checked before the size.
      ASSERT_TRUE(text->has_value());
      EXPECT_EQ((*text)->size(), c.size + c.grown);
    }
  }
}

}  // namespace
}  // namespace velmor::plugins::plugin_mcp
