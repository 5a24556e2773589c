#include "marketplaces/marketplace_registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"

namespace velmor::marketplaces {
namespace {

namespace stdfs = std::filesystem;
using support::Uuid;
using test::TempDir;

constexpr const char* kUrl = "https://marketplace.example/manifest.json";

struct Registry {
  TempDir tmp;
  stdfs::path library = stdfs::path(tmp.path()) / "library";
  MarketplaceRegistry registry = *MarketplaceRegistry::open(library);

  // A record as a registration of another time left it.
  MarketplaceSource put(std::string name, MarketplaceTrust trust) {
    MarketplaceSource source;
    source.id = stable_source_id(name);
    source.name = std::move(name);
    source.kind = MarketplaceSourceKind::git;
    source.location = "https://git.example/repo.git";
    source.trust = trust;
    source.removable = trust == MarketplaceTrust::user;
    test::write_file(registry.source_path(source.id).string(), write_marketplace_source(source));
    return source;
  }
  void put_snapshot(const Uuid& id, const std::string& revision) {
    stdfs::create_directories(registry.root() / "snapshots" / (id.to_string() + "-" + revision));
    test::write_file(
        (registry.root() / "snapshots" / (id.to_string() + "-" + revision) / "f").string(), "x");
  }
};

TEST(MarketplaceRegistry, OpenCreatesItsDirectories) {
  Registry r;
  EXPECT_EQ(r.registry.root(), r.library / "marketplaces");
  for (const char* dir : {"sources", "snapshots", "indexes"}) {
    EXPECT_TRUE(stdfs::is_directory(r.library / "marketplaces" / dir)) << dir;
  }
}

TEST(MarketplaceRegistry, RegisteredNamesAndStableIds) {
  EXPECT_EQ(stable_source_id("abc").to_string(), "ba7816bf-8f01-cfea-4141-40de5dae2223");
  struct Case {
    const char* name;
    const char* expected;  // nullptr: refused
  };
  for (const auto& c : std::vector<Case>{{"Official Marketplace", "official-marketplace"},
                                         {"  My \t Team  ", "my-team"},
                                         {"a_b.c-D", "a_b.c-d"},
                                         {"caf\xc3\xa9", nullptr},
                                         {" \t ", nullptr},
                                         {"a/b", nullptr}}) {
    SCOPED_TRACE(c.name);
    auto name = registered_source_name(c.name);
    if (c.expected) {
      ASSERT_TRUE(name) << name.error().full();
      EXPECT_EQ(*name, c.expected);
    } else {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().message(),
                "Marketplace name must contain letters, digits, hyphens, underscores or periods");
    }
  }
}

TEST(MarketplaceRegistry, SourceRecordsRoundTripInTheirStoredForm) {
  MarketplaceSource source;
  source.id = stable_source_id("x");
  source.name = "x";
  source.kind = MarketplaceSourceKind::remote_manifest;
  source.location = kUrl;
  source.trust = MarketplaceTrust::official;
  source.removable = false;
  source.withdrawn_plugins = {"old"};
  const auto text = write_marketplace_source(source);
  EXPECT_EQ(text, "{\"id\":\"" + source.id.to_string() +
                      "\",\"name\":\"x\",\"kind\":\"remote_manifest\",\"location\":\"" + kUrl +
                      "\",\"reference\":null,\"trust\":\"official\",\"removable\":false,"
                      "\"enabled\":true,\"revision\":null,\"refreshed_at\":null,"
                      "\"refresh_error\":null,\"plugin_count\":0,\"withdrawn_plugins\":[\"old\"]}");
  auto back = read_marketplace_source(text);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, source);
  auto extra = text.substr(0, text.size() - 1) + ",\"extra\":1}";
  EXPECT_FALSE(read_marketplace_source(extra));
}

