// The installed plugins as the capability store sees them once the plugin library is attached:
// plugin skills in the Run skill view, plugin entries of the capability report, plugin
// connectors found by id and by identity, and their readiness.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capabilities/host_capabilities.hpp"
#include "plugin_fixtures.hpp"
#include "plugins/plugin_catalog.hpp"
#include "plugins/plugin_library.hpp"
#include "support/process.hpp"

namespace velmor::plugins {
namespace {

namespace stdfs = std::filesystem;
using namespace test_fixtures;
using nlohmann::json;

// Fixture for tests that change plugins through library_ and look at the result through caps_, the
// capability store. SetUp opens both under one temporary directory, so each test starts with no
// plugin installed.
class PluginCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = capabilities::HostCapabilities::open(base() / "capabilities");
    ASSERT_TRUE(opened) << opened.error().full();
    caps_ = std::move(*opened);
    // Plugins become visible to a store only by this call. The last part of
    // PluginSkillEntriesThatCannotBeProjected opens the same directory without it and finds no
    // plugin skill.
    attach_plugin_library(*caps_);
    // The library is opened on the path the store itself reports, so what a test installs here is
    // what caps_ is expected to see.
    auto library = PluginLibrary::open(caps_->library());
    ASSERT_TRUE(library) << library.error().full();
    // An optional is needed because the library comes from an open that can fail, and that runs in
    // SetUp, after the fixture has been constructed.
    library_.emplace(std::move(*library));
  }

  stdfs::path base() const { return stdfs::path(dir_.path()); }

  // Installs a Claude plugin with the skill "tidy", the asset "icon.png" and, when
  // `servers` is given, those MCP servers.
  InstalledPlugin install_plugin(const std::string& name, const std::string& servers = "") {
    const auto root = base() / "sources" / name;
    // The manifest is spliced together as text. `servers` goes in unescaped as the value of
    // mcpServers, so it must be a complete JSON object such as {"lint":{"command":"npx"}}; when it
    // is empty the key is left out and the plugin has no connector.
    put_tree(root, {{".claude-plugin/plugin.json",
                     R"({"name":")" + name + R"(","version":"1.0.0","description":"A demo",)"
                     R"("author":"Demo Team","skills":"skills")" +
                         (servers.empty() ? "" : R"(,"mcpServers":)" + servers) + "}"},
                    {"skills/tidy/SKILL.md", skill_md("tidy")},
                    {"skills/tidy/notes/a.txt", "a note\n"}});
    // Installing takes two steps: the inspection stages the tree, then install names it by the
    // inspection id and content digest it returned.
    auto staged = library_->inspect_directory(
        {PluginSourceKind::local_directory, root.string(), std::nullopt, std::nullopt,
         std::nullopt},
        root, std::nullopt);
    // EXPECT is used because ASSERT can only return from a void function, and this one returns the
    // plugin.
    EXPECT_TRUE(staged) << staged.error().full();
    auto installed = library_->install(staged->inspection_id, staged->content_digest);
    EXPECT_TRUE(installed) << installed.error().full();
    return *installed;
  }

  // Returns the first component of the kind as a reference into `plugin`, so the plugin must
  // outlive it. A missing kind throws, which the test framework reports as a failure of the
  // running test.
  static const InstalledComponent& component(const InstalledPlugin& plugin,
                                             PluginComponentKind kind) {
    for (const auto& c : plugin.components) {
      if (c.kind == kind) return c;
    }
    throw std::runtime_error("no such component");
  }

  // An entry carries two ids: the plugin's release goes under plugin_release_id, while release_id
  // holds the id of the component.
  static json skill_entry(const InstalledPlugin& plugin, const support::Uuid& component_id) {
    return {{"plugin_release_id", plugin.release_id.to_string()},
            {"release_id", component_id.to_string()}};
  }

  // Declared first so that it is destroyed last, after the library and the store that were opened
  // inside it.
  test::TempDir dir_;
  std::shared_ptr<capabilities::HostCapabilities> caps_;
  std::optional<PluginLibrary> library_;
};

