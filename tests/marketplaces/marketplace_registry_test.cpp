/*
 * Drives the marketplace registry against real directories, from storing a source record through
 * refresh, browsing and staging one plugin. A source is a JSON record under an id derived from its
 * name; resolving it adds an index of plugins and a snapshot directory named by id and revision,
 * and inspection stages a plugin from what those hold. Registering with a name only stores the
 * record, so such tests must refresh before anything can be browsed, while a blank name resolves
 * at once. State is shared through the directory, which is why several tests open a second
 * registry on it to act as another caller.
 */
#include "marketplaces/marketplace_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include <thread>
#include <vector>

#include "marketplaces/marketplace_fixture.hpp"
#include "marketplaces/marketplace_tree.hpp"
#include "support/process.hpp"

namespace velmor::marketplaces {
namespace {

namespace stdfs = std::filesystem;
using support::Result;
using support::Uuid;
using test::TempDir;

constexpr const char* kUrl = "https://marketplace.example/manifest.json";

// A registry on its own temporary directory. The members initialise in declaration order and each
// uses the one before it, so their order must stay.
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
    // Follows the rule the registry's own records show: official sources are not removable, user
    // sources are.
    source.removable = trust == MarketplaceTrust::user;
    // Writes the file directly and so passes by the registry's checks, which lets a test hold a
    // second official source or one with no index.
    test::write_file(registry.source_path(source.id).string(), write_marketplace_source(source));
    return source;
  }
  // Lays down a snapshot under the name the registry looks for, id then hyphen then revision. The
  // file inside makes the directory non-empty, so deleting it has to be recursive.
  void put_snapshot(const Uuid& id, const std::string& revision) {
    stdfs::create_directories(registry.root() / "snapshots" / (id.to_string() + "-" + revision));
    test::write_file(
        (registry.root() / "snapshots" / (id.to_string() + "-" + revision) / "f").string(), "x");
  }
};

TEST(MarketplaceRegistry, OpenCreatesItsDirectories) {
  Registry r;
  EXPECT_EQ(r.registry.root(), r.library / "marketplaces");
  // Opening alone must make these, before any source is registered.
  for (const char* dir : {"sources", "snapshots", "indexes"}) {
    EXPECT_TRUE(stdfs::is_directory(r.library / "marketplaces" / dir)) << dir;
  }
}

TEST(MarketplaceRegistry, RegisteredNamesAndStableIds) {
  // The id depends on the name alone, so a source keeps its record path across restarts, and two
  // sources of one name meet at the same file.
  EXPECT_EQ(stable_source_id("abc").to_string(), "ba7816bf-8f01-cfea-4141-40de5dae2223");
  struct Case {
    const char* name;
    const char* expected;  // nullptr: refused
  };
  // Letters are lowered, outer blanks dropped and each inner run of blanks becomes one hyphen, so
  // "  My \t Team  " gives "my-team". Other characters are refused, not replaced, and so is a name
  // with nothing left after trimming.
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
  // The whole text is compared, since field order and explicit nulls are part of the stored form.
  EXPECT_EQ(text, "{\"id\":\"" + source.id.to_string() +
                      "\",\"name\":\"x\",\"kind\":\"remote_manifest\",\"location\":\"" + kUrl +
                      "\",\"reference\":null,\"trust\":\"official\",\"removable\":false,"
                      "\"enabled\":true,\"revision\":null,\"refreshed_at\":null,"
                      "\"refresh_error\":null,\"plugin_count\":0,\"withdrawn_plugins\":[\"old\"]}");
  auto back = read_marketplace_source(text);
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, source);
  // Cuts off the closing brace and adds one member, leaving valid JSON whose only fault is the
  // unknown field.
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
  // Ensuring stores the record without fetching, so there is no index until a refresh.
  EXPECT_FALSE(stdfs::exists(r.registry.index_path(first->id)));

  // A later start with the same configuration leaves the stored record as it is, refresh state
  // included.
  auto stored = *r.registry.read_source(first->id);
  stored->refresh_error = "unreachable";
  stored->enabled = false;
  test::write_file(r.registry.source_path(first->id).string(), write_marketplace_source(*stored));
  // A registry opened afresh can know the edited record only from disk.
  auto again = MarketplaceRegistry::open(r.library)->ensure_official(
      "Official Marketplace", MarketplaceSourceKind::remote_manifest, kUrl);
  ASSERT_TRUE(again) << again.error().full();
  // Comparing the whole record shows that neither the disabled state nor the refresh error was
  // reset.
  EXPECT_EQ(*again, *stored);
}

