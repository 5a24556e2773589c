// The capability projection of one Run against a real capability directory: skills into the
// Run's read-only view (or the workspace for "codex"), connectors into named launch or endpoint
// entries with their configured values, and the refusals that fail the Run before its engine.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/capability_fixtures.hpp"
#include "plugins/plugin_catalog.hpp"
#include "plugins/plugin_library.hpp"
#include "plugins/plugin_manifest.hpp"
#include "run_loop/connector_projection.hpp"
#include "run_loop/run_projection.hpp"
#include "runs/run_scratch.hpp"
#include "runs/runs_test_support.hpp"
#include "support/process.hpp"

namespace velmor::run_loop {
namespace {

namespace stdfs = std::filesystem;
namespace fx = capabilities::test_fixtures;
using nlohmann::json;

// A host variable set for the scope of one test.
class HostVariable {
 public:
  HostVariable(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  // The destructor unsets the variable instead of putting back an earlier value, so a test must
  // pick a name that nothing else in the process needs.
  ~HostVariable() { ::unsetenv(name_); }

 private:
  // The pointer is kept, not the text, so the name has to outlive the object; the tests here pass
  // string literals.
  const char* name_;
};

// Each test installs skills, connectors or plugins through `caps`, puts their identities on a
// claimed Run with the freeze helpers, and projects that Run into scratch() and work(). Installing
// alone projects nothing: what counts is what the Run has frozen.
class RunCapabilityProjection : public fx::CapabilityStore {
 protected:
  // The base set-up runs first because the store behind `caps` has to exist before the plugin
  // library is attached to it.
  void SetUp() override {
    fx::CapabilityStore::SetUp();
    stdfs::create_directories(scratch());
    stdfs::create_directories(work());
    plugins::attach_plugin_library(*caps);
  }
  // A test that projects more than once empties and recreates this directory in between, so that
  // leftovers of one projection cannot decide the next.
  stdfs::path scratch() const { return base() / "scratch"; }
  stdfs::path work() const { return base() / "work"; }
  stdfs::path sources() const { return base() / "sources"; }

  // Every call makes a new run id and leaves the capability lists empty; the engine protocol is
  // what selects the "codex" and "claude" behaviour in the tests below.
  protocol::ClaimedRun run(const std::string& engine = "pi") const {
    protocol::ClaimedRun claimed;
    claimed.run_id = support::Uuid::v7();
    claimed.engine_protocol = engine;
    return claimed;
  }
  // Appends without sorting or dropping duplicates, as freeze_connector does, so a test controls
  // the order and can freeze one identity twice.
  static void freeze_skill(protocol::ClaimedRun& claimed, const std::string& identity) {
    claimed.capabilities.skills.push_back({identity, protocol::CapabilityProvenance::managed});
  }
  static void freeze_connector(protocol::ClaimedRun& claimed, const std::string& identity) {
    claimed.capabilities.mcp_connectors.push_back(
        {identity, protocol::CapabilityProvenance::managed});
  }

  // Callers give either a command or a URL. A command connector gets the single argument "--flag",
  // a URL connector gets none. Each environment pair holds the name the connector sees and the
  // host variable that supplies its value.
  capabilities::InstalledMcpConnector connector(
      const std::string& name, std::optional<std::string> command, std::optional<std::string> url,
      std::vector<capabilities::ConnectorEnvironmentReference> environment = {}) {
    auto installed = caps->install_standalone_mcp_connector(
        name, "Serves " + name, command, url,
        url ? std::vector<std::string>{} : std::vector<std::string>{"--flag"},
        std::move(environment), {});
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
    // cannot be used in a function that returns one. After a failure the caller gets an empty
    // connector instead of a dereferenced error.
    EXPECT_TRUE(installed) << installed.error().full();
    return installed ? *installed : capabilities::InstalledMcpConnector{};
  }