TEST_F(PluginCatalogTest, PluginSkillsJoinTheRunSkillView) {
  const auto plugin = install_plugin("demo");
  const auto run = base() / "run";
  stdfs::create_directories(run);
  const std::vector<json> entries{
      skill_entry(plugin, component(plugin, PluginComponentKind::skill).id)};
  auto view = caps_->project_run_skills(run, entries);
  ASSERT_TRUE(view) << view.error().full();
  EXPECT_EQ(*view, run / "capabilities" / "skills");
  EXPECT_EQ(test::read_file((*view / "tidy" / "SKILL.md").string()), skill_md("tidy"));
  EXPECT_EQ(test::read_file((*view / "tidy" / "notes" / "a.txt").string()), "a note\n");
  struct stat info {};
  ASSERT_EQ(::stat((*view / "tidy" / "notes" / "a.txt").c_str(), &info), 0);
  // The mask 07777 drops the file type bits and keeps the permission and special bits. 0400 means
  // the owner may read and nobody may write, so a run cannot change the note through its view
  // without first changing the mode.
  EXPECT_EQ(info.st_mode & 07777, 0400U);
}

TEST_F(PluginCatalogTest, PluginSkillEntriesThatCannotBeProjected) {
  // The server is there to give the plugin a connector, whose id serves as an existing component
  // of the wrong kind.
  const auto plugin = install_plugin("demo", R"({"lint":{"command":"npx"}})");
  const auto skill = component(plugin, PluginComponentKind::skill).id;
  const auto connector = component(plugin, PluginComponentKind::mcp_connector).id;
  const std::string release = plugin.release_id.to_string();
  struct Case {
    const char* what;
    std::vector<json> entries;
    std::string error;
  };
  // All four cases name the installed release, so the refusal comes from the component part of the
  // entry. In the last one each entry would be valid alone, but both would have to create the same
  // directory "tidy".
  const std::vector<Case> cases{
      {"component id not a UUID",
       {{{"plugin_release_id", release}, {"release_id", "tidy"}}},
       "Plugin Skill identity"},
      {"no such component",
       {skill_entry(plugin, support::Uuid::v7())},
       "Plugin Skill component is unavailable"},
      {"a connector, not a skill", {skill_entry(plugin, connector)}, "Plugin component is not a Skill"},
      {"the same skill twice",
       {skill_entry(plugin, skill), skill_entry(plugin, skill)},
       "frozen Skill names collide in the Run projection"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case projects into a run directory of its own, so nothing left by one attempt can
    // affect the next.
    const auto run = base() / ("run" + std::to_string(n++));
    stdfs::create_directories(run);
    auto view = caps_->project_run_skills(run, c.entries);
    ASSERT_FALSE(view) << c.what;
    EXPECT_EQ(view.error().message(), c.error) << c.what;
  }

  // An unknown plugin release fails with the library's read error.
  const auto run = base() / "unknown-release";
  stdfs::create_directories(run);
  // The skill id is a real one here; only the release id is fresh, so the release is what cannot
  // be found.
  const std::vector<json> unknown{{{"plugin_release_id", support::Uuid::v7().to_string()},
                                   {"release_id", skill.to_string()}}};
  EXPECT_FALSE(caps_->project_run_skills(run, unknown));

  // A store without the plugin library knows no plugin skills.
  auto bare = capabilities::HostCapabilities::open(base() / "capabilities");
  ASSERT_TRUE(bare);
  const auto bare_run = base() / "bare";
  stdfs::create_directories(bare_run);
  const std::vector<json> entries{skill_entry(plugin, skill)};
  auto view = (*bare)->project_run_skills(bare_run, entries);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message(), "Plugin Skill component is unavailable");
}

