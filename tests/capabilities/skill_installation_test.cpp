/*
 * Exercises the path a skill takes from a directory on disk to an installed release: inspecting a
 * source leaves a JSON record under library/inspections, and installing redeems that record by its
 * id together with the content digest the inspection returned. The tests look at files in the
 * store as well as at returned values, so a step that answers correctly but leaves the wrong state
 * behind can still fail. Inventory and readiness are read back from the same store, in one case
 * after it was altered directly. Sources and identities that break a rule are checked for their
 * exact message.
 */
#include "capabilities/skill_installation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "capabilities/capability_fixtures.hpp"
#include "capabilities/installation_store.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using test_fixtures::make_skill;
using test_fixtures::put;

class SkillInstallation : public test_fixtures::CapabilityStore {
 protected:
  stdfs::path inspections() const { return root() / "library" / "inspections"; }
  // A store that has recorded nothing yet may lack the directory, and iterating over a missing
  // path throws, so that case counts as zero.
  std::size_t inspection_count() const {
    if (!stdfs::exists(inspections())) return 0;
    return static_cast<std::size_t>(
        std::distance(stdfs::directory_iterator(inspections()), stdfs::directory_iterator()));
  }
  // An empty location stands for the path of the directory itself. Archive and git tests pass a
  // location of their own while the tree is still read from `dir`.
  support::Result<SkillInspection> inspect(const stdfs::path& dir,
                                           SkillSourceKind kind = SkillSourceKind::local_directory,
                                           const std::string& location = "") {
    const SkillSource source{kind, location.empty() ? dir.string() : location, std::nullopt};
    return caps->inspect_skill_source(source, dir, std::nullopt);
  }
};