  // Inspects and installs the plugin tree at `dir`.
  plugins::InstalledPlugin install_plugin(const stdfs::path& dir) {
    auto library = plugins::PluginLibrary::open(caps->library());
    EXPECT_TRUE(library) << library.error().full();
    // Installing takes two steps: the inspection stages the tree and yields an id and a content
    // digest, and install() must be given both. The tree therefore has to be complete before this
    // call.
    auto staged = library->inspect_directory({plugins::PluginSourceKind::local_directory,
                                              dir.string(), std::nullopt, std::nullopt, std::nullopt},
                                             dir, std::nullopt);
    EXPECT_TRUE(staged) << staged.error().full();
    auto installed = library->install(staged->inspection_id, staged->content_digest);
    EXPECT_TRUE(installed) << installed.error().full();
    return *installed;
  }
  // The reference points into `plugin`, so the caller must keep the plugin in a variable of its
  // own while using the component.
  static const plugins::InstalledComponent& component(const plugins::InstalledPlugin& plugin,
                                                      const std::string& name) {
    for (const auto& c : plugin.components) {
      if (c.name == name) return c;
    }
    // Marks the test as failed but still has to return a reference, so it falls back to the first
    // component; the plugin must have at least one.
    ADD_FAILURE() << "no component " << name;
    return plugin.components.front();
  }