TEST(MarketplaceRegistry, EnsureOfficialReplacesAChangedRecordAndOtherOfficials) {
  Registry r;
  auto first = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                          "https://git.example/one.git");
  ASSERT_TRUE(first);
  // Stand for what a refresh from the first location would have left, filed under an id that the
  // second location will share.
  r.put_snapshot(first->id, "rev1");
  test::write_file(r.registry.index_path(first->id).string(), "[]");
  auto stale_official = r.put("older-official", MarketplaceTrust::official);
  auto user = r.put("team", MarketplaceTrust::user);

  auto second = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                           "https://git.example/two.git");
  ASSERT_TRUE(second) << second.error().full();
  // The name is unchanged and so is the id. The index and snapshot must therefore go with the old
  // location, or they would pass for content of the new one.
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->location, "https://git.example/two.git");
  EXPECT_FALSE(stdfs::exists(r.registry.index_path(first->id)));
  EXPECT_FALSE(stdfs::exists(r.registry.root() / "snapshots" / (first->id.to_string() + "-rev1")));
  auto sources = r.registry.sources();
  ASSERT_TRUE(sources) << sources.error().full();
  // The official source and the user's remain; the other official record is gone though its name
  // differs from the configured one.
  ASSERT_EQ(sources->size(), 2u);
  EXPECT_EQ((*sources)[0].id, second->id);
  EXPECT_EQ((*sources)[1], user);
  // Reading an unknown id succeeds with an empty optional; an error would mean that the lookup
  // itself failed.
  EXPECT_FALSE(*r.registry.read_source(stale_official.id));
}

TEST(MarketplaceRegistry, EnsureOfficialRefusals) {
  Registry r;
  // The three refusals cover the kind, the URL scheme and a blank location, and the empty listing
  // at the end shows that none of them stored a record first.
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
  // Both snapshots carry the revision "rev", so only the id in the directory name can keep the
  // user's one from being deleted with the official one.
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

TEST(MarketplaceRegistry, ACorruptRecordIsAnError) {
  Registry r;
  auto official = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                             "https://git.example/one.git");
  ASSERT_TRUE(official);
  // Cuts the record off in mid-object at the path that the next calls have to read.
  test::write_file(r.registry.source_path(official->id).string(), "{\"id\":");
  // The configuration matches what was stored, yet the call fails: a record that cannot be read is
  // reported, not quietly rewritten.
  EXPECT_FALSE(r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                          "https://git.example/one.git"));
  // Retiring has to know a record's trust before it may delete it, so an unreadable one stops it
  // too.
  EXPECT_FALSE(r.registry.retire_official());
}


using nlohmann::json;
using namespace test_fixture;

// The JSON library turns a braced list of string-keyed pairs into an object. The "./" source is
// relative to the marketplace root, so the plugin's directory must carry its name.
json relative_entry(const std::string& name) { return {{"name", name}, {"source", "./" + name}}; }

// A local marketplace of plugins `names`, each in its own directory.
void put_market(const stdfs::path& root, const std::vector<std::string>& names,
                const std::string& manifest_name = "Team Market") {
  // Starts as an array so that an empty list of names is written as [] and not as null.
  json plugins = json::array();
  for (const auto& name : names) {
    plugins.push_back(relative_entry(name));
    // An existing plugin directory is left untouched. Calling this again with other names thus
    // changes the manifest and adds missing plugins, but a plugin no longer listed keeps its
    // files.
    if (!stdfs::exists(root / name)) put_plugin(root / name, name);
  }
  put_claude_manifest(root, plugins, manifest_name);
}

