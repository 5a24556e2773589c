/*
 * Checks how a directory tree turns into a plugin inspection: which manifests are accepted, which
 * components and warnings come out, and which errors stop it. Most tests write a small tree to a
 * temporary directory, run inspect_snapshot on it and compare the result; in the tables an empty
 * error string marks a case that must be accepted. Hostile trees go through
 * PluginLibrary::inspect_directory instead, because what remains on disk matters there too. The
 * other tests call the tree reader and the id, digest, path and display helpers directly.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin_fixtures.hpp"
#include "plugins/plugin_library.hpp"
#include "plugins/plugin_manifest.hpp"
#include "support/process.hpp"

namespace velmor::plugins {
namespace {

namespace stdfs = std::filesystem;
using namespace test_fixtures;

// Describes a local source by its location alone. Many tests pass just "x", which works because
// inspect_snapshot reads the tree from its first argument and not from this location.
PluginSource local(const std::string& location) {
  return {PluginSourceKind::local_directory, location, std::nullopt, std::nullopt, std::nullopt};
}

// Golden inspections of the fixture trees; the script cross_check.py recomputes their digests
// and ids on its own.
TEST(PluginInspection, FixtureTreesMatchTheirGoldenInspections) {
  for (const std::string name : {"agent", "claude", "codex", "both"}) {
    SCOPED_TRACE(name);
    // The source gets a relative location, so the golden text does not depend on where the
    // fixtures lie on a machine.
    auto inspection = inspect_snapshot(kFixtures / name, local("fixtures/" + name), std::nullopt);
    ASSERT_TRUE(inspection) << inspection.error().full();
    const auto golden = kFixtures / (name + ".inspection.json");
    // With this variable set the golden file is rewritten first, so the comparison below then
    // reads back what was just written. Only a run without it checks against the stored record.
    if (std::getenv("VELMOR_WRITE_GOLDEN") != nullptr) {
      test::write_file(golden.string(), wire::write_text(*inspection));
    }
    EXPECT_EQ(wire::write_text(*inspection), test::read_file(golden.string()));
    // The record reads back as written.
    auto again = wire::read_text<PluginInspection>(wire::write_text(*inspection));
    ASSERT_TRUE(again) << again.error().full();
    EXPECT_EQ(*again, *inspection);
  }
}

// The identifiers are spelled out here: plugins in the wild carry the published ones.
TEST(PluginInspection, AgentPluginsSchemasAreThePublishedIdentifiers) {
  const std::string plugin_org = "https://agent-plugins.org/schemas/1.0.0/plugin.schema.json";
  const std::string mcp_org = "https://agent-plugins.org/schemas/1.0.0/mcp.schema.json";
  const std::string plugin_dev = "https://agent-plugins.dev/schemas/1.0.0/plugin.schema.json";
  const std::string mcp_dev = "https://agent-plugins.dev/schemas/1.0.0/mcp.schema.json";
  // Written out by hand instead of using agent_manifest, so that the schema varies by case and
  // does not come from the fixture constants.
  const auto manifest = [](const std::string& schema) {
    return R"({"$schema":")" + schema + R"(","name":"demo"})";
  };
  const auto mcp = [](const std::string& schema) {
    return R"({"$schema":")" + schema +
           R"(","mcpServers":{"a":{"type":"stdio","command":"node"}}})";
  };
  struct Case {
    std::string plugin_schema;
    std::string mcp_schema;
    std::string error;
    std::vector<std::string> warnings;
    std::vector<std::string> component_names;
  };
  // A wrong MCP schema costs only the MCP part: the plugin is accepted with a warning and without
  // the connector "a". A wrong plugin schema refuses the whole plugin. The case with a trailing
  // space shows that the identifier must match exactly.
  const std::vector<Case> cases = {
      {plugin_org, mcp_org, "", {}, {"a"}},
      {plugin_org,
       mcp_dev,
       "",
       {"Plugin MCP disabled: Unsupported or mismatched Agent Plugins MCP schema"},
       {}},
      {plugin_dev, mcp_org, "Unsupported Agent Plugins schema; expected " + plugin_org, {}, {}},
      {plugin_org + " ",
       mcp_org,
       "Unsupported Agent Plugins schema; expected " + plugin_org,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin_schema + " " + c.mcp_schema);
    test::TempDir dir;
    put_tree(dir.path(),
             {{"plugin.json", manifest(c.plugin_schema)}, {"mcp.json", mcp(c.mcp_schema)}});
    auto inspection = inspect_snapshot(dir.path(), local("x"), std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(inspection);
      EXPECT_EQ(inspection.error().message(), c.error);
      // A refused case has no inspection to look into, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(inspection) << inspection.error().full();
    EXPECT_EQ(inspection->manifest_formats, std::vector<std::string>{"agent-plugins"});
    EXPECT_EQ(inspection->warnings, c.warnings);
    std::vector<std::string> names;
    for (const auto& component : inspection->components) names.push_back(component.name);
    EXPECT_EQ(names, c.component_names);
  }
}

TEST(PluginInspection, ConflictingManifestsAreRefused) {
  auto inspection = inspect_snapshot(kFixtures / "conflicting", local("x"), std::nullopt);
  ASSERT_FALSE(inspection);
  EXPECT_EQ(inspection.error().message(), "Plugin manifests declare conflicting components");

  test::TempDir dir;
  // The two manifests differ only in version, 1.0.0 against 1.0.1, and that is enough for a
  // conflict of identity.
  put_tree(dir.path(), {{".claude-plugin/plugin.json", claude_manifest()},
                        {".codex-plugin/plugin.json", claude_manifest("", "1.0.1")}});
  inspection = inspect_snapshot(dir.path(), local("x"), std::nullopt);
  ASSERT_FALSE(inspection);
  EXPECT_EQ(inspection.error().message(), "Plugin manifests declare conflicting identity");

  test::TempDir none;
  put_tree(none.path(), {{"README.md", "hi"}});
  inspection = inspect_snapshot(none.path(), local("x"), std::nullopt);
  ASSERT_FALSE(inspection);
  // A missing manifest is recognised through a predicate on the error, so this check does not
  // depend on the message text.
  EXPECT_TRUE(is_missing_plugin_manifest(inspection.error()));
}

// Hostile trees are refused while staging, and nothing stays behind: neither in the library's
// inspections nor anywhere outside the staging directory.
TEST(PluginInspection, HostileTreesAreRefusedWithNothingWritten) {
  struct Case {
    std::string name;
    // Receives a path that does not exist yet and has to create the tree there. The steps that add
    // to the root rely on put_tree having made it first.
    std::function<void(const stdfs::path&)> make;
    std::string error;
  };
  // Gives a tree a valid manifest, so that whatever a case adds afterwards is the only reason to
  // refuse it. The path cases at the end write a manifest of their own instead.
  const auto claude = [](const stdfs::path& root) {
    put_tree(root, {{".claude-plugin/plugin.json", claude_manifest()}});
  };
  const std::vector<Case> cases = {
      {"link at depth 2",
       [&](const stdfs::path& root) {
         claude(root);
         stdfs::create_directories(root / "a");
         stdfs::create_symlink("/etc/passwd", root / "a" / "passwd");
       },
       "Plugin source contains a symbolic link"},
      {"fifo",
       [&](const stdfs::path& root) {
         claude(root);
         ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
       },
       "Plugin source contains an unsupported file"},
      {"2049 files",
       [&](const stdfs::path& root) {
         claude(root);
         // 2048 files plus the manifest make 2049. They are empty, so the limit on bytes plays no
         // part.
         for (int i = 0; i < 2048; ++i) put(root / "many" / std::to_string(i), "");
       },
       "Plugin exceeds bounded file limits"},
      {"128 MiB plus one byte",
       [&](const stdfs::path& root) {
         claude(root);
         put(root / "big", "");
         // The manifest counts towards the total, so its size is taken off: the big file and the
         // manifest together hold 134217729 bytes, one more than 128 MiB. Resizing avoids having
         // to build that content in memory.
         stdfs::resize_file(root / "big", 128ULL * 1024 * 1024 + 1 - claude_manifest().size());
       },
       "Plugin exceeds bounded file limits"},
      {"directories nested 65 deep",
       [&](const stdfs::path& root) {
         claude(root);
         stdfs::path deep = root;
         // Makes 65 nested directories, one more than TreeReaderTakesSixtyFourNestedDirectories
         // reads successfully.
         for (int i = 0; i < 65; ++i) deep /= "d";
         put(deep / "file", "x");
       },
       "Plugin exceeds bounded file limits"},
      {"non-UTF-8 json",
       [&](const stdfs::path& root) {
         claude(root);
         // The byte 0xff cannot occur in valid UTF-8, so the file fails as text before its JSON
         // could matter.
         put(root / "data.json", "{\"a\":\"\xff\"}");
       },
       "Plugin text file must be UTF-8"},
      {"skill path with ..",
       [&](const stdfs::path& root) {
         put_tree(root, {{".claude-plugin/plugin.json", claude_manifest(R"(,"skills":["../outside"])")}});
       },
       "Plugin path is unsafe"},
      {"asset path with ..",
       [&](const stdfs::path& root) {
         put_tree(root, {{".claude-plugin/plugin.json", claude_manifest(R"(,"icon":"a/../../icon.png")")}});
       },
       "Plugin path is unsafe"},
      {"mcp file outside",
       [&](const stdfs::path& root) {
         put_tree(root, {{".claude-plugin/plugin.json", claude_manifest(R"(,"mcpServers":"../x.json")")}});
       },
       "Plugin path is unsafe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const stdfs::path source = stdfs::path(dir.path()) / "source";
    c.make(source);
    // Taken after the source is built and before the library is opened, so it holds the source
    // tree alone.
    const auto before = listing(dir.path());
    // The library lies beside the source in the same temporary directory, so a stray write next to
    // either of them shows up in the second listing.
    auto library = PluginLibrary::open(stdfs::path(dir.path()) / "library");
    ASSERT_TRUE(library);
    auto staged = library->inspect_directory(local(source.string()), source, std::nullopt);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().message(), c.error) << staged.error().full();
    EXPECT_TRUE(stdfs::is_empty(library->root() / "inspections"));
    auto after = listing(dir.path());
    // The library's own files are expected and are dropped by their path prefix; everything else
    // must equal the listing from before.
    std::erase_if(after, [](const auto& entry) { return entry.first.starts_with("library"); });
    EXPECT_EQ(after, before);
  }
}

// Directories may nest 64 deep below the root; a 65th level is refused (above).
TEST(PluginInspection, TreeReaderTakesSixtyFourNestedDirectories) {
  test::TempDir dir;
  put_tree(dir.path(), {{".claude-plugin/plugin.json", claude_manifest()}});
  std::string deep;
  // The key ends up as "d/" 64 times followed by "file". The tree is keyed by paths relative to
  // its root, with forward slashes.
  for (int i = 0; i < 64; ++i) deep += "d/";
  put(stdfs::path(dir.path()) / (deep + "file"), "x");
  auto tree = read_tree(dir.path(), true);
  ASSERT_TRUE(tree) << tree.error().full();
  EXPECT_TRUE(tree->contains(deep + "file"));
}

TEST(PluginInspection, TreeReaderSkipsRootLinksGitAndTheRecord) {
  test::TempDir dir;
  // The .git directory is left out only at the root; the one below "sub" is an ordinary directory
  // and its file is kept.
  put_tree(dir.path(), {{".claude-plugin/plugin.json", claude_manifest()},
                        {".git/HEAD", "ref"},
                        {"sub/.git/HEAD", "kept"},
                        {".velmor-inspection.json", "{}"}});
  // A link directly in the root is passed over without an error, while the same link one level
  // down makes staging fail in the hostile tree test.
  stdfs::create_symlink("/etc/passwd", stdfs::path(dir.path()) / "root-link");
  auto tree = read_tree(dir.path(), true);
  ASSERT_TRUE(tree) << tree.error().full();
  std::vector<std::string> paths;
  for (const auto& [path, bytes] : *tree) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{".claude-plugin/plugin.json", "sub/.git/HEAD"}));
  // With false as the second argument the inspection record is part of the tree; with true, as
  // above, it is left out.
  tree = read_tree(dir.path(), false);
  ASSERT_TRUE(tree);
  EXPECT_TRUE(tree->contains(".velmor-inspection.json"));
}

// Manifest rules, one tree per case: the error, or the warnings of an accepted inspection.
TEST(PluginInspection, ManifestAndComponentRules) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string error;                  // empty: accepted
    std::vector<std::string> warnings;  // when accepted
    // The default lets cases that expect no components leave this field out.
    std::vector<std::string> component_names = {};
  };
  const std::string claude = ".claude-plugin/plugin.json";
  // In "asset slugs collide", assets/a.png and assets-a.png are different files whose paths reduce
  // to the same slug, so their identities clash. In "agent server rules" the letter prefixes keep
  // the servers in a readable order: a, b, g and h are accepted, and the other nine give one
  // warning each after the one for the unknown core field. There velmor_debug is refused although
  // it is in lower case, while plugin_root is allowed.
  const std::vector<Case> cases = {
      {"claude without description",
       {{claude, R"({"name":"demo","version":"1.0.0","author":"A"})"}},
       "Plugin manifest description is missing", {}},
      {"blank author", {{claude, R"({"name":"demo","version":"1.0.0","description":"d","author":"  "})"}},
       "Plugin publisher is invalid", {}},
      {"bad version", {{claude, claude_manifest("", "1.0")}},
       "Plugin version must be valid semantic versioning", {}},
      {"skill name differs under claude",
       {{claude, claude_manifest(R"(,"skills":["skills/b"])")}, {"skills/b/SKILL.md", skill_md("c")}},
       "Skill directory name must match its SKILL.md name: c", {}},
      {"skill dir without skills",
       {{claude, claude_manifest(R"(,"skills":"skills")")}, {"skills/a/b/SKILL.md", skill_md("b")}},
       "Plugin Skill directory contains no Skills", {}},
      {"duplicate skill identity",
       {{claude, claude_manifest(R"(,"skills":["one/tool","two/tool"])")},
        {"one/tool/SKILL.md", skill_md("tool")},
        {"two/tool/SKILL.md", skill_md("tool")}},
       "Plugin contains a duplicate component identity", {}},
      {"asset slugs collide",
       {{claude, claude_manifest(R"(,"assets":["assets/a.png","assets-a.png"])")},
        {"assets/a.png", "x"},
        {"assets-a.png", "y"}},
       "Plugin contains a duplicate component identity", {}},
      {"asset with backslash", {{claude, claude_manifest(R"(,"icon":"a\\b.png")")}},
       "Plugin manifest path is invalid", {}},
      {"mcp file holding an array",
       {{claude, claude_manifest()}, {".mcp.json", "[]"}}, "Plugin MCP definition must be an object", {}},
      {"connector with type key",
       {{claude, claude_manifest(R"(,"mcpServers":{"a":{"type":"stdio","command":"x"}})")}},
       "MCP Connector definition contains unsupported fields", {}},
      {"env without braces",
       {{claude, claude_manifest(R"(,"mcpServers":{"a":{"command":"x","env":{"K":"${OPEN"}}})")}},
       "MCP Connector environment values must use ${HOST_NAME} references", {}},
      {"empty env reference",
       {{claude, claude_manifest(R"(,"mcpServers":{"a":{"command":"x","env":{"K":"${}"}}})")}},
       "MCP Connector environment name is invalid", {}},
      {"url and command make a remote connector",
       {{claude, claude_manifest(R"(,"mcpServers":{"web":{"url":"https://example.com/mcp","command":"x"}})")}},
       "", {}, {"web"}},
      {"agent skill mismatch is a warning",
       {{"plugin.json", agent_manifest()},
        {"skills/b/SKILL.md", skill_md("c")},
        {"skills/ok/SKILL.md", skill_md("ok")}},
       "",
       {"Skill skills/b skipped: Skill directory name must match its SKILL.md name: c"},
       {"ok"}},
      {"agent mcp schema mismatch",
       {{"plugin.json", agent_manifest()},
        {"mcp.json", R"({"$schema":"https://example.com/x","mcpServers":{}})"},
        {"skills/ok/SKILL.md", skill_md("ok")}},
       "",
       {"Plugin MCP disabled: Unsupported or mismatched Agent Plugins MCP schema"},
       {"ok"}},
      {"agent server rules",
       {{"plugin.json", agent_manifest(R"(,"mcpServers":{})")},
        {"bin/server", "#!/bin/sh\n"},
        {"mcp.json",
         agent_mcp(R"({"a-bare":{"type":"stdio","command":"node"},)"
                   R"("b-rel":{"type":"stdio","command":"./bin/server","cwd":"./"},)"
                   R"("c-space":{"type":"stdio","command":"npx server"},)"
                   R"("d-slash":{"type":"stdio","command":"bin/server"},)"
                   R"("e-missing":{"type":"stdio","command":"./bin/none"},)"
                   R"("f-reserved":{"type":"stdio","command":"node","env":{"velmor_debug":"1"}},)"
                   R"("g-lower":{"type":"stdio","command":"node","env":{"plugin_root":"1"}},)"
                   R"("h-data":{"type":"stdio","command":"node","cwd":"${PLUGIN_DATA}/cache"},)"
                   R"("i-up":{"type":"stdio","command":"node","cwd":"${PLUGIN_ROOT}/../x"},)"
                   R"("j-tmp":{"type":"stdio","command":"node","cwd":"/tmp"},)"
                   R"("k-null":{"type":"stdio","command":"node","cwd":null},)"
                   R"("l-sse":{"type":"sse","url":"https://example.com/sse"},)"
                   R"("m-header":{"type":"streamable-http","url":"https://example.com/m","headers":{"a":"1","A":"2"}}})")}},
       "",
       {"Plugin field mcpServers ignored: unknown core field",
        "MCP c-space skipped: MCP command must be one executable token",
        "MCP d-slash skipped: MCP command must be a bare executable or plugin-relative ./ path",
        "MCP e-missing skipped: Plugin MCP executable is missing",
        "MCP f-reserved skipped: MCP env cannot override reserved Runtime Host variables",
        "MCP i-up skipped: Plugin path is unsafe",
        "MCP j-tmp skipped: MCP cwd must stay within the Plugin root or data directory",
        "MCP k-null skipped: MCP cwd must be a string",
        "MCP l-sse skipped: Native Codex does not support legacy SSE MCP transport",
        "MCP m-header skipped: Duplicate case-insensitive MCP header name"},
       {"a-bare", "b-rel", "g-lower", "h-data"}},
      {"agent native extension",
       {{"plugin.json", agent_manifest(R"(,"extensions":{"com.openai":{}})")}},
       "", {"com.openai requires native Engine support"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    put_tree(dir.path(), c.files);
    auto inspection = inspect_snapshot(dir.path(), local("x"), std::nullopt);
    if (!c.error.empty()) {
      ASSERT_FALSE(inspection);
      // Only the beginning of the full error text is compared, so a case need not spell out any
      // detail that follows its message.
      EXPECT_EQ(inspection.error().full().substr(0, c.error.size()), c.error)
          << inspection.error().full();
      continue;
    }
    ASSERT_TRUE(inspection) << inspection.error().full();
    EXPECT_EQ(inspection->warnings, c.warnings);
    std::vector<std::string> names;
    for (const auto& component : inspection->components) names.push_back(component.name);
    // The comparison covers order as well as content, so the sequence in which components are
    // listed is part of what is checked.
    EXPECT_EQ(names, c.component_names);
  }
}

TEST(PluginInspection, ClaudeArgumentAndEnvironmentBounds) {
  // Builds the text for claude_manifest's `extra`: one server "a" with the given number of
  // arguments and environment entries. Every entry refers to the same host variable H, so only the
  // keys K0, K1 and so on have to be distinct.
  const auto connector = [](int args, int env) {
    std::string text = R"(,"mcpServers":{"a":{"command":"x","args":[)";
    // The comma goes before every item but the first; two arguments give "0","1".
    for (int i = 0; i < args; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    text += R"(],"env":{)";
    for (int i = 0; i < env; ++i) {
      text += (i ? ",\"K" : "\"K") + std::to_string(i) + R"(":"${H}")";
    }
    return text + "}}}";
  };
  struct Case {
    int args, env;
    std::string error;
  };
  // 64 arguments and 32 environment entries are accepted together. The other two cases go one over
  // a single limit and keep the other count at zero, so the message can only come from that limit.
  for (const auto& c : std::vector<Case>{{64, 32, ""},
                                         {65, 0, "MCP Connector args exceed their bound"},
                                         {0, 33, "MCP Connector environment declaration is invalid"}}) {
    test::TempDir dir;
    put_tree(dir.path(), {{".claude-plugin/plugin.json", claude_manifest(connector(c.args, c.env))}});
    auto inspection = inspect_snapshot(dir.path(), local("x"), std::nullopt);
    if (c.error.empty()) {
      ASSERT_TRUE(inspection) << inspection.error().full();
      EXPECT_EQ(inspection->components.at(0).environment.size(), 32U);
    } else {
      ASSERT_FALSE(inspection);
      EXPECT_EQ(inspection.error().message(), c.error);
    }
  }
}

TEST(PluginComponents, IdsDigestsAndPaths) {
  // An id is derived from its three inputs, so the same inputs give the same id again, and a skill
  // and a connector both named "lint" still get different ones.
  const auto id = component_id("direct:abc/demo", "mcp", "lint");
  EXPECT_EQ(id, component_id("direct:abc/demo", "mcp", "lint"));
  EXPECT_NE(id, component_id("direct:abc/demo", "skill", "lint"));
  const std::string text = id.to_string();
  // In the text form, with hyphens at 8, 13, 18 and 23, index 14 is the version digit and index 19
  // the variant digit. 5 marks a UUID derived from a name, and the standard variant allows only 8,
  // 9, a or b.
  EXPECT_EQ(text[14], '5');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);

  // Two objects that differ only in the order of their keys have the same digest, while the order
  // of array elements counts.
  EXPECT_EQ(digest_json(nlohmann::json::parse(R"({"b":1,"a":[true,null]})")),
            digest_json(nlohmann::json::parse(R"({"a":[true,null],"b":1})")));
  EXPECT_NE(digest_json(nlohmann::json::parse(R"({"a":[true,null]})")),
            digest_json(nlohmann::json::parse(R"({"a":[null,true]})")));

  // Upper case becomes lower case, the space becomes a hyphen and the trailing mark is dropped. A
  // text with nothing usable gives an empty slug and no error, so callers have to expect one.
  EXPECT_EQ(slug("My Plugin!"), "my-plugin");
  EXPECT_EQ(slug("---"), "");
  // Doubled and trailing slashes and an inner "." are tidied away, and an empty path stays empty.
  // A leading "./", a ".." or an absolute path is refused instead.
  EXPECT_EQ(*portable_path("a//b/"), "a/b");
  EXPECT_EQ(*portable_path("a/./b"), "a/b");
  EXPECT_EQ(*portable_path(""), "");
  for (const char* unsafe : {"./a", "a/../b", "/a"}) {
    EXPECT_EQ(portable_path(unsafe).error().message(), "Plugin path is unsafe") << unsafe;
  }
  // Manifest paths may start with "./", which portable_path itself refuses. Something must remain
  // once it is removed, so "./" alone is an error.
  EXPECT_EQ(*normalize_manifest_path("./icon.png"), "icon.png");
  EXPECT_EQ(normalize_manifest_path("./").error().message(), "Plugin manifest path is invalid");
}

TEST(PluginInspection, SourceDisplayForms) {
  const auto display = [](PluginSourceKind kind, std::string location) {
    return source_display({kind, std::move(location), std::nullopt, std::nullopt, std::nullopt});
  };
  // User, password, query and fragment are all removed, so credentials in a source address do not
  // reach the display.
  EXPECT_EQ(display(PluginSourceKind::https, "https://user:pw@example.com/a.zip?x=1#f"),
            "https://example.com/a.zip");
  // The form without a scheme loses the user part before the @ as well.
  EXPECT_EQ(display(PluginSourceKind::git, "git@github.example:team/repo.git"),
            "github.example:team/repo.git");
  EXPECT_EQ(display(PluginSourceKind::npm, "left-pad"), "left-pad");
  // A local source is shown by its last directory name only, without the path above it. The root
  // has no such name and gets a fixed text, and a trailing slash does not hide the name "demo".
  EXPECT_EQ(display(PluginSourceKind::local_directory, "/"), "Local source");
  EXPECT_EQ(display(PluginSourceKind::local_directory, "/home/u/plugins/demo/"), "demo");
}

}  // namespace
}  // namespace velmor::plugins