TEST(MarketplaceRegistry, EnsureOfficialKeepsOneStableRecord) {
  Registry r;
  auto first = r.registry.ensure_official("Official Marketplace",
                                          MarketplaceSourceKind::remote_manifest, kUrl);
  ASSERT_TRUE(first) << first.error().full();
  EXPECT_EQ(first->id, stable_source_id("official-marketplace"));
  EXPECT_EQ(first->name, "official-marketplace");
  EXPECT_EQ(first->trust, MarketplaceTrust::official);
  EXPECT_FALSE(first->removable);
  EXPECT_TRUE(first->enabled);
  EXPECT_FALSE(stdfs::exists(r.registry.index_path(first->id)));

  // A later start with the same configuration leaves the stored record as it is, refresh state
  // included.
  auto stored = *r.registry.read_source(first->id);
  stored->refresh_error = "unreachable";
  stored->enabled = false;
  test::write_file(r.registry.source_path(first->id).string(), write_marketplace_source(*stored));
  auto again = MarketplaceRegistry::open(r.library)->ensure_official(
      "Official Marketplace", MarketplaceSourceKind::remote_manifest, kUrl);
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(*again, *stored);
}

TEST(MarketplaceRegistry, EnsureOfficialReplacesAChangedRecordAndOtherOfficials) {
  Registry r;
  auto first = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                          "https://git.example/one.git");
  ASSERT_TRUE(first);
  r.put_snapshot(first->id, "rev1");
  test::write_file(r.registry.index_path(first->id).string(), "[]");
  auto stale_official = r.put("older-official", MarketplaceTrust::official);
  auto user = r.put("team", MarketplaceTrust::user);

  auto second = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                           "https://git.example/two.git");
  ASSERT_TRUE(second) << second.error().full();
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->location, "https://git.example/two.git");
  EXPECT_FALSE(stdfs::exists(r.registry.index_path(first->id)));
  EXPECT_FALSE(stdfs::exists(r.registry.root() / "snapshots" / (first->id.to_string() + "-rev1")));
  auto sources = r.registry.sources();
  ASSERT_TRUE(sources) << sources.error().full();
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].id, second->id);
  EXPECT_EQ((*sources)[1], user);
  EXPECT_FALSE(*r.registry.read_source(stale_official.id));
}

TEST(MarketplaceRegistry, EnsureOfficialRefusals) {
  Registry r;
  auto local = r.registry.ensure_official("Official Marketplace",
                                          MarketplaceSourceKind::local_directory, "/tmp");
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "Official Marketplace must use Git or a remote manifest");
  auto http =
      r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::remote_manifest,
                                 "http://plain.example/m.json");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().message(), "Remote Marketplace manifest must use HTTPS");
  auto blank = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git, "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Marketplace location is invalid");
  EXPECT_TRUE(r.registry.sources()->empty());
}

TEST(MarketplaceRegistry, RetireRemovesOfficialSourcesOnly) {
  Registry r;
  ASSERT_TRUE(r.registry.retire_official()) << "nothing to retire is no error";
  auto official = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                             "https://git.example/one.git");
  ASSERT_TRUE(official);
  r.put_snapshot(official->id, "rev");
  auto user = r.put("team", MarketplaceTrust::user);
  r.put_snapshot(user.id, "rev");
  // A leftover temporary beside the records never breaks a listing.
  test::write_file((r.registry.root() / "sources" / "x.0190.tmp").string(), "partial");
  ASSERT_TRUE(r.registry.retire_official());
  auto sources = r.registry.sources();
  ASSERT_TRUE(sources) << sources.error().full();
  ASSERT_EQ(sources->size(), 1u);
  EXPECT_EQ((*sources)[0], user);
  EXPECT_FALSE(
      stdfs::exists(r.registry.root() / "snapshots" / (official->id.to_string() + "-rev")));
  EXPECT_TRUE(stdfs::exists(r.registry.root() / "snapshots" / (user.id.to_string() + "-rev")));
}

TEST(MarketplaceRegistry, RefreshNeedsARegisteredSource) {
  Registry r;
  auto missing = r.registry.refresh(stable_source_id("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Marketplace source is not registered");
  auto official = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                             "https://git.example/one.git");
  ASSERT_TRUE(official);
  auto refreshed = r.registry.refresh(official->id);
  ASSERT_TRUE(refreshed) << refreshed.error().full();
  EXPECT_EQ(*refreshed, *official);
}

TEST(MarketplaceRegistry, ACorruptRecordIsAnError) {
  Registry r;
  auto official = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                             "https://git.example/one.git");
  ASSERT_TRUE(official);
  test::write_file(r.registry.source_path(official->id).string(), "{\"id\":");
  EXPECT_FALSE(r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                          "https://git.example/one.git"));
  EXPECT_FALSE(r.registry.retire_official());
}

}  // namespace
}  // namespace velmor::marketplaces