// Registrations of one name at once, from registries opened apart on one directory as the
// management API's handlers open them: one is stored, every other is told it exists.
TEST(MarketplaceRegistry, RegistrationsOfOneNameAtOnceStoreOne) {
  Registry r;
  const stdfs::path market = r.tmp / "market";
  put_market(market, {"a"});
  constexpr int kThreads = 8;
  // Each round needs a new name, because a name stored by an earlier round would refuse all eight
  // threads.
  for (int round = 0; round < 5; ++round) {
    const std::string name = "race-" + std::to_string(round);
    std::atomic<int> ready = 0;
    std::atomic<int> stored = 0;
    // Sized before the threads start, so each writes its own element without a lock and no element
    // moves.
    std::vector<std::string> refusals(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is copied because the loop goes on changing it. The rest can be captured by
      // reference, since the threads are joined before those variables go out of scope.
      threads.emplace_back([&, i] {
        // A registry per thread means that a lock held inside one object could not keep the others
        // out; the exclusion has to work between registries on one directory.
        auto registry = *MarketplaceRegistry::open(r.library);
        // Holds every thread here until all eight have opened their registry, so that the
        // registrations overlap as closely as possible.
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        auto registered =
            registry.register_source(name, MarketplaceSourceKind::local_directory,
                                     market.string(), std::nullopt, MarketplaceTrust::user, true);
        if (registered) {
          ++stored;
        } else {
          refusals[i] = registered.error().message();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(stored.load(), 1) << name;
    for (const auto& refusal : refusals) {
      // An empty string belongs to the thread that stored the source.
      if (!refusal.empty()) {
        EXPECT_EQ(refusal, "Marketplace source is already registered");
      }
    }
  }
}

TEST(MarketplaceRegistry, RegisterNamedStoresUnresolvedAndUnnamedResolves) {
  Registry r;
  const stdfs::path market = r.tmp / "market";
  // The manifest lists "b" before "a", so the browse order checked later cannot come from the
  // manifest.
  put_market(market, {"b", "a"});
  auto named = r.registry.register_source("  My   Market ", MarketplaceSourceKind::local_directory,
                                          market.string(), std::nullopt, MarketplaceTrust::user,
                                          true);
  ASSERT_TRUE(named) << named.error().full();
  EXPECT_EQ(named->name, "my-market");
  EXPECT_EQ(named->id, stable_source_id("my-market"));
  // With a name given there is nothing to look up, so the record is stored without a revision, a
  // refresh time or an index.
  EXPECT_FALSE(named->revision || named->refreshed_at || named->refresh_error);
  EXPECT_FALSE(stdfs::exists(r.registry.index_path(named->id)));
  // This is already the stored form of "  My   Market ", so the clash is found on the normalised
  // name, not on the text as typed.
  auto again = r.registry.register_source("my-market", MarketplaceSourceKind::local_directory,
                                          market.string(), std::nullopt, MarketplaceTrust::user,
                                          true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Marketplace source is already registered");

  // A blank name has to come from the manifest, so the marketplace is resolved during
  // registration: "Team Market" becomes "team-market", with its index and snapshot already in
  // place.
  auto unnamed = r.registry.register_source(" ", MarketplaceSourceKind::local_directory,
                                            market.string(), "v1", MarketplaceTrust::user, true);
  ASSERT_TRUE(unnamed) << unnamed.error().full();
  EXPECT_EQ(unnamed->name, "team-market");
  EXPECT_EQ(unnamed->reference, "v1");
  EXPECT_EQ(unnamed->plugin_count, 2u);
  // Guards the dereferences that follow, which need both values.
  ASSERT_TRUE(unnamed->revision && unnamed->refreshed_at);
  EXPECT_TRUE(unnamed->refreshed_at->ends_with("+00:00"));
  EXPECT_TRUE(stdfs::exists(r.registry.snapshot_path(unnamed->id, *unnamed->revision) / "a"));
  // Registering the same marketplace unnamed again fetches it, fails, and leaves nothing staged.
  auto twice = r.registry.register_source("", MarketplaceSourceKind::local_directory,
                                          market.string(), std::nullopt, MarketplaceTrust::user,
                                          true);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "Marketplace source is already registered");
  for (const auto& entry : stdfs::directory_iterator(r.registry.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".stage-")) << entry.path();
  }

  // Browse: entries of enabled sources by name, then source id.
  auto refreshed = r.registry.refresh(named->id);
  // The named source had no index until now. Its two plugins and the two of the unnamed source
  // make the four entries expected next.
  ASSERT_TRUE(refreshed) << refreshed.error().full();
  auto all = r.registry.browse();
  ASSERT_TRUE(all) << all.error().full();
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].name, "a");
  EXPECT_EQ((*all)[1].name, "a");
  // Both sources offer "a", so the order between these two rests on the source id alone.
  EXPECT_LT((*all)[0].source_id, (*all)[1].source_id);
  ASSERT_TRUE(r.registry.set_enabled(named->id, false));
  all = r.registry.browse();
  // Disabling hides a source's entries from browsing at once, without a refresh.
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].source_id, unnamed->id);

  // Gives the refusal's message, or "accepted", so that each case below fits in one comparison.
  auto bad = [&](std::string_view name, MarketplaceSourceKind kind, std::string_view location) {
    auto refused = r.registry.register_source(name, kind, location, std::nullopt,
                                              MarketplaceTrust::user, true);
    return refused ? std::string("accepted") : refused.error().message();
  };
  EXPECT_EQ(bad(std::string(128, 'n'), MarketplaceSourceKind::git, "https://g/x.git"), "accepted");
  // Trimmed, this would be the same length as the accepted name above. With its leading space it
  // is 129 characters, so the length is judged before trimming.
  EXPECT_EQ(bad(" " + std::string(128, 'm'), MarketplaceSourceKind::git, "x"),
            "Marketplace name is invalid");
  // A location is not trimmed before its scheme is checked, so the leading space alone refuses it;
  // the next case shows that the scheme must also be in lower case.
  EXPECT_EQ(bad("n", MarketplaceSourceKind::remote_manifest, " https://x/m.json"),
            "Remote Marketplace manifest must use HTTPS");
  EXPECT_EQ(bad("n", MarketplaceSourceKind::remote_manifest, "HTTPS://x/m.json"),
            "Remote Marketplace manifest must use HTTPS");
  EXPECT_EQ(bad("n", MarketplaceSourceKind::git, " \t "), "Marketplace location is invalid");
}

