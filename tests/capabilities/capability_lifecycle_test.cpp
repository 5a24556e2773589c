#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "capabilities/capability_fixtures.hpp"
#include "capabilities/host_capabilities.hpp"
#include "capabilities/installation_store.hpp"
#include "capabilities/workspace_skills.hpp"

namespace velmor::capabilities {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test_fixtures::make_skill;
using test_fixtures::put;
using test_fixtures::snapshot;

std::string error_of(const support::Status& status) {
  return status ? "(success)" : status.error().message();
}

class CapabilityLifecycle : public test_fixtures::CapabilityStore {
 protected:
  PackageInstallationStore store() const {
    return *PackageInstallationStore::open(root() / "library");
  }
  stdfs::path workspace(const std::string& name) {
    const auto path = base() / name;
    stdfs::create_directories(path);
    bind(path);
    return path;
  }
  support::Status publish(const stdfs::path& ws, const InstalledSkill& skill) {
    return caps->publish_workspace_skills(ws, std::vector<json>{{{"identity", skill.identity}}});
  }
  std::string object_of(const InstalledSkill& skill) const {
    return (root() / "library" / "objects" / (skill.content_digest + ".json")).string();
  }
};

TEST_F(CapabilityLifecycle, FlagsFollowTheRecordsRules) {
  const auto skill = install(make_skill(base() / "src", "notes"));
  auto records = store();
  auto required = records.create("managed/required/skill", "skill_release", support::Uuid::v7(),
                                 true, true, "pinned");
  auto plugin = records.create("plugin:x", "plugin", support::Uuid::v7(), true, false, "auto");
  ASSERT_TRUE(required && plugin);
  const auto unknown = support::Uuid::v7();

  const std::vector<std::pair<support::Status, std::string>> cases = {
      {caps->set_enabled(required->installation_id, false),
       "required Capability cannot be disabled"},
      {caps->set_enabled(required->installation_id, true), "(success)"},
      {caps->set_release_update_policy(required->installation_id, "auto"),
       "required Capability update policy is fixed"},
      {caps->set_release_update_policy(required->installation_id, "pinned"), "(success)"},
      {caps->set_release_update_policy(unknown, "Auto"), "Capability update policy is invalid"},
      {caps->set_release_update_policy(unknown, "manual"), "Package is not installed"},
      {caps->set_enabled(plugin->installation_id, true), "standalone Capability is not installed"},
      {caps->set_release_update_policy(plugin->installation_id, "manual"),
       "standalone Capability is not installed"},
      {caps->remove(plugin->installation_id), "standalone Capability is not installed"},
      {caps->remove(required->installation_id), "required Capability cannot be removed"},
      {caps->set_security_blocked(plugin->installation_id, true), "(success)"},
      {caps->set_release_update_policy(skill.id, "manual"), "(success)"},  // by release id
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(error_of(cases[i].first), cases[i].second) << "case " << i;
  }
  EXPECT_TRUE(records.read(plugin->installation_id)->security_blocked);
  EXPECT_EQ(records.read(skill.id)->update_policy, "manual");
}

TEST_F(CapabilityLifecycle, UpdatesRewriteEveryPublishedCopyBeforeTheSwitch) {
  const auto dir = make_skill(base() / "src", "notes", "# v1\n");
  const auto v1 = install(dir);
  const auto first = workspace("ws1");
  const auto second = workspace("ws2");
  const auto unrelated = workspace("ws3");
  ASSERT_TRUE(publish(first, v1));
  ASSERT_TRUE(publish(second, v1));
  put(unrelated / "keep.txt", "mine");
  const auto untouched = snapshot(unrelated);

  make_skill(base() / "src", "notes", "# v2\n");
  const auto v2 = install(dir);
  ASSERT_NE(v2.id, v1.id);
  for (const auto& ws : {first, second}) {
    EXPECT_EQ(test::read_file(ws / ".agents" / "skills" / "notes" / "SKILL.md"),
              test_fixtures::skill_md("notes", "# v2\n"));
    EXPECT_NE(
        test::read_file(ws / ".agents" / "velmor-skills" / "notes.json").find(v2.content_digest),
        std::string::npos);
  }
  EXPECT_EQ(snapshot(unrelated), untouched);
  EXPECT_FALSE(stdfs::exists(object_of(v1)));
  EXPECT_FALSE(caps->load_release(v1.id).value().has_value());

  // A release of another kind or under another identity is no update of this installation.
  auto loaded = caps->load_release(v2.id);
  ASSERT_TRUE(loaded && *loaded);
  auto other = **loaded;
  other.release_id = support::Uuid::v7();
  EXPECT_EQ(
      error_of(caps->activate_release_update(v2.id, other, "", "direct:0/other", std::nullopt)),
      "Capability update identity changed");
  EXPECT_FALSE(caps->load_release(other.release_id).value().has_value());
}

TEST_F(CapabilityLifecycle, RemovalWithdrawsCopiesThenForgetsTheSkill) {
  const auto notes = install(make_skill(base() / "src", "notes"));
  const auto twin = install(make_skill(base() / "twin", "notes"));  // same content, other source
  ASSERT_EQ(twin.content_digest, notes.content_digest);
  const auto ours = workspace("ws1");
  const auto theirs = workspace("ws2");
  ASSERT_TRUE(publish(ours, notes));
  ASSERT_TRUE(publish(theirs, twin));
  const auto theirs_before = snapshot(theirs);

  ASSERT_TRUE(caps->remove(notes.id));  // by its current release id
  EXPECT_FALSE(stdfs::exists(ours / ".agents" / "skills" / "notes"));
  EXPECT_FALSE(stdfs::exists(ours / ".agents" / "velmor-skills" / "notes.json"));
  EXPECT_EQ(snapshot(theirs), theirs_before);
  auto gone = store().read(notes.id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Package is not installed");
  EXPECT_FALSE(caps->load_release(notes.id).value().has_value());
  EXPECT_TRUE(stdfs::exists(object_of(twin)));  // still shared by the twin

  // A copy the user changed stops the removal before the record goes.
  put(theirs / ".agents" / "skills" / "notes" / "SKILL.md",
      test_fixtures::skill_md("notes", "# mine\n"));
  EXPECT_EQ(error_of(caps->remove(twin.id)), "workspace Skill contains user content: notes");
  EXPECT_TRUE(store().read(twin.id));
  stdfs::remove_all(theirs / ".agents" / "skills" / "notes");
  ASSERT_TRUE(caps->remove(twin.id));
  EXPECT_FALSE(stdfs::exists(object_of(twin)));
  EXPECT_TRUE(caps->inventory()->skills.empty());
}

// A listing reads the records of one directory scan, then the release each names. An update or
// a removal that lands in between never fails it: what is gone is left out, a record that moved
// to another release is read where it is now, and a fault of a record that stayed still fails.
TEST_F(CapabilityLifecycle, ListingsSurviveChangesBetweenTheScanAndTheReads) {
  std::map<std::string, stdfs::path> dirs;
  std::map<std::string, std::string> digests;
  for (const std::string name : {"alpha", "beta", "gamma"}) {
    dirs[name] = make_skill(base() / "src", name, "# v1\n");
    digests[name] = install(dirs[name]).content_digest;
  }
  const auto record_of = [&](const std::string& file) {
    return *store().read(*support::Uuid::parse(file.substr(0, 36)));
  };
  const auto name_of = [&](const std::string& file) {
    return (*caps->load_release(record_of(file).current_release_id))->name;
  };
  // `act` runs just before each listed record file is read, given the files met so far.
  std::vector<std::string> seen;
  std::function<void()> act;
  bool acting = false;
  PackageInstallationStore::before_listed_read_for_testing = [&](const std::string& file) {
    if (acting) return;  // the change itself lists records too
    acting = true;
    seen.push_back(file);
    act();
    acting = false;
  };
  struct Unhook {
    ~Unhook() { PackageInstallationStore::before_listed_read_for_testing = nullptr; }
  } unhook;

  // Before the first read, another record is removed; once the first is read, it is updated.
  std::string removed, updated;
  act = [&] {
    if (seen.size() == 1) {
      for (const auto& [name, dir] : dirs) {
        if (name == name_of(seen[0])) continue;
        removed = name;
        break;
      }
      const auto listed = caps->inventory();
      for (const auto& skill : listed->skills) {
        if (skill.name == removed) {
          ASSERT_TRUE(caps->remove(skill.id));
        }
      }
    } else if (seen.size() == 2) {
      updated = name_of(seen[0]);
      make_skill(base() / "src", updated, "# v2\n");
      install(dirs[updated]);
    }
  };
  auto inventory = caps->inventory();
  ASSERT_TRUE(inventory) << inventory.error().full();
  ASSERT_FALSE(removed.empty());
  ASSERT_FALSE(updated.empty());
  std::map<std::string, std::string> listed;
  for (const auto& skill : inventory->skills) listed[skill.name] = skill.content_digest;
  EXPECT_EQ(listed.size(), 2u);
  EXPECT_FALSE(listed.contains(removed));
  ASSERT_TRUE(listed.contains(updated));
  EXPECT_NE(listed[updated], digests[updated]);

  // Once the first record is read, it is removed with its release: the report leaves it out.
  seen.clear();
  std::string gone;
  act = [&] {
    if (seen.size() != 2) return;
    gone = name_of(seen[0]);
    ASSERT_TRUE(caps->remove(record_of(seen[0]).installation_id));
  };
  auto report = caps->capability_report();
  ASSERT_TRUE(report) << report.error().full();
  ASSERT_FALSE(gone.empty());
  ASSERT_EQ(report->at("standalone_skills").size(), 1u);
  EXPECT_NE(report->at("standalone_skills")[0]["name"], gone);

  // A release that cannot be read while its record stays as it was is still a failure.
  act = [] {};
  const auto last = caps->inventory()->skills.at(0);
  put(root() / "library" / "releases" / (last.id.to_string() + ".json"), "{");
  EXPECT_FALSE(caps->inventory());
  EXPECT_FALSE(caps->capability_report());
}

}  // namespace
}  // namespace velmor::capabilities
