/*
 * Drives the on-disk plugin library from staging to removal, and the filter that trims a copied
 * native plugin. In the fixture tests a source tree is written to a temporary directory, staged as
 * an inspection and installed by handing back that inspection's id and digest; an accepted install
 * consumes the staging and leaves a release that names a content object by its digest. Tests check
 * this by counting entries under the library root, so the order of steps inside a test matters.
 * The last two tests do without the fixture, since they need control over the first open or only a
 * bare directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin_fixtures.hpp"
#include "plugins/plugin_components.hpp"
#include "plugins/plugin_library.hpp"
#include "plugins/plugin_manifest.hpp"
#include "support/process.hpp"

namespace velmor::plugins {
namespace {

namespace stdfs = std::filesystem;
using namespace test_fixtures;

class PluginLibraryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here is fatal, and gtest then skips the test body, so the tests may use
  // library_ without checking that it holds a value.
  void SetUp() override {
    auto opened = PluginLibrary::open(stdfs::path(dir_.path()) / "library");
    ASSERT_TRUE(opened) << opened.error().full();
    library_.emplace(std::move(*opened));
  }

  // Clears the root before writing, so a reused name holds exactly the given files. Leftovers from
  // an earlier call would change the digest and break comparisons of equal content.
  stdfs::path tree(const std::string& name, const std::map<std::string, std::string>& files) {
    const auto root = stdfs::path(dir_.path()) / "sources" / name;
    stdfs::remove_all(root);
    put_tree(root, files);
    return root;
  }

  // The location feeds the package identity, not the content digest. Keeping the default lets
  // later stagings count as versions of one package; passing different locations gives separate
  // packages even for equal files.
  PluginInspection stage(const stdfs::path& root, std::string location = "plugins/demo") {
    auto staged = library_->inspect_directory(
        {PluginSourceKind::local_directory, std::move(location), std::nullopt, std::nullopt,
         std::nullopt},
        root, std::nullopt);
    EXPECT_TRUE(staged) << staged.error().full();
    return *staged;
  }

  // Hands back the id and digest that the inspection reported, which is the pair install compares
  // with what is staged.
  InstalledPlugin install(const PluginInspection& staged) {
    auto installed = library_->install(staged.inspection_id, staged.content_digest);
    EXPECT_TRUE(installed) << installed.error().full();
    return *installed;
  }

  // Counts direct entries only, not nested files. The iterator throws if the directory is absent,
  // so a count of zero also shows that the directory itself is still there.
  std::size_t count(const char* sub) const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(library_->root() / sub)) ++n;
    return n;
  }

  // Declared before library_ so that it is destroyed after it: the library goes away while its
  // directory still exists.
  test::TempDir dir_;
  std::optional<PluginLibrary> library_;
};

// The body changes the skill text without touching the manifest, which is how a test gets other
// content under the same version. The version and description are spliced into the JSON unescaped,
// so they must not hold quotes or backslashes.
std::map<std::string, std::string> claude_plugin(const std::string& version,
                                                 const std::string& body = "Use it.\n",
                                                 const std::string& description = "A demo") {
  return {{".claude-plugin/plugin.json",
           R"({"name":"demo","version":")" + version + R"(","description":")" + description +
               R"(","author":"Demo Team","skills":"skills"})"},
          {"skills/tidy/SKILL.md", skill_md("tidy", body)}};
}

TEST_F(PluginLibraryTest, StagingInstallingShortcutAndRemoval) {
  const auto first = stage(tree("v1", claude_plugin("1.0.0")));
  EXPECT_EQ(library_->read_inspection(first.inspection_id)->content_digest, first.content_digest);

  const auto installed = install(first);
  // No policy is passed to install; a package from a local directory comes out pinned.
  EXPECT_EQ(installed.update_policy, PluginUpdatePolicy::pinned);
  EXPECT_TRUE(installed.enabled);
  EXPECT_TRUE(stdfs::is_directory(*library_->snapshot_path(first.content_digest)));
  EXPECT_EQ(count("inspections"), 0U);
  EXPECT_FALSE(library_->install(first.inspection_id, first.content_digest))
      << "a consumed inspection cannot be installed twice";

  // The same content again is the shortcut: no new release, the staging goes.
  const auto again = stage(tree("v1", claude_plugin("1.0.0")));
  const auto same = install(again);
  EXPECT_EQ(same.release_id, installed.release_id);
  EXPECT_EQ(count("releases"), 1U);
  EXPECT_EQ(count("inspections"), 0U);

  // Same version, other content: refused for a Claude plugin.
  const auto changed = stage(tree("v1b", claude_plugin("1.0.0", "Changed.\n")));
  EXPECT_EQ(library_->install(changed.inspection_id, changed.content_digest).error().message(),
            "Plugin version is already installed with different content");
  // Unlike an accepted install, the refusal is followed by an explicit discard of the staging.
  ASSERT_TRUE(library_->discard_inspection(changed.inspection_id));

  // A new version replaces the release and drops the old object.
  const auto second = stage(tree("v2", claude_plugin("1.1.0", "Changed.\n")));
  const auto updated = install(second);
  // The package id survives an update while the release id changes, so flags and removal below can
  // keep using the first id.
  EXPECT_EQ(updated.id, installed.id);
  EXPECT_NE(updated.release_id, installed.release_id);
  EXPECT_EQ(count("releases"), 1U);
  EXPECT_FALSE(library_->snapshot_path(first.content_digest));

  // Flags and listing.
  auto disabled = library_->set_enabled(installed.id, false);
  ASSERT_TRUE(disabled);
  // Disabling the package shows in its components too, not just in the package's own flag.
  EXPECT_FALSE(disabled->components.at(0).enabled);
  auto policy = library_->set_update_policy(installed.id, PluginUpdatePolicy::automatic);
  EXPECT_EQ(policy->update_policy, PluginUpdatePolicy::automatic);
  EXPECT_EQ(library_->inventory()->size(), 1U);

  // No other release names the content, so removing the package empties both releases and objects.
  ASSERT_TRUE(library_->remove(installed.id));
  EXPECT_EQ(library_->detail(installed.id).error().message(), "Package is not installed");
  EXPECT_EQ(count("releases"), 0U);
  EXPECT_EQ(count("objects"), 0U);
}

TEST_F(PluginLibraryTest, StagedCopiesKeepExecuteBitsAndReplaceAStrayRecord) {
  const auto source = stdfs::path(dir_.path()) / "agent";
  stdfs::copy(kFixtures / "agent", source, stdfs::copy_options::recursive);
  // This text is not a JSON record, so the read at the end of the test can succeed only if staging
  // wrote its own record over it.
  put(source / ".velmor-inspection.json", "stray");
  stdfs::create_directories(source / "empty");
  const auto staged = stage(source);
  const auto copy = library_->inspection_path(staged.inspection_id);
  EXPECT_NE(stdfs::status(copy / "bin/notes").permissions() & stdfs::perms::owner_exec,
            stdfs::perms::none);
  // The counterpart to the script above: the execute bit follows each source file and is not
  // simply set on the whole copy.
  EXPECT_EQ(stdfs::status(copy / "plugin.json").permissions() & stdfs::perms::owner_exec,
            stdfs::perms::none);
  EXPECT_FALSE(stdfs::exists(copy / "empty"));
  EXPECT_EQ(library_->read_inspection(staged.inspection_id)->content_digest, staged.content_digest);
}

// Two packages with equal files share one object, and the object must outlive the first removal
// because the other release still names it.
TEST_F(PluginLibraryTest, SharedObjectsAreReusedAndKeptWhileNamed) {
  const auto files = claude_plugin("1.0.0");
  const auto a = install(stage(tree("a", files), "one/demo"));
  const auto staged_b = stage(tree("b", files), "two/demo");
  const auto b = install(staged_b);
  EXPECT_NE(a.identity, b.identity);
  EXPECT_EQ(a.content_digest, b.content_digest);
  EXPECT_EQ(count("objects"), 1U);
  // The object already existed when the second package was installed, yet its staging must still
  // be cleared away.
  EXPECT_FALSE(stdfs::exists(library_->inspection_path(staged_b.inspection_id)));
  ASSERT_TRUE(library_->remove(a.id));
  EXPECT_EQ(count("objects"), 1U);
  ASSERT_TRUE(library_->remove(b.id));
  EXPECT_EQ(count("objects"), 0U);
}

TEST_F(PluginLibraryTest, VerificationRefusesChangedStagings) {
  const auto staged = stage(tree("v1", claude_plugin("1.0.0")));
  // The right length and only hex digits, so the refusal comes from the mismatch with the staged
  // digest and not from its form. The staging stays in place for the next step.
  EXPECT_EQ(library_->install(staged.inspection_id, std::string(64, '0')).error().message(),
            "Plugin inspection identity, digest, or compatibility changed");
  // The caller's digest and the record still agree here; only the files differ. Install must
  // therefore look at the tree again and not rely on the record alone.
  put(library_->inspection_path(staged.inspection_id) / "skills/tidy/extra.txt", "new");
  EXPECT_EQ(library_->install(staged.inspection_id, staged.content_digest).error().message(),
            "Plugin source changed after inspection");
}

TEST_F(PluginLibraryTest, StoreEdges) {
  // The form is checked before any lookup: 63 characters are too few, and 64 characters ending in
  // g are not all hex.
  EXPECT_EQ(library_->snapshot_path(std::string(63, 'a')).error().message(), "invalid Plugin digest");
  EXPECT_EQ(library_->snapshot_path(std::string(63, 'a') + "g").error().message(),
            "invalid Plugin digest");
  // Upper-case hex passes the form check, so this fails later, because no such object is stored.
  EXPECT_EQ(library_->snapshot_path(std::string(64, 'A')).error().message(),
            "Plugin snapshot is unavailable");
  // Removing a release that does not exist counts as success, so a removal can be repeated.
  EXPECT_TRUE(PluginLibrary::remove_release(library_->root(), support::Uuid::v7()));
  EXPECT_TRUE(PluginLibrary::open(stdfs::path(dir_.path()) / "library"));
  // An explicit policy wins over the source kind; the kind decides only when none is given.
  EXPECT_EQ(default_policy(std::nullopt, PluginSourceKind::git), PluginUpdatePolicy::manual);
  EXPECT_EQ(default_policy(PluginUpdatePolicy::pinned, PluginSourceKind::npm),
            PluginUpdatePolicy::pinned);

  // A release whose digest is not ours never names an object outside the library.
  const auto victim = stdfs::path(dir_.path()) / "victim";
  put(victim / "keep", "x");
  PluginRelease forged;
  forged.release_id = support::Uuid::v7();
  // Joined to the objects directory, the three steps up pass plugins and library and end in the
  // temporary directory, so the path would name the victim directory created above.
  forged.content_digest = "../../../victim";
  // Written straight into releases under the file name the library uses, since install would not
  // produce such a digest.
  put(library_->root() / "releases" / (forged.release_id.to_string() + ".json"),
      wire::write_text(forged));
  EXPECT_TRUE(PluginLibrary::remove_release(library_->root(), forged.release_id));
  EXPECT_TRUE(stdfs::exists(victim / "keep"));
}

TEST_F(PluginLibraryTest, AutomaticUpdateSafety) {
  // The servers argument is a raw JSON object placed into the manifest as it is, so each case can
  // vary the connector alone.
  const auto manifest = [](const std::string& version, const std::string& servers) {
    return std::map<std::string, std::string>{
        {".claude-plugin/plugin.json",
         R"({"name":"demo","version":")" + version +
             R"(","description":"d","author":"A","skills":"skills","mcpServers":)" + servers + "}"},
        {"skills/tidy/SKILL.md", skill_md("tidy")}};
  };
  const std::string base = R"({"lint":{"command":"npx","args":["lint"],"env":{"T":"${TOKEN}"}}})";
  const auto installed = install(stage(tree("base", manifest("1.0.0", base))));
  // The name labels the failure trace and also names the source directory, so it must be unique
  // and usable as a path.
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    bool safe;
  };
  auto skill_changed = manifest("1.0.1", base);
  skill_changed["skills/tidy/SKILL.md"] = skill_md("tidy", "New text.\n");
  // Each refused case departs from the base connector in one respect, for example npx becoming
  // node with arguments and environment unchanged, so a failure points at the field that was
  // missed.
  const std::vector<Case> cases = {
      {"same components, new skill text", skill_changed, true},
      {"changed command", manifest("1.0.1", R"({"lint":{"command":"node","args":["lint"],"env":{"T":"${TOKEN}"}}})"), false},
      {"changed arguments", manifest("1.0.1", R"({"lint":{"command":"npx","args":["other"],"env":{"T":"${TOKEN}"}}})"), false},
      {"added connector", manifest("1.0.1", R"({"lint":{"command":"npx","args":["lint"],"env":{"T":"${TOKEN}"}},"more":{"command":"x"}})"), false},
      {"changed host variable", manifest("1.0.1", R"({"lint":{"command":"npx","args":["lint"],"env":{"T":"${OTHER}"}}})"), false},
  };
  // None of these stagings is installed, so every case is compared with the same 1.0.0 package.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto staged = stage(tree(c.name, c.files));
    auto safe = library_->automatic_update_is_safe(installed.id, staged);
    // An unsafe update is an ordinary false, not an error; the outer result only tells whether the
    // question could be answered.
    ASSERT_TRUE(safe) << safe.error().full();
    EXPECT_EQ(*safe, c.safe);
  }
}

}  // namespace
}  // namespace velmor::plugins

namespace velmor::plugins {
namespace {

// A staging cut short (no record yet) leaves a tree nothing reads: the first open of the library
// in a process removes it and keeps complete inspections; later opens leave stagings alone,
// since one of this process may be under way.
TEST(PluginLibrarySweep, FirstOpenRemovesInspectionTreesWithoutTheirRecord) {
  // The fixture is not used because its SetUp would already have made the first open, before the
  // trees below exist.
  test::TempDir dir;
  const auto library_dir = stdfs::path(dir.path()) / "library";
  const auto inspections = library_dir / "plugins" / "inspections";
  const std::string partial = "0190a1b2-c3d4-7e5f-8a9b-000000000001";
  const std::string complete = "0190a1b2-c3d4-7e5f-8a9b-000000000002";
  put(inspections / partial / ".claude-plugin" / "plugin.json", claude_manifest());
  put(inspections / complete / ".claude-plugin" / "plugin.json", claude_manifest());
  // This record is the only difference between the two trees, and an empty JSON object is enough
  // to keep one.
  put(inspections / complete / std::string(kInspectionRecordName), "{}");

  ASSERT_TRUE(PluginLibrary::open(library_dir));
  EXPECT_FALSE(stdfs::exists(inspections / partial));
  EXPECT_TRUE(stdfs::exists(inspections / complete / std::string(kInspectionRecordName)));

  const std::string in_progress = "0190a1b2-c3d4-7e5f-8a9b-000000000003";
  // In the same state as the partial tree removed above, so only the earlier open of this library
  // explains why it survives.
  put(inspections / in_progress / "file", "x");
  ASSERT_TRUE(PluginLibrary::open(library_dir));
  EXPECT_TRUE(stdfs::exists(inspections / in_progress / "file"));
}

TEST(NativeCopyFilter, KeepsOnlyWhatTheInspectionAccepted) {
  using namespace test_fixtures;
  test::TempDir dir;
  const stdfs::path copy = stdfs::path(dir.path()) / "copy";
  // Holds one good and one bad entry of each kind: a command with a space in it, and a skill whose
  // declared name c differs from its directory b.
  put_tree(copy, {{"plugin.json", agent_manifest()},
                  {"mcp.json", agent_mcp(R"({"bad":{"type":"stdio","command":"a b"},"good":{"type":"stdio","command":"node"}})")},
                  {"skills/ok/SKILL.md", skill_md("ok")},
                  {"skills/b/SKILL.md", skill_md("c")},
                  {"skills/b/notes.txt", "kept"}});
  auto inspection = inspect_snapshot(copy, {PluginSourceKind::local_directory, "x", {}, {}, {}},
                                     std::nullopt);
  ASSERT_TRUE(inspection) << inspection.error().full();
  ASSERT_TRUE(filter_standard_native_components(copy, *inspection));
  // The file is written anew: the bad server is gone, the schema is kept, and keys come out
  // sorted, with command before type although the input had them the other way round.
  EXPECT_EQ(test::read_file((copy / "mcp.json").string()),
            std::string(R"({"$schema":")") + test_fixtures::kAgentMcpSchema +
                R"(","mcpServers":{"good":{"command":"node","type":"stdio"}}})");
  EXPECT_TRUE(stdfs::exists(copy / "skills/ok/SKILL.md"));
  // Only the skill's SKILL.md goes; other files in its directory stay.
  EXPECT_FALSE(stdfs::exists(copy / "skills/b/SKILL.md"));
  EXPECT_TRUE(stdfs::exists(copy / "skills/b/notes.txt"));

  // No connector kept: the file goes.
  std::erase_if(inspection->components,
                [](const auto& c) { return c.kind == PluginComponentKind::mcp_connector; });
  // The inspection was edited in memory while the file still lists a server, so the filter follows
  // the components it is handed.
  ASSERT_TRUE(filter_standard_native_components(copy, *inspection));
  EXPECT_FALSE(stdfs::exists(copy / "mcp.json"));

  // A Claude-only copy is left alone.
  const stdfs::path claude = stdfs::path(dir.path()) / "claude";
  // Includes an mcp.json on purpose: the previous step deleted a file of that name, and here the
  // manifest format must prevent it.
  put_tree(claude, {{".claude-plugin/plugin.json", claude_manifest()}, {"mcp.json", "{}"}});
  const auto before = listing(claude);
  PluginInspection claude_inspection;
  claude_inspection.manifest_formats = {"claude"};
  ASSERT_TRUE(filter_standard_native_components(claude, claude_inspection));
  EXPECT_EQ(listing(claude), before);
}

}  // namespace
}  // namespace velmor::plugins