// A local-only registration, refresh or staging (the local pool's part) goes through when
// nothing needs a fetch: a named source, a local marketplace whose entries lie on this host, a
// plugin of the snapshot. One that would fetch stops before anything is fetched, staged or
// recorded, and before a local tree is read for its revision (here, one that could not be).
TEST(MarketplaceRegistry, LocalOnlyResolutionsStopBeforeAnyFetch) {
  Registry r;
  const stdfs::path market = r.tmp / "market";
  put_market(market, {"a"});
  constexpr auto local_only = Fetching::local_only;
  const auto user = MarketplaceTrust::user;
  auto local = r.registry.register_source("", MarketplaceSourceKind::local_directory,
                                          market.string(), std::nullopt, user, true, local_only);
  ASSERT_TRUE(local) << local.error().full();
  EXPECT_EQ(local->plugin_count, 1u);
  // A named Git source only needs its record written, so forbidding fetches does not stop it.
  auto named_git = r.registry.register_source("remote", MarketplaceSourceKind::git,
                                              "https://git.example/repo.git", std::nullopt, user,
                                              true, local_only);
  ASSERT_TRUE(named_git) << named_git.error().full();

  const stdfs::path mixed = r.tmp / "mixed";
  // One entry lies in the tree and the other points at a Git URL. The second alone is enough to
  // make resolving the whole marketplace need a fetch.
  put_claude_manifest(
      mixed,
      json::array(
          {relative_entry("a"),
           {{"name", "far"}, {"source", {{"source", "git"}, {"url", "https://g.example/p.git"}}}}}),
      "Mixed Market");
  put_plugin(mixed / "a", "a");
  stdfs::create_directories(mixed / "docs");
  // Resolved from docs, the link points at the plugin "a" inside the same tree. The deferral
  // expected below has to be decided before the tree walk reaches it.
  stdfs::create_symlink("../a", mixed / "docs" / "link");
  auto refused = r.registry.register_source("", MarketplaceSourceKind::local_directory,
                                            mixed.string(), std::nullopt, user, true, local_only);
  ASSERT_FALSE(refused);
  // The error carries the mode in which the call can go ahead, so a caller can tell "try again
  // with fetching allowed" from a real failure.
  EXPECT_EQ(deferred_to(refused.error()), Fetching::any);
  auto stopped = r.registry.refresh(named_git->id, local_only);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(deferred_to(stopped.error()), Fetching::any);
  // A deferred refresh is not recorded as a failed one: the record is unchanged, with no refresh
  // error noted.
  auto kept = r.registry.read_source(named_git->id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, *named_git);

  FakePluginLibrary library;
  auto snapshot_plugin = r.registry.inspect_plugin(local->id, "a", library, local_only);
  EXPECT_TRUE(snapshot_plugin) << snapshot_plugin.error().full();
  // This source was never refreshed, so its index is written by hand with one entry that lives in
  // a Git repository and not in a snapshot.
  MarketplacePlugin far;
  far.source_id = named_git->id;
  far.name = "far";
  far.source = plugin_source::Git{"https://g.example/p.git", std::string(40, 'a')};
  far.marketplace_revision = std::string(40, 'b');
  test::write_file(r.registry.index_path(named_git->id).string(), write_marketplace_index({far}));
  // The entry is found in the index, so what stops this call is the fetch its source needs.
  auto far_plugin = r.registry.inspect_plugin(named_git->id, "far", library, local_only);
  ASSERT_FALSE(far_plugin);
  EXPECT_EQ(deferred_to(far_plugin.error()), Fetching::any);
  EXPECT_EQ(library.staged.size(), 1u) << "only the snapshot's plugin was staged";
  // "Mixed Market" would have been stored as "mixed-market", so this is where a record would lie
  // if one had been written before the deferral.
  EXPECT_FALSE(stdfs::exists(r.registry.source_path(stable_source_id("mixed-market"))));
  for (const auto& entry : stdfs::directory_iterator(r.registry.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".stage-")) << entry.path();
  }
}