TEST_F(SkillInstallation, InspectInstallUpdateAndTheInventory) {
  const auto dir = make_skill(base() / "src", "notes", "# v1\n", {{"ref/a.txt", "a"}});
  auto preview = inspect(dir);
  ASSERT_TRUE(preview) << preview.error().full();
  EXPECT_EQ(preview->identity, direct_package_identity("LocalDirectory", dir.string(), "notes"));
  // SKILL.md and ref/a.txt: the count covers the whole tree, not just the manifest.
  EXPECT_EQ(preview->file_count, 2u);
  const auto record_file =
      inspections() / ("skill-" + preview->inspection_id.to_string() + ".json");
  auto stored = read_stored_skill_inspection(test::read_file(record_file));
  ASSERT_TRUE(stored) << stored.error().full();
  // The record holds the canonical path, so the expected value is resolved the same way; the
  // temporary base may itself be reached through a symbolic link.
  EXPECT_EQ(stored->source_path, stdfs::canonical(dir).string());

  // A wrong digest must not use up the record: the install that follows redeems the same
  // inspection id and succeeds.
  auto wrong = caps->install_skill_inspection(preview->inspection_id, std::string(64, '0'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "Skill inspection identity or expected digest does not match");

  auto installed = caps->install_skill_inspection(preview->inspection_id, preview->content_digest);
  ASSERT_TRUE(installed) << installed.error().full();
  EXPECT_EQ(installed->identity, preview->identity);
  EXPECT_EQ(installed->provenance, "direct");
  EXPECT_TRUE(installed->enabled);
  EXPECT_EQ(installed->update_policy, "pinned");
  EXPECT_EQ(installed->file_count, 2u);
  // A successful install consumes its record, which is why the second attempt with the very same
  // id and digest finds nothing to redeem.
  EXPECT_FALSE(stdfs::exists(record_file));
  auto twice = caps->install_skill_inspection(preview->inspection_id, preview->content_digest);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Skill inspection is unavailable");

  // The same content again: nothing stored, the installed skill comes back, the record goes.
  auto same = inspect(dir);
  auto unchanged = caps->install_skill_inspection(same->inspection_id, same->content_digest);
  ASSERT_TRUE(unchanged) << unchanged.error().full();
  // Compares the whole value, so the release id has to be the old one too, not just the digest.
  EXPECT_EQ(*unchanged, *installed);
  EXPECT_EQ(inspection_count(), 0u);

  // New content: same installation, a new current release, the previous one gone.
  ASSERT_TRUE(caps->set_enabled(installed->id, false));
  // Same directory and same name, hence the same identity: this is an update of the installation
  // above and not a second skill. It was disabled first because a fresh install comes up enabled,
  // so a false flag afterwards can only have been carried over.
  make_skill(base() / "src", "notes", "# v2\n");
  auto next = inspect(dir);
  auto updated = caps->install_skill_inspection(next->inspection_id, next->content_digest);
  ASSERT_TRUE(updated) << updated.error().full();
  EXPECT_NE(updated->id, installed->id);
  EXPECT_EQ(updated->content_digest, next->content_digest);
  EXPECT_FALSE(updated->enabled);  // flags stay with the installation
  // Two layers: the lookup itself succeeds, and the optional inside it is empty because the old
  // release is gone.
  EXPECT_FALSE(caps->load_release(installed->id).value().has_value());
  auto inventory = caps->inventory();
  ASSERT_TRUE(inventory) << inventory.error().full();
  ASSERT_EQ(inventory->skills.size(), 1u);
  EXPECT_EQ(inventory->skills[0], *updated);
}

// The rename leaves SKILL.md saying "notes" inside a directory called "other". The same tree is
// refused as a local directory and accepted as an archive or a git source, so the rule depends on
// the source kind.
TEST_F(SkillInstallation, LocalDirectoriesMustBeNamedAfterTheirSkill) {
  const auto dir = make_skill(base() / "src", "notes");
  const auto renamed = base() / "src" / "other";
  stdfs::rename(dir, renamed);
  auto refused = inspect(renamed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Skill directory name must match its SKILL.md name: notes");
  EXPECT_TRUE(inspect(renamed, SkillSourceKind::local_archive, "/downloads/x.zip"));
  EXPECT_TRUE(inspect(renamed, SkillSourceKind::git, "https://example.com/r.git"));
}

TEST_F(SkillInstallation, InventorySortsByNameThenIdAndSkipsPlugins) {
  const auto b = install(make_skill(base() / "one", "beta"));
  const auto a1 = install(make_skill(base() / "one", "alpha"));
  // The second "alpha" lives under another parent directory, so it has its own identity and is
  // installed beside the first instead of updating it.
  const auto a2 = install(make_skill(base() / "two", "alpha", "# another\n"));
  auto store = PackageInstallationStore::open(root() / "library");
  // Written straight into the store that the inventory reads; the size of three below shows that
  // the plugin record is left out.
  ASSERT_TRUE(store->create("plugin:x", "plugin", support::Uuid::v7(), true, false, "auto"));
  auto inventory = caps->inventory();
  ASSERT_TRUE(inventory) << inventory.error().full();
  ASSERT_EQ(inventory->skills.size(), 3u);
  // Equal names fall back to the id. Taking min and max keeps the check independent of which of
  // the two ids sorts first.
  EXPECT_EQ(inventory->skills[0].id, std::min(a1.id, a2.id));
  EXPECT_EQ(inventory->skills[1].id, std::max(a1.id, a2.id));
  EXPECT_EQ(inventory->skills[2].id, b.id);

  // A standalone record whose release metadata is gone fails the whole inventory.
  stdfs::remove(root() / "library" / "releases" / (b.id.to_string() + ".json"));
  EXPECT_FALSE(caps->inventory());
}

TEST_F(SkillInstallation, ReadinessOfEachIdentityInOrder) {
  const auto ready = install(make_skill(base() / "s", "ready-one"));
  const auto disabled = install(make_skill(base() / "s", "off"));
  const auto blocked = install(make_skill(base() / "s", "blocked"));
  ASSERT_TRUE(caps->set_enabled(disabled.id, false));
  ASSERT_TRUE(caps->set_enabled(blocked.id, false));
  // This skill is both disabled and blocked, so the first answer below shows that the block takes
  // precedence over the disabled flag.
  ASSERT_TRUE(caps->set_security_blocked(blocked.id, true));
  // The order is neither that of installation nor alphabetical, so the answers must follow the
  // question. An unknown identity in the middle gets an answer of its own and does not fail the
  // call.
  const std::vector<std::string> asked = {blocked.identity, "velmor/local/missing", ready.identity,
                                          disabled.identity};
  auto answers = caps->standalone_skill_readiness(asked);
  ASSERT_TRUE(answers) << answers.error().full();
  ASSERT_EQ(answers->size(), 4u);
  EXPECT_EQ((*answers)[0].status, SkillReadiness::security_blocked);
  EXPECT_EQ((*answers)[1].status, SkillReadiness::missing);
  EXPECT_EQ(protocol::wire::write_text((*answers)[1]),
            R"({"identity":"velmor/local/missing","status":"missing","release":null})");
  EXPECT_EQ((*answers)[2].status, SkillReadiness::ready);
  EXPECT_EQ((*answers)[2].release->id, ready.id);
  EXPECT_EQ((*answers)[3].status, SkillReadiness::disabled);
  EXPECT_TRUE(caps->standalone_skill_readiness({})->empty());

  const std::string long_segment(129, 'a');
  // Each list breaks one rule: a repeated identity, a lone segment, seven segments, an empty
  // segment, a segment of 129 characters, a space, and a letter outside ASCII. The call fails as a
  // whole with one message; the check after the loop shows that 128 characters still pass.
  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"a/b", "a/b"},
                                             {"single"},
                                             {"a/b/c/d/e/f/g"},
                                             {"a//b"},
                                             {"a/" + long_segment},
                                             {"a/b c"},
                                             {"a/é"}}) {
    auto refused = caps->standalone_skill_readiness(bad);
    ASSERT_FALSE(refused) << bad.front();
    EXPECT_EQ(refused.error().message(), "Standalone Skill preflight identity is invalid");
  }
  EXPECT_TRUE(
      caps->standalone_skill_readiness(std::vector<std::string>{"a/" + std::string(128, 'b')}));
}

