#include "capabilities/installation_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "capabilities/capability_fixtures.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using test_fixtures::put;

const auto kRelease = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4c01");

class InstallationStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = PackageInstallationStore::open(library());
    ASSERT_TRUE(opened) << opened.error().full();
    store.emplace(std::move(*opened));
  }
  stdfs::path library() const { return stdfs::path(temp.path()) / "library"; }
  stdfs::path file_of(const support::Uuid& id) const {
    return library() / "installations" / (id.to_string() + ".json");
  }
  PackageInstallation create(const std::string& identity, const support::Uuid& release = kRelease) {
    auto created = store->create(identity, "skill_release", release, true, false, "pinned");
    EXPECT_TRUE(created) << created.error().full();
    return *created;
  }

  test::TempDir temp;
  std::optional<PackageInstallationStore> store;
};

TEST_F(InstallationStore, RecordsReadLenientlyAndWriteTheirOwnKeysOnly) {
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01";
  const std::string body = R"("identity":"x","kind":"plugin","current_release_id":")" +
                           kRelease.to_string() + R"(","enabled":true,"required":false,)" +
                           R"("update_policy":"auto")";
  put(library() / "installations" / (id + ".json"),
      R"({"installation_id":")" + id + R"(",)" + body + R"(,"future":{"a":1}})");
  auto read = store->read(*support::Uuid::parse(id));
  ASSERT_TRUE(read) << read.error().full();
  EXPECT_FALSE(read->security_blocked);
  ASSERT_TRUE(store->edit(read->installation_id,
                          [](PackageInstallation&) -> support::Status { return {}; }));
  EXPECT_EQ(test::read_file(file_of(read->installation_id)),
            R"({"installation_id":")" + id + R"(",)" + body.substr(0, body.size() - 22) +
                R"("security_blocked":false,"update_policy":"auto"})");

  // Missing required keys, or a key given twice, make a record unreadable and name its file.
  for (const std::string& broken :
       {R"({"installation_id":")" + id + R"(","identity":"x"})",
        R"({"installation_id":")" + id + R"(",)" + body + R"(,"enabled":false})"}) {
    put(file_of(read->installation_id), broken);
    auto refused = store->read(read->installation_id);
    ASSERT_FALSE(refused) << broken;
    EXPECT_NE(refused.error().full().find(file_of(read->installation_id).string()),
              std::string::npos)
        << refused.error().full();
  }
}

TEST_F(InstallationStore, IdsResolveAsRecordsFirstThenAsCurrentReleases) {
  const auto first = create("direct:1/a");
  const auto second = create("direct:2/b", first.installation_id);        // release id = first's id
  EXPECT_EQ(store->read(first.installation_id)->identity, "direct:1/a");  // the file wins
  EXPECT_EQ(store->read(kRelease)->identity, "direct:1/a");
  EXPECT_EQ(store->read(support::Uuid::v7()).error().message(), "Package is not installed");

  auto removed = store->remove(kRelease);
  ASSERT_TRUE(removed) << removed.error().full();
  EXPECT_EQ(removed->installation_id, first.installation_id);
  EXPECT_FALSE(stdfs::exists(file_of(first.installation_id)));
  EXPECT_TRUE(stdfs::exists(file_of(second.installation_id)));

  auto activated = store->activate(second.installation_id, kRelease);
  ASSERT_TRUE(activated);
  EXPECT_EQ(store->read(kRelease)->installation_id, second.installation_id);
}

TEST_F(InstallationStore, IdentitiesAreUniqueAndListingsSkipWhatIsNotARecord) {
  EXPECT_TRUE(store->all()->empty());
  EXPECT_FALSE(*store->by_identity("direct:1/a"));
  const auto first = create("direct:1/a");
  auto again =
      store->create("direct:1/a", "skill_release", support::Uuid::v7(), true, false, "pinned");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Package installation identity already exists");

  for (const char* name : {"x.0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01.tmp", "upper.JSON", "plain"}) {
    put(library() / "installations" / name, "{not json");
  }
  auto all = store->all();
  ASSERT_TRUE(all) << all.error().full();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front(), first);

  put(library() / "installations" / "broken.json", "{not json");
  auto failed = store->by_identity("direct:1/a");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().full().find("broken.json"), std::string::npos);
  EXPECT_TRUE(store->read(first.installation_id));  // its own file still reads
}

TEST(DirectPackageIdentity, NormalisesUrlsAndHashesTheKind) {
  const auto bare = direct_package_identity("Git", "https://example.com/org/skills.git", "notes");
  EXPECT_EQ(bare.substr(0, 7), "direct:");
  EXPECT_EQ(bare.size(), 7 + 16 + 1 + 5);
  EXPECT_EQ(bare.substr(23), "/notes");
  EXPECT_EQ(direct_package_identity(
                "Git", "HTTPS://user:secret@Example.com:443/org/skills.git?token=x#frag", "notes"),
            bare);
  EXPECT_NE(direct_package_identity("Https", "https://example.com/org/skills.git", "notes"), bare);
  // Not a URL: a user name in front of the host goes with the "@".
  EXPECT_EQ(direct_package_identity("Git", "git@example.com:org/skills.git", "notes"),
            direct_package_identity("Git", "example.com:org/skills.git", "notes"));
  EXPECT_NE(direct_package_identity("Https", "user@example.com:org/x", "n"),
            direct_package_identity("Https", "example.com:org/x", "n"));
  // Local locations are taken as they are.
  EXPECT_NE(direct_package_identity("LocalDirectory", "/a/b/../notes", "notes"),
            direct_package_identity("LocalDirectory", "/a/notes", "notes"));
}

class SecurityBlockRace : public test_fixtures::CapabilityStore {};

TEST_F(SecurityBlockRace, AConcurrentEnableNeverUndoesABlock) {
  const auto skill = install(test_fixtures::make_skill(base() / "src", "notes"));
  auto store = PackageInstallationStore::open(root() / "library");
  for (int round = 0; round < 100; ++round) {
    ASSERT_TRUE(caps->set_security_blocked(skill.id, false));
    std::thread enabling([&] { EXPECT_TRUE(caps->set_enabled(skill.id, round % 2 == 0)); });
    std::thread blocking([&] { EXPECT_TRUE(caps->set_security_blocked(skill.id, true)); });
    enabling.join();
    blocking.join();
    auto record = store->read(skill.id);
    ASSERT_TRUE(record) << record.error().full();
    ASSERT_TRUE(record->security_blocked) << "round " << round;
    ASSERT_EQ(record->enabled, round % 2 == 0) << "round " << round;
  }
}

}  // namespace
}  // namespace velmor::capabilities