TEST(MarketplaceRegistry, RefreshTracksWithdrawnPluginsAndKeepsTheIndexOnFailure) {
  Registry r;
  const stdfs::path market = r.tmp / "market";
  put_market(market, {"a", "b", "c"});
  auto source = r.registry.register_source("m", MarketplaceSourceKind::local_directory,
                                           market.string(), std::nullopt, MarketplaceTrust::user,
                                           true);
  ASSERT_TRUE(source);
  // The source was registered by name and has no index yet. This first refresh records a, b and c,
  // which the next one is compared with.
  ASSERT_TRUE(r.registry.refresh(source->id));
  put_market(market, {"a", "c", "x"});
  auto second = r.registry.refresh(source->id);
  ASSERT_TRUE(second) << second.error().full();
  // Of a, b and c the new manifest keeps a and c, so b is withdrawn; x is new and does not count.
  EXPECT_EQ(second->withdrawn_plugins, std::vector<std::string>{"b"});
  put_market(market, {"a", "b"});
  auto third = r.registry.refresh(source->id);
  ASSERT_TRUE(third) << third.error().full();
  // The index before held a, c and x, of which c and x are missing now. The plugin b is listed
  // again and so leaves the withdrawn list.
  EXPECT_EQ(third->withdrawn_plugins, (std::vector<std::string>{"c", "x"}));

  // A failed refresh keeps the last index and notes its error until the next success.
  const auto index_before = test::read_file(r.registry.index_path(source->id).string());
  // A lone brace is not valid JSON, so the refresh fails on reading the manifest.
  put(market / ".claude-plugin/marketplace.json", "{");
  auto failed = r.registry.refresh(source->id);
  ASSERT_FALSE(failed);
  auto stored = *r.registry.read_source(source->id);
  // The failure is both returned to the caller and kept in the record, with the same message.
  EXPECT_EQ(stored->refresh_error, failed.error().message());
  // Revision and count stay those of the last success, so the record still describes the index and
  // snapshot that remain in use.
  EXPECT_EQ(stored->revision, third->revision);
  EXPECT_EQ(stored->plugin_count, 2u);
  EXPECT_EQ(test::read_file(r.registry.index_path(source->id).string()), index_before);
  put_market(market, {"a", "b"});
  auto recovered = r.registry.refresh(source->id);
  ASSERT_TRUE(recovered);
  EXPECT_FALSE(recovered->refresh_error);
  // The snapshot of an unchanged revision is kept, and nothing staged remains.
  EXPECT_TRUE(stdfs::exists(r.registry.snapshot_path(source->id, *recovered->revision)));
  for (const auto& entry : stdfs::directory_iterator(r.registry.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".stage-")) << entry.path();
  }

  // The entry bound is checked before any entry is indexed, and keeps the last refresh error.
  json many = json::array();
  // Only the manifest names these plugins and no directories are made for them. Indexing even the
  // first would fail with another message, so the expected one shows that the count is checked
  // beforehand.
  for (int i = 0; i < 2049; ++i) many.push_back(relative_entry("p" + std::to_string(i)));
  put_claude_manifest(market, many);
  auto over = r.registry.refresh(source->id);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Marketplace Plugin count exceeds its bound");
  // The success before this left no error, and unlike the broken manifest an excessive count does
  // not note one.
  EXPECT_FALSE((*r.registry.read_source(source->id))->refresh_error);
  EXPECT_FALSE(stdfs::exists(market / "p0")) << "no entry was indexed";

  for (const auto& [action, id] :
       std::vector<std::pair<int, Uuid>>{{0, stable_source_id("none")}, {1, stable_source_id("none")},
                                         {2, stable_source_id("none")}}) {
    // Only the selected branch is evaluated, so each round makes one call: 0 refreshes, 1 enables
    // and 2 removes.
    const auto message = action == 0   ? r.registry.refresh(id).error().message()
                         : action == 1 ? r.registry.set_enabled(id, true).error().message()
                                       : r.registry.remove(id).error().message();
    EXPECT_EQ(message, "Marketplace source is not registered");
  }
  ASSERT_TRUE(r.registry.remove(source->id));
  EXPECT_FALSE(stdfs::exists(r.registry.index_path(source->id)));
  // Removal deletes the record and the index but leaves the snapshot directory in place.
  EXPECT_TRUE(stdfs::exists(r.registry.snapshot_path(source->id, *recovered->revision)));
}