  // There are three outcomes: an error when a capability is unusable, an empty optional when
  // nothing is frozen, and a projection otherwise. Tests therefore check the result and then the
  // optional inside it. No uv program is passed here; the test that needs one calls the function
  // directly.
  support::Result<std::optional<runs::CapabilityProjection>> project(
      const protocol::ClaimedRun& claimed) {
    return prepare_capability_projection_with_uv(claimed, work(), scratch(), *caps, std::nullopt);
  }
};

TEST_F(RunCapabilityProjection, SkillsAndStandaloneConnectorsBecomeTheViewAndNamedEntries) {
  HostVariable token("PROJ_TEST_TOKEN", "t0ken");
  // The extra file in a subdirectory lets the permission checks below reach a nested directory and
  // a file within it.
  const auto alpha = install(fx::make_skill(sources(), "alpha", "# A\n", {{"ref/x.md", "x"}}));
  const auto beta = install(fx::make_skill(sources(), "beta"));
  const auto local = connector("files", "/usr/bin/files-mcp", std::nullopt,
                               {{"API_TOKEN", "PROJ_TEST_TOKEN"}});
  const auto plain = connector("plain", "/usr/bin/plain-mcp", std::nullopt);
  const auto remote = connector("remote", std::nullopt, "https://mcp.example/v1",
                                {{"Authorization", "PROJ_TEST_TOKEN"}});
  auto claimed = run();
  freeze_skill(claimed, beta.identity);
  freeze_skill(claimed, alpha.identity);
  // The remote connector comes first and the local one appears twice, so four frozen entries must
  // come out as three servers in sorted order.
  for (const auto* c : {&remote, &local, &plain, &local}) freeze_connector(claimed, c->identity);

  auto projected = project(claimed);
  ASSERT_TRUE(projected) << projected.error().full();
  ASSERT_TRUE(*projected);
  const auto& projection = **projected;

  ASSERT_EQ(projection.skill_view, scratch() / "capabilities" / "skills");
  // Directories count as well: alpha, its SKILL.md, its ref and ref/x.md make four, and beta with
  // its SKILL.md makes six.
  EXPECT_EQ(fx::snapshot(*projection.skill_view).size(), 6u);  // 2 skills, SKILL.md, ref/x.md
  // Directories can be listed and entered by their owner and files can be read, but nobody has a
  // write bit, so the engine gets a view it cannot change by ordinary writes.
  EXPECT_EQ(fx::mode_of(*projection.skill_view), 0500u);
  EXPECT_EQ(fx::mode_of(*projection.skill_view / "alpha" / "ref"), 0500u);
  EXPECT_EQ(fx::mode_of(*projection.skill_view / "alpha" / "ref" / "x.md"), 0400u);

  // A command connector receives its configured values as `env` and runs in the working directory;
  // a URL connector receives them as `headers` and has no `cwd`. A connector without configured
  // values still has an `env`, which is an empty object.
  const json expected = {
      {connector_server_name(local.id),
       {{"command", "/usr/bin/files-mcp"},
        {"args", {"--flag"}},
        {"env", {{"API_TOKEN", "t0ken"}}},
        {"cwd", work().string()}}},
      {connector_server_name(plain.id),
       {{"command", "/usr/bin/plain-mcp"}, {"args", {"--flag"}}, {"env", json::object()},
        {"cwd", work().string()}}},
      {connector_server_name(remote.id),
       {{"url", "https://mcp.example/v1"}, {"headers", {{"Authorization", "t0ken"}}}}}};
  EXPECT_EQ(projection.mcp_servers, expected);
  // nlohmann's default json keeps object keys sorted, so the names are collected in ascending
  // order however `expected` lists them. Equality then proves both the sorting and the removal of
  // the duplicate.
  std::vector<std::string> names;
  for (const auto& [name, entry] : expected.items()) names.push_back(name);
  EXPECT_EQ(projection.required_mcp_servers, names);  // ascending, each once
  EXPECT_TRUE(projection.plugin_directories.empty());
  EXPECT_TRUE(projection.optional_mcp_servers.empty());
  EXPECT_EQ(connector_server_name(local.id).size(), 39u);
  EXPECT_EQ(connector_server_name(local.id).find('-'), std::string::npos);
}

TEST_F(RunCapabilityProjection, NothingFrozenIsNoProjectionAndCodexSkillsGoToTheWorkspace) {
  // Success with an empty optional: a Run without capabilities is not an error, and it is also
  // distinct from a projection whose fields are empty.
  auto empty = project(run());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  const auto alpha = install(fx::make_skill(sources(), "alpha"));
  auto claimed = run("codex");
  freeze_skill(claimed, alpha.identity);
  auto projected = project(claimed);
  ASSERT_TRUE(projected) << projected.error().full();
  ASSERT_TRUE(*projected);
  // There is still a projection for the codex Run, but it names no view, its server map is an
  // empty object rather than null, and nothing was written to the scratch directory.
  EXPECT_FALSE((*projected)->skill_view);
  EXPECT_EQ((*projected)->mcp_servers, json::object());
  EXPECT_TRUE(stdfs::is_empty(scratch()));
  EXPECT_TRUE(stdfs::exists(work() / ".agents" / "skills" / "alpha" / "SKILL.md"));
}

// A try that failed part-way (out of descriptors, say) left plugin copies and a skill view; the
// next try of the Run's projection makes them afresh instead of failing on them.
TEST_F(RunCapabilityProjection, ATryAfterAFailedOneStartsAfresh) {
  // Must precede the creation of the Run's scratch directory, which is placed under the temporary
  // directory in force at that moment.
  test::ScopedTmpdir tmpdir(base().string());
  const auto alpha = install(fx::make_skill(sources(), "alpha"));
  auto claimed = run();
  freeze_skill(claimed, alpha.identity);
  // This local hides the fixture's scratch(): from here on the paths are those of a real Run
  // scratch directory.
  auto scratch = runs::RunScratchDirectory::create(support::Uuid::v7(), claimed.run_id);
  ASSERT_TRUE(scratch) << scratch.error().full();
  // The first leftover sits exactly where the next try has to put the alpha skill. The second is
  // one this Run would never make, since it has no plugin, so its absence at the end shows that
  // old content is cleared and not merely written over.
  stdfs::create_directories(scratch->path() / "capabilities" / "skills" / "alpha");
  stdfs::create_directories(scratch->path() / "plugins" / "left-over");

  RunLoopArgs args;
  // This goes through the asynchronous entry point instead of project(); run_async blocks until it
  // finishes, so passing locals by reference is fine.
  auto projected = test::run_async(
      prepare_run_capability_projection(args, claimed, *scratch, *caps, work(), std::nullopt));
  ASSERT_TRUE(projected) << projected.error().full();
  ASSERT_TRUE(*projected);
  EXPECT_EQ((*projected)->skill_view, scratch->path() / "capabilities" / "skills");
  EXPECT_TRUE(stdfs::exists(scratch->path() / "capabilities" / "skills" / "alpha" / "SKILL.md"));
  EXPECT_FALSE(stdfs::exists(scratch->path() / "plugins"));
}

// An agent-format plugin with a skill, a local and a remote connector, in a "pi" and a "claude"
// Run: copied into the scratch directory, its skill in the view, its connectors resolved against
// the copy, configured values merged where the launch allows.
TEST_F(RunCapabilityProjection, PluginsAreCopiedAndTheirComponentsProjected) {
  HostVariable token("PROJ_TEST_TOKEN", "t0ken");
  const auto tree = sources() / "kit";
  fx::put(tree / "plugin.json",
          R"({"$schema":"https://agent-plugins.org/schemas/1.0.0/plugin.schema.json","name":"kit"})");
  fx::put(tree / "skills" / "hello" / "SKILL.md", fx::skill_md("hello"));
  fx::put(tree / "bin" / "notes", "#!/bin/sh\n");
  // Sets the mode to 0700. The copy is expected at 0500, so copying drops the write bit but keeps
  // the execute bit, without which the connector's command could not be launched.
  stdfs::permissions(tree / "bin" / "notes", stdfs::perms::owner_all);
  fx::put(tree / "mcp.json",
          R"({"$schema":"https://agent-plugins.org/schemas/1.0.0/mcp.schema.json","mcpServers":{)"
          R"("notes":{"type":"stdio","command":"./bin/notes","args":["--root","${PLUGIN_ROOT}"],)"
          R"("env":{"NOTES_MODE":"fast"}},)"
          R"("remote":{"type":"streamable-http","url":"https://mcp.example.com/notes",)"
          R"("headers":{"Authorization":"Bearer static","X-Client":"velmor"}}}})");
  const auto plugin = install_plugin(tree);
  const auto& notes = component(plugin, "notes");
  const auto& remote = component(plugin, "remote");
  // A configuration may not move the plugin's root, and replaces a header whatever its case.
  ASSERT_TRUE(caps->store_connector_configuration(
      {notes.id, {{"PLUGIN_ROOT", "PROJ_TEST_TOKEN"}, {"NOTES_MODE", "PROJ_TEST_TOKEN"}}, true}));
  // The plugin's own file spells the header "Authorization". Only the configured spelling may
  // remain in the entry, because two keys differing in case would send the header twice; X-Client
  // is not configured and keeps its static value.
  ASSERT_TRUE(caps->store_connector_configuration(
      {remote.id, {{"AUTHORIZATION", "PROJ_TEST_TOKEN"}}, true}));

  auto claimed = run();
  // The plugin and its connectors are frozen separately. The notes connector is frozen twice here,
  // yet only two required servers are expected.
  claimed.capabilities.plugins.push_back({plugin.identity});
  freeze_connector(claimed, notes.identity);
  freeze_connector(claimed, remote.identity);
  freeze_connector(claimed, notes.identity);
  auto projected = project(claimed);
  ASSERT_TRUE(projected) << projected.error().full();
  ASSERT_TRUE(*projected);
  const auto& projection = **projected;

  // The copy's directory is named by the content digest that the installation reported, which is
  // how the test finds it.
  const auto copy = scratch() / "plugins" / plugin.content_digest;
  EXPECT_TRUE(projection.plugin_directories.empty());
  EXPECT_EQ(fx::mode_of(copy / "bin"), 0500u);
  EXPECT_EQ(fx::mode_of(copy / "bin" / "notes"), 0500u);
  ASSERT_TRUE(projection.skill_view);
  EXPECT_TRUE(stdfs::exists(*projection.skill_view / "hello" / "SKILL.md"));
  const auto data = [&](const plugins::InstalledComponent& c) {
    return caps->plugin_data_directory(c.identity).string();
  };
  // The relative command and ${PLUGIN_ROOT} both resolve to the copy, never to the source tree,
  // and the working directory is the copy too, unlike a standalone connector's. NOTES_MODE changes
  // from "fast" to the configured "t0ken", while PLUGIN_ROOT keeps the copy's path although the
  // configuration names it.
  const json expected = {
      {connector_server_name(notes.id),
       {{"command", (copy / "bin" / "notes").string()},
        {"args", {"--root", copy.string()}},
        {"env", {{"NOTES_MODE", "t0ken"}, {"PLUGIN_ROOT", copy.string()}, {"PLUGIN_DATA", data(notes)}}},
        {"cwd", copy.string()}}},
      {connector_server_name(remote.id),
       {{"url", "https://mcp.example.com/notes"},
        {"headers", {{"AUTHORIZATION", "t0ken"}, {"X-Client", "velmor"}}}}}};
  EXPECT_EQ(projection.mcp_servers, expected);
  EXPECT_EQ(projection.required_mcp_servers.size(), 2u);

  // Claude Code loads an agent-format plugin's skills from the view too; a plugin that is
  // switched off on this host is not projected at all.
  stdfs::remove_all(scratch());
  stdfs::create_directories(scratch());
  auto library = plugins::PluginLibrary::open(caps->library());
  // The same claim is projected again below, so the switch is the one thing that can turn the
  // earlier success into a refusal.
  ASSERT_TRUE(library->set_enabled(plugin.id, false));
  auto refused = project(claimed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "Plugin is unavailable");
}

// A "claude" plugin's copy for a Claude Run carries every MCP file of the plugin, and each is
// rewritten for a uv connector: one over the manifest's bound fails the projection, and so the
// Run (before its engine, as any failed projection does), by its size.
TEST_F(RunCapabilityProjection, AClaudeCopysMcpFilePastTheManifestBoundFailsTheProjection) {
  const std::string uv_entry = R"({"mcpServers":{"tavu":{"command":"./bin/tavu-mcp"}}})";
  // Numbers the trees and plugin names, kit-1 and kit-2, so the second round installs a different
  // plugin instead of meeting the first.
  int n = 0;
  // The two sizes sit on either side of the bound: a file of exactly the limit is accepted, and
  // one byte more is refused.
  for (const std::size_t size : {plugins::kMcpFileByteLimit, plugins::kMcpFileByteLimit + 1}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const auto tree = sources() / ("kit-" + std::to_string(++n));
    fx::put(tree / ".claude-plugin" / "plugin.json",
            R"({"name":"kit)" + std::to_string(n) +
                R"(","version":"1.0.0","description":"A kit","author":"Kit Team",)"
                R"("mcpServers":{"tavu":{"command":"./bin/tavu-mcp"}}})");
    std::string extra = uv_entry;
    // Pads with trailing spaces, which JSON ignores, so the file has the exact size wanted and
    // still parses. Only its length can then cause the refusal.
    extra.resize(size, ' ');
    fx::put(tree / ".mcp.json", extra);
    // Installation succeeds for both sizes; the bound on this file is met only when the Run is
    // projected.
    const auto plugin = install_plugin(tree);
    stdfs::remove_all(scratch());
    stdfs::create_directories(scratch());
    auto claimed = run("claude");
    claimed.capabilities.plugins.push_back({plugin.identity});
    const auto projected =
        prepare_capability_projection_with_uv(claimed, work(), scratch(), *caps, "/bin/true");
    if (size > plugins::kMcpFileByteLimit) {
      ASSERT_FALSE(projected);
      EXPECT_EQ(projected.error().full(), "Plugin MCP file exceeds its size limit");
      continue;
    }
    ASSERT_TRUE(projected) << projected.error().full();
    const auto copy = scratch() / "plugins" / plugin.content_digest;
    const json rewritten = json::parse(test::read_file((copy / ".mcp.json").string()));
    EXPECT_EQ(rewritten["mcpServers"]["tavu"]["command"], "/bin/true");
  }
}

// Every way a frozen capability can be unusable on this host now: the Run fails before its
// engine with the reason.
TEST_F(RunCapabilityProjection, UnusableFrozenCapabilitiesFailTheProjection) {
  HostVariable token("PROJ_TEST_TOKEN", "t0ken");
  const auto disabled = install(fx::make_skill(sources() / "d", "disabled"));
  ASSERT_TRUE(caps->set_enabled(disabled.id, false));
  const auto blocked = install(fx::make_skill(sources() / "b", "blocked"));
  ASSERT_TRUE(caps->set_security_blocked(blocked.id, true));
  // Two skills of one name install side by side from different sources. Each is usable alone, and
  // they collide only in a Run that freezes both, because the view has one directory per name.
  const auto twin_one = install(fx::make_skill(sources() / "one", "twin"));
  const auto twin_two = install(fx::make_skill(sources() / "two", "twin"));
  const auto unverified = connector("unverified", "/bin/u", std::nullopt);
  ASSERT_TRUE(caps->set_connector_configuration_verified(unverified.id, false));
  const auto unconfigured = connector("unconfigured", "/bin/n", std::nullopt);
  // remove() returns false when there was no file, so the assertion also proves that the record
  // existed and that its loss is what the case tests.
  ASSERT_TRUE(stdfs::remove(capabilities::connector_configuration_path(root(), unconfigured.id)));
  const auto off = connector("off", "/bin/o", std::nullopt);
  ASSERT_TRUE(caps->set_enabled(off.id, false));
  const auto unlaunchable = connector("unlaunchable", "/bin/l", std::nullopt);
  ASSERT_TRUE(stdfs::remove(capabilities::connector_launch_path(root(), unlaunchable.id)));
  // Declared outside the block so that the connector outlives the host variable: it is configured
  // while the variable is set and projected after it is gone.
  capabilities::InstalledMcpConnector unset;
  {
    HostVariable gone("PROJ_TEST_GONE", "x");  // set when it was configured
    unset = connector("unset", "/bin/s", std::nullopt, {{"API_TOKEN", "PROJ_TEST_GONE"}});
  }

  struct Case {
    std::string name;
    std::vector<std::string> skills;
    std::vector<std::string> connectors;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"disabled skill", {disabled.identity}, {}, "Skill is unavailable"},
      {"blocked skill", {blocked.identity}, {}, "Skill is unavailable"},
      {"unknown skill", {"velmor/local/nowhere"}, {}, "Skill is unavailable"},
      {"one name twice", {twin_one.identity, twin_two.identity}, {},
       "frozen Skill names collide in the Run projection"},
      {"unverified configuration", {}, {unverified.identity}, "connector configuration unavailable"},
      {"no configuration", {}, {unconfigured.identity}, "connector configuration unavailable"},
      {"host variable unset", {}, {unset.identity},
       "Host environment variable PROJ_TEST_GONE is not set for this Runtime Host"},
      {"disabled connector", {}, {off.identity}, "MCP Connector is unavailable"},
      {"no launch record", {}, {unlaunchable.identity}, "connector launch unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty scratch directory, so a refusal cannot come from what an
    // earlier case left there.
    stdfs::remove_all(scratch());
    stdfs::create_directories(scratch());
    auto claimed = run();
    for (const auto& identity : c.skills) freeze_skill(claimed, identity);
    for (const auto& identity : c.connectors) freeze_connector(claimed, identity);
    auto projected = project(claimed);
    // Fatal, because the next line reads the error, which a successful result does not have; a
    // wrong message, by contrast, lets the remaining cases run.
    ASSERT_FALSE(projected);
    EXPECT_EQ(projected.error().full(), c.error);
  }

  // twin_one is usable by itself, so the refusal can only come from the absent working directory.
  auto without_directory = run();
  freeze_skill(without_directory, twin_one.identity);
  auto refused = prepare_capability_projection_with_uv(without_directory, std::nullopt, scratch(),
                                                       *caps, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "capability-bound Run without a working directory");
}

}  // namespace
}  // namespace velmor::run_loop