// The steps build on each other and must keep their order: no variable and no configuration, then
// a configured connector, then a blocked and a disabled plugin, and finally a damaged
// configuration. The environment variable belongs to the whole process, so it is cleared before
// anything else.
TEST_F(PluginCatalogTest, PluginConnectorsInTheReportLookupsAndReadiness) {
  ::unsetenv("CATALOG_TEST_TOKEN");
  const auto plugin = install_plugin(
      "demo", R"({"lint":{"command":"npx","env":{"TOKEN":"${CATALOG_TEST_TOKEN}"}},)"
              R"("plain":{"command":"npx"}})");
  // The return type is deduced by value, so lint, plain and skill are copies and not references
  // into `plugin`.
  const auto by_name = [&](const std::string& name) {
    for (const auto& c : plugin.components) {
      if (c.name == name) return c;
    }
    throw std::runtime_error("no component " + name);
  };
  const auto lint = by_name("lint");
  const auto plain = by_name("plain");
  const auto skill = by_name("tidy");
  const auto readiness_of = [&](const json& report) {
    std::map<std::string, bool> ready;
    // Collecting into a map keyed by name makes the comparisons below independent of the order in
    // which components are reported.
    for (const auto& c : report["plugins"][0]["components"]) ready[c["name"]] = c["configuration_ready"];
    return ready;
  };

  auto report = caps_->capability_report();
  ASSERT_TRUE(report) << report.error().full();
  ASSERT_EQ((*report)["plugins"].size(), 1U);
  const auto& entry = (*report)["plugins"][0];
  EXPECT_EQ(entry["identity"], plugin.identity);
  EXPECT_EQ(entry["content_digest"], plugin.content_digest);
  // The plugin was staged from a local directory with no commit given, so the report holds null
  // here.
  EXPECT_EQ(entry["resolved_commit"], nullptr);
  // Pins the number of keys in a component entry, so adding or removing a report field has to be
  // reflected here.
  EXPECT_EQ(entry["components"][0].size(), 8U);
  // No configuration yet: only the connector that takes nothing from the host is ready.
  EXPECT_EQ(readiness_of(*report),
            (std::map<std::string, bool>{{"lint", false}, {"plain", true}, {"tidy", false}}));
  // The star reads the boolean inside a successful result: the connector was found and is not
  // ready, which differs from the failed lookup result checked at the end of this test.
  EXPECT_FALSE(*caps_->connector_requirement_ready(lint.identity));
  // A requirement needs a stored configuration, which the install route registers for every
  // connector; this library-level install did not.
  EXPECT_FALSE(*caps_->connector_requirement_ready(plain.identity));
  // An empty list of references is enough for "plain", since it declares no environment.
  ASSERT_TRUE(caps_->ensure_contributed_connector_configuration(plain.id, {}));
  EXPECT_TRUE(*caps_->connector_requirement_ready(plain.identity));

  // Configuring the plugin connector: found by its component id; a skill component is not a
  // connector, and an unset host variable is refused before anything is looked up.
  const std::vector<capabilities::ConnectorEnvironmentReference> refs{
      {"TOKEN", "CATALOG_TEST_TOKEN"}};
  auto unset = caps_->update_connector_configuration(lint.id, refs);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().message(),
            "Host environment variable CATALOG_TEST_TOKEN is not set for this Runtime Host");
  ::setenv("CATALOG_TEST_TOKEN", "secret-value", 1);
  auto found = caps_->connector_for_id(lint.id);
  ASSERT_TRUE(found) << found.error().full();
  // std::get throws if the result holds another alternative, so this also checks that the
  // connector came from a plugin.
  EXPECT_EQ(std::get<capabilities::ContributedComponent>(*found).identity, lint.identity);
  // A skill's id and an id that exists nowhere get the same answer. The variable is set by now, so
  // the refusal comes from the lookup.
  for (const auto& id : {skill.id, support::Uuid::v7()}) {
    auto refused = caps_->update_connector_configuration(id, refs);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "MCP Connector is not installed");
  }
  ASSERT_TRUE(caps_->update_connector_configuration(lint.id, refs));
  EXPECT_TRUE(*caps_->connector_requirement_ready(lint.identity));
  EXPECT_TRUE(readiness_of(*caps_->capability_report())["lint"]);
  // The configuration keeps the name of the host variable and not its value, so the value must not
  // occur anywhere in the file's text.
  EXPECT_EQ(test::read_file(capabilities::connector_configuration_path(caps_->root(), lint.id)
                                .string())
                .find("secret-value"),
            std::string::npos);

  // A blocked or disabled plugin offers nothing, whatever its configuration.
  ASSERT_TRUE(caps_->set_security_blocked(plugin.id, true));
  // The same connector was ready just before, so the change comes from the block alone.
  EXPECT_FALSE(*caps_->connector_requirement_ready(lint.identity));
  // A blocked plugin is left out of the report altogether instead of being listed as not ready.
  EXPECT_EQ((*caps_->capability_report())["plugins"], json::array());
  ASSERT_TRUE(caps_->set_security_blocked(plugin.id, false));
  ASSERT_TRUE(library_->set_enabled(plugin.id, false));
  EXPECT_FALSE(*caps_->connector_requirement_ready(plain.identity));
  // Enabled again because the next check is about an enabled plugin.
  ASSERT_TRUE(library_->set_enabled(plugin.id, true));

  // An unreadable configuration of an enabled plugin connector is an error, not "not ready".
  test::write_file(capabilities::connector_configuration_path(caps_->root(), lint.id).string(),
                   R"({"connector_release_id":")" + lint.id.to_string() + R"(","extra":1})");
  // There is no star here: the result itself must be an error. One bad configuration also fails
  // the whole report, not just its own entry.
  EXPECT_FALSE(caps_->connector_requirement_ready(lint.identity));
  EXPECT_FALSE(caps_->capability_report());
}

}  // namespace
}  // namespace velmor::plugins