TEST(MarketplaceRegistry, OfficialSourcesCannotBeRemoved) {
  Registry r;
  auto official = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                             "https://git.example/one.git");
  ASSERT_TRUE(official);
  auto refused = r.registry.remove(official->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Official Marketplace source cannot be removed");
  // The refusal comes before anything is deleted.
  EXPECT_TRUE(stdfs::exists(r.registry.source_path(official->id)));
}

// A refresh fetching a slow source while the source is disabled: the refresh writes its own
// fields on the record as it is then, so the disable holds.
TEST(MarketplaceRegistry, ConcurrentRefreshNeverUndoesADisable) {
  Registry r;
  const stdfs::path served = r.tmp / "served";
  HttpsServer server(served);
  // The manifest lists no plugins, as this test is only about the record's fields.
  put(served / "m.json",
      json{{"name", "slow"}, {"owner", nullptr}, {"plugins", json::array()}}.dump());
  // Giving a name keeps registration from fetching; otherwise it would wait on the held response
  // itself, before the test could release it.
  auto source = r.registry.register_source("slow", MarketplaceSourceKind::remote_manifest,
                                           server.url("/slow/m.json"), std::nullopt,
                                           MarketplaceTrust::user, true);
  ASSERT_TRUE(source);
  // Filled by the other thread and read only after the join, which is what makes the access free
  // of a race.
  std::optional<Result<MarketplaceSource>> refreshed;
  std::thread refreshing([&] {
    auto other = MarketplaceRegistry::open(r.library);
    refreshed.emplace(other->refresh(source->id));
  });
  // Once the server has seen the request, the refresh has read its record and is waiting.
  // Disabling earlier would let it start from the disabled record and prove nothing.
  ASSERT_TRUE(test::eventually([&] { return server.requests().find("slow m.json") != std::string::npos; }));
  ASSERT_TRUE(r.registry.set_enabled(source->id, false));
  // The response is let go only after the disable is stored, which fixes the order of the two
  // writes.
  server.release();
  refreshing.join();
  ASSERT_TRUE(*refreshed) << refreshed->error().full();
  EXPECT_TRUE((*refreshed)->revision.has_value());
  // The returned record and the stored one must agree: disabled by the other call, with the
  // revision from this refresh.
  EXPECT_FALSE((*refreshed)->enabled);
  auto stored = *r.registry.read_source(source->id);
  EXPECT_FALSE(stored->enabled);
  EXPECT_TRUE(stored->revision.has_value());
}