// A hostile tree is refused while it is read: nothing is stored, and no file is read past what
// the budget allows (a FIFO would block a reader that opened it, a huge sparse file would take
// minutes to read).
TEST_F(SkillInstallation, HostileTreesAreRefusedWithoutAnInspectionRecord) {
  const std::string kLimits = "Skill source exceeds bounded file limits";
  // Each entry pairs the expected message with a function that spoils a skill directory. An ASSERT
  // inside such a function returns from that function only, so the loop still goes on to inspect.
  const std::vector<std::pair<std::string, std::function<void(const stdfs::path&)>>> trees = {
      {"Skill source contains a symbolic link",
       [](const stdfs::path& dir) { stdfs::create_symlink("/etc/passwd", dir / "link"); }},
      {"Skill source contains an unsupported file",
       [](const stdfs::path& dir) { ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0); }},
      {kLimits,
       [](const stdfs::path& dir) {
         // With SKILL.md this makes 129 files, each tiny, so the number of files and not their
         // size must trip the limit.
         for (int i = 0; i < 128; ++i) put(dir / "many" / std::to_string(i), "x");
       }},
      {kLimits,
       [](const stdfs::path& dir) {
         const auto md = test::read_file(dir / "SKILL.md");
         // Sized so that both files together hold one byte more than 2 MiB: with a SKILL.md of 20
         // bytes, "big" gets 2097133 and the total is 2097153.
         put(dir / "big", std::string(2 * 1024 * 1024 + 1 - md.size(), 'x'));
       }},
      {kLimits,
       [](const stdfs::path& dir) {
         const int fd = ::open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
         ASSERT_GE(fd, 0);
         // Gives the file a length of 1 TiB without writing any data, so the tree costs almost no
         // disk space.
         ASSERT_EQ(::ftruncate(fd, off_t{1} << 40), 0);
         ::close(fd);
       }},
      {kLimits,
       [](const stdfs::path& dir) {
         auto deep = dir;
         // Puts the file 65 directories down, while the tree stays small in files and bytes.
         for (int i = 0; i < 65; ++i) deep /= "d";
         put(deep / "f", "x");
       }},
  };
  for (const auto& [expected, plant] : trees) {
    const auto dir = make_skill(base() / "hostile", "notes");
    plant(dir);
    auto refused = inspect(dir);
    ASSERT_FALSE(refused) << expected;
    EXPECT_EQ(refused.error().message(), expected);
    EXPECT_EQ(inspection_count(), 0u);
  }
}

}  // namespace
}  // namespace velmor::capabilities