// A refresh fetching a slow source while the source is removed and another location is
// registered under the same name (so the same id): what the refresh fetched belongs to the
// removed source and lands nowhere, its staged tree included.
TEST(MarketplaceRegistry, RefreshOfAReplacedSourceWritesNothing) {
  Registry r;
  const stdfs::path served = r.tmp / "served";
  HttpsServer server(served);
  put_market(r.tmp / "old", {"old-plugin"});
  make_repository(served / "git/old.git", r.tmp / "old");
  put_market(r.tmp / "new", {"new-plugin"});
  make_repository(served / "git/new.git", r.tmp / "new");
  // The name keeps registration from fetching, so the first request on this held path comes from
  // the refresh below.
  auto old_source = r.registry.register_source("market", MarketplaceSourceKind::git,
                                               server.url("/slow-git/old.git"), std::nullopt,
                                               MarketplaceTrust::user, true);
  ASSERT_TRUE(old_source) << old_source.error().full();

  std::optional<Result<MarketplaceSource>> refreshed;
  std::thread refreshing([&] {
    auto other = MarketplaceRegistry::open(r.library);
    refreshed.emplace(other->refresh(old_source->id));
  });
  // Waits until the refresh is committed to the old location before the source is replaced.
  ASSERT_TRUE(test::eventually(
      [&] { return server.requests().find("slow-git old.git") != std::string::npos; }));
  ASSERT_TRUE(r.registry.remove(old_source->id));
  // Stored by name without a fetch, so the replacement is complete while the old refresh is still
  // waiting.
  auto new_source =
      r.registry.register_source("market", MarketplaceSourceKind::git, server.url("/git/new.git"),
                                 std::nullopt, MarketplaceTrust::user, true);
  ASSERT_TRUE(new_source) << new_source.error().full();
  // With equal ids, finding a record under the id is not enough for the refresh to know its
  // source; it has to notice that the record is a different one.
  ASSERT_EQ(new_source->id, old_source->id);
  server.release();
  refreshing.join();

  ASSERT_FALSE(*refreshed);
  EXPECT_EQ((*refreshed).error().message(), "Marketplace source changed during refresh");
  // The new record is exactly as registered: it has neither the old fetch's revision nor its
  // failure noted as a refresh error.
  EXPECT_EQ(**r.registry.read_source(new_source->id), *new_source);
  EXPECT_FALSE(stdfs::exists(r.registry.index_path(new_source->id)));
  // A source without an index counts as having no plugins and is no error for browsing.
  EXPECT_TRUE(r.registry.browse()->empty());
  for (const auto& entry : stdfs::directory_iterator(r.registry.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".stage-")) << entry.path();
  }
  // Neither source has completed a refresh, so any directory here would come from the abandoned
  // one.
  EXPECT_TRUE(stdfs::is_empty(r.registry.root() / "snapshots"));

  // The new source refreshes to its own plugins.
  auto fresh = r.registry.refresh(new_source->id);
  // Being overtaken by the old refresh leaves nothing behind that blocks the new source.
  ASSERT_TRUE(fresh) << fresh.error().full();
  ASSERT_EQ(r.registry.browse()->size(), 1u);
  EXPECT_EQ(r.registry.browse()->at(0).name, "new-plugin");
}

TEST(MarketplaceRegistry, InspectPluginStagesFromTheSnapshotAndRefusesChanges) {
  Registry r;
  const stdfs::path market = r.tmp / "market";
  put_market(market, {"tool"});
  // The blank name makes registration resolve the marketplace, so the index and snapshot exist
  // without a separate refresh.
  auto source = r.registry.register_source("", MarketplaceSourceKind::local_directory,
                                           market.string(), std::nullopt, MarketplaceTrust::user,
                                           true);
  ASSERT_TRUE(source) << source.error().full();
  // Shared with the fake library, which records here what it was asked to inspect.
  auto log = std::make_shared<std::vector<SeenInspection>>();
  FakePluginLibrary library(log);

  auto staged = r.registry.inspect_plugin(source->id, "tool", library);
  ASSERT_TRUE(staged) << staged.error().full();
  EXPECT_EQ(library.staged.size(), 1u);
  // Refers into the log's vector, so it has to be used before another inspection may append to it
  // and move its elements.
  const auto& seen = log->at(0);
  // The plugin is taken from the registry's snapshot and not from the user's directory, so later
  // edits there do not change what is staged.
  EXPECT_EQ(seen.source.location,
            (r.registry.snapshot_path(source->id, *source->revision) / "tool").string());
  // Both carry the snapshot's revision, which ties the staged plugin to the tree it was indexed
  // from.
  EXPECT_EQ(seen.source.reference, source->revision);
  EXPECT_EQ(seen.resolved_commit, source->revision);
  // Made of the source's name and the plugin's name. The separate lookup below must give the same
  // text, as it names the same installation.
  EXPECT_EQ(seen.source.installation_identity, "team-market/tool");
  EXPECT_FALSE(seen.source.default_update_policy) << "a user marketplace leaves the policy open";
  EXPECT_EQ(*r.registry.plugin_identity(source->id, "tool"), "team-market/tool");

  // "Tool" differs from the indexed "tool" only in case, and is as unknown as a name that does not
  // exist.
  for (const char* name : {"Tool", "other"}) {
    auto missing = r.registry.inspect_plugin(source->id, name, library);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Marketplace Plugin is not indexed");
  }

  // The retained snapshot changed behind the index: refused, and nothing is left staged.
  put(r.registry.snapshot_path(source->id, *source->revision) / "tool/extra.txt", "x");
  auto changed = r.registry.inspect_plugin(source->id, "tool", library);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), "Marketplace Plugin changed since its indexed snapshot");
  // Still the one from the first inspection.
  EXPECT_EQ(library.staged.size(), 1u);

  ASSERT_TRUE(r.registry.set_enabled(source->id, false));
  auto disabled = r.registry.inspect_plugin(source->id, "tool", library);
  ASSERT_FALSE(disabled);
  // The index file still lists the plugin, but a disabled source is answered as though it did not.
  EXPECT_EQ(disabled.error().message(), "Marketplace Plugin is not indexed");
}

TEST(MarketplaceRegistry, OfficialPluginsAreStagedWithAutomaticUpdates) {
  Registry r;
  const stdfs::path served = r.tmp / "served";
  HttpsServer server(served);
  const stdfs::path tree = r.tmp / "tree";
  put_plugin(tree / "p", "p");
  put_claude_manifest(tree, json::array({relative_entry("p")}));
  make_repository(served / "git/official.git", tree);
  // This only stores the record, so the refresh below is what fetches the repository and fills the
  // index.
  auto official = r.registry.ensure_official("Official Marketplace", MarketplaceSourceKind::git,
                                             server.url("/git/official.git"));
  ASSERT_TRUE(official);
  auto refreshed = r.registry.refresh(official->id);
  ASSERT_TRUE(refreshed) << refreshed.error().full();
  EXPECT_EQ(refreshed->plugin_count, 1u);
  auto log = std::make_shared<std::vector<SeenInspection>>();
  FakePluginLibrary library(log);
  auto staged = r.registry.inspect_plugin(official->id, "p", library);
  ASSERT_TRUE(staged) << staged.error().full();
  // Set because the source is official; the same call for a user marketplace leaves this policy
  // empty.
  EXPECT_EQ(log->at(0).source.default_update_policy, "auto");
  EXPECT_EQ(log->at(0).source.installation_identity, "official-marketplace/p");
  // A deleted snapshot fails staging with the file system's error.
  ASSERT_TRUE(support::fs::remove_tree(r.registry.snapshot_path(official->id, *refreshed->revision)));
  // The index still lists "p", so the lookup succeeds and the failure comes from the missing
  // snapshot tree.
  EXPECT_FALSE(r.registry.inspect_plugin(official->id, "p", library));
}

}  // namespace
}  // namespace velmor::marketplaces
