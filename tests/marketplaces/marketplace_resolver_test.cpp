/*
 * Turns marketplace sources of several kinds (a directory, a manifest file, an HTTPS manifest, a
 * git repository) into resolved results and checks name, revision, plugin list and staged
 * snapshot. Most tests write a market tree below one temporary directory, resolve it through the
 * shared fixture, and compare the outcome with digests worked out separately from the same files.
 * Successful resolutions of a tree leave a snapshot that the test removes itself, while failed
 * ones must leave none. Two pieces of state reach beyond a single test, the daemon's stop and
 * git's environment variables, so the tests that set them also undo them.
 */
#include "marketplaces/marketplace_resolver.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <thread>

#include "marketplaces/marketplace_fetch.hpp"
#include "marketplaces/marketplace_fixture.hpp"
#include "marketplaces/marketplace_indexing.hpp"
#include "marketplaces/marketplace_manifest.hpp"
#include "marketplaces/marketplace_tree.hpp"
#include "protocol/capability_digest.hpp"
#include "support/daemon_stop.hpp"
#include "support/digest.hpp"
#include "support/eventually.hpp"
#include "support/silent_listener.hpp"

namespace velmor::marketplaces {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace test_fixture;

// The order of the members matters: root and market are built from tmp, so tmp has to be declared
// first, and it is also destroyed last. The constructor creates only root; market comes into being
// when a test writes into it.
struct Resolving {
  test::TempDir tmp;
  stdfs::path root = stdfs::path(tmp.path()) / "registry";
  stdfs::path market = stdfs::path(tmp.path()) / "market";
  Resolving() { stdfs::create_directories(root); }

  // A new resolver is made for each call, so only the files under root carry over from one call to
  // the next. The id is fixed because the git test finds it again inside an installation identity.
  // The reference is left unset; a test that needs one builds its own source.
  support::Result<ResolvedMarketplace> resolve(MarketplaceSourceKind kind, const std::string& location) {
    MarketplaceSource source;
    source.id = *support::Uuid::parse("ba7816bf-8f01-cfea-4141-40de5dae2223");
    source.kind = kind;
    source.location = location;
    return MarketplaceSourceResolver(root).resolve(source);
  }
  // Counts the entries directly in root that carry the prefix of a staged tree. A successful
  // resolution adds to the count until the test removes its snapshot.
  std::size_t staged_count() const {
    std::size_t n = 0;
    for (const auto& e : stdfs::directory_iterator(root)) {
      if (e.path().filename().string().starts_with(".stage-")) ++n;
    }
    return n;
  }
};

json relative_entry_json(const std::string& name, const std::string& path) {
  return {{"name", name}, {"source", path}};
}

// Gives the expected digest without going through the resolver. A failed collection is reported
// here but does not stop the test, so the caller's comparison still runs on whatever was
// collected.
std::string digest_of(const stdfs::path& dir) {
  std::vector<TreeFile> files;
  EXPECT_TRUE(collect_files(dir, dir, files));
  return protocol::capability_digest::normalized_file_digest(files);
}

TEST(MarketplaceResolution, DirectoryRevisionFraming) {
  test::TempDir tmp;
  const stdfs::path root = tmp.path();
  // A tree with no files hashes like the empty string, so the framing adds no header or file
  // count.
  EXPECT_EQ(*directory_revision(root), support::sha256_hex(""));
  put(root / "a", "x");
  // Each file contributes its path, a zero byte, its content and another zero byte. For "a"
  // holding "x" that is four bytes, and the explicit length 4 is needed because a string built
  // from the bare literal would end at the first zero byte.
  EXPECT_EQ(*directory_revision(root), support::sha256_hex(std::string("a\0x\0", 4)));
  // Modes, empty directories, ".git" trees and links directly in the root do not count; a
  // regular file named ".git" deeper down does.
  const auto before = *directory_revision(root);
  stdfs::create_directories(root / "empty");
  put(root / ".git/HEAD", "ref");
  put(root / "sub/.git/config", "x");
  stdfs::create_symlink("/etc/hostname", root / "top-link");
  ::chmod((root / "a").c_str(), 0755);
  EXPECT_EQ(*directory_revision(root), before);
  put(root / "sub/deeper/.git", "file");
  EXPECT_NE(*directory_revision(root), before);
  // The same kind of link that was ignored directly in the root is an error one level down, so the
  // depth of a link decides between skipping and refusing.
  stdfs::create_symlink("/etc/hostname", root / "sub/link");
  auto refused = directory_revision(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Marketplace source contains a symbolic link");
}

// Alpha brings its own plugin manifest and beta has only its marketplace entry, so one resolution
// covers both ways of finding a plugin's identity.
TEST(MarketplaceResolution, LocalDirectoryIsCopiedRevisionedAndIndexed) {
  Resolving r;
  // Beta's directory holds nothing but a skill, so version, author and description can only come
  // from these fields.
  json beta = {{"name", "beta"},
               {"source", "./plugins/beta"},
               {"version", "2.0.0"},
               {"author", {{"name", "B"}}},
               {"description", "from the entry"}};
  put_claude_manifest(r.market, json::array({{{"name", "alpha"}, {"source", "./plugins/alpha"}},
                                             beta}));
  put_plugin(r.market / "plugins/alpha", "alpha");
  stdfs::create_directories(r.market / "plugins/beta/skills/x");
  put(r.market / "plugins/beta/skills/x/SKILL.md", "skill");
  // Directly in the market's root a link is left out of the copy instead of failing the
  // resolution, which the check on the snapshot below confirms.
  stdfs::create_symlink("/etc", r.market / "outside");

  auto resolved = r.resolve(MarketplaceSourceKind::local_directory, r.market.string());
  ASSERT_TRUE(resolved) << resolved.error().full();
  EXPECT_EQ(resolved->name, "Team Market");
  // The revision describes the source tree. The snapshot would hash differently, because it also
  // contains the manifest written for beta.
  EXPECT_EQ(resolved->revision, *directory_revision(r.market));
  ASSERT_TRUE(resolved->snapshot);
  const auto snapshot = *resolved->snapshot;
  EXPECT_TRUE(snapshot.filename().string().starts_with(".stage-"));
  EXPECT_FALSE(stdfs::exists(snapshot / "outside"));
  ASSERT_EQ(resolved->plugins.size(), 2u);

  const auto& alpha = resolved->plugins[0];
  EXPECT_EQ(alpha.version, "1.0.0");
  EXPECT_EQ(alpha.publisher, "A");
  EXPECT_EQ(alpha.manifest_formats, std::vector<std::string>{"claude"});
  // Alpha is copied unchanged, so its digest can be taken from the source. Beta's digest further
  // down has to be taken from the snapshot, where its written manifest counts as one of the files.
  EXPECT_EQ(alpha.content_digest, digest_of(r.market / "plugins/alpha"));
  EXPECT_EQ(alpha.marketplace_revision, resolved->revision);

  // An entry without a plugin manifest gets one written from the entry, in the snapshot only.
  const auto& b = resolved->plugins[1];
  EXPECT_EQ(b.version, "2.0.0");
  EXPECT_EQ(b.publisher, "B");
  EXPECT_EQ(b.description, "from the entry");
  EXPECT_FALSE(b.entry_manifest);
  // The exact text matters because the file is part of beta's digest: keys in sorted order and no
  // white space. The entry's source is not carried over, while skills is added although the entry
  // does not name it.
  EXPECT_EQ(test::read_file((snapshot / "plugins/beta/.claude-plugin/plugin.json").string()),
            R"({"author":{"name":"B"},"description":"from the entry","name":"beta",)"
            R"("skills":"./skills","version":"2.0.0"})");
  EXPECT_FALSE(stdfs::exists(r.market / "plugins/beta/.claude-plugin"));
  EXPECT_EQ(b.content_digest, digest_of(snapshot / "plugins/beta"));
  (void)support::fs::remove_tree(snapshot);
}

// Every manifest location here has to lead back to the same tree root: the file's own directory
// for catalog.json, and the directory above the dotted folder for the other two.
TEST(MarketplaceResolution, LocalManifestTreeRoots) {
  Resolving r;
  const json plugins = json::array({{{"name", "p"}, {"source", "./p"}}});
  put_plugin(r.market / "p", "p");
  const std::string codex = json{{"name", "m"}, {"plugins", plugins}}.dump();
  // The owner is present but null, which is accepted at all three locations.
  const std::string claude = json{{"name", "m"}, {"owner", nullptr}, {"plugins", plugins}}.dump();
  for (const auto& [file, body] : std::vector<std::pair<std::string, std::string>>{
           {".claude-plugin/marketplace.json", claude},
           {".agents/plugins/marketplace.json", claude},  // read as Codex: the location decides
           {"catalog.json", claude}}) {
    SCOPED_TRACE(file);
    put(r.market / file, body);
    auto resolved = r.resolve(MarketplaceSourceKind::local_manifest, (r.market / file).string());
    ASSERT_TRUE(resolved) << resolved.error().full();
    // The manifest lies inside the tree it describes and so counts towards the revision. The
    // comparison therefore has to come before the file is removed below.
    EXPECT_EQ(resolved->revision, *directory_revision(r.market));
    EXPECT_TRUE(stdfs::exists(*resolved->snapshot / "p/.claude-plugin/plugin.json"));
    EXPECT_EQ(resolved->plugins.at(0).version, "1.0.0");
    // Removing the manifest leaves the next round with a tree that holds only its own.
    stdfs::remove(r.market / file);
    (void)support::fs::remove_tree(*resolved->snapshot);
  }
}

TEST(MarketplaceResolution, RelativeEntryFailures) {
  struct Case {
    const char* label;
    json entry;
    // Fills the plugin's directory. When it is null the directory is not even created, so the
    // resolver has only the entry to build a manifest from.
    std::function<void(const stdfs::path&)> plugin;
    const char* error;
  };
  // Each case breaks one thing and expects the exact message. Names are compared with their case,
  // so a manifest naming "P" does not fit the entry "p".
  const std::vector<Case> cases = {
      {"no version in the entry", {{"name", "p"}, {"source", "./p"}, {"author", "A"}}, nullptr,
       "Plugin manifest version is missing"},
      {"no author in the entry", {{"name", "p"}, {"source", "./p"}, {"version", "1"}}, nullptr,
       "Plugin manifest author is invalid"},
      {"manifest names another plugin", {{"name", "p"}, {"source", "./p"}},
       [](const stdfs::path& d) { put_plugin(d, "P"); },
       "Marketplace entry and Plugin manifest names differ"},
      {"manifests disagree", {{"name", "p"}, {"source", "./p"}},
       [](const stdfs::path& d) {
         // Both manifests agree on the name, and only the versions 1.0.0 and 1.0.1 differ, which
         // is enough for a conflict.
         put_plugin(d, "p", "1.0.0");
         put(d / ".codex-plugin/plugin.json",
             json{{"name", "p"}, {"version", "1.0.1"}, {"author", "A"}}.dump());
       },
       "Plugin manifests declare conflicting identity"},
      {"manifest is not an object", {{"name", "p"}, {"source", "./p"}},
       [](const stdfs::path& d) { put(d / ".claude-plugin/plugin.json", "[1]"); },
       "Plugin manifest must be an object"},
      {"link inside the plugin", {{"name", "p"}, {"source", "./p"}},
       [](const stdfs::path& d) {
         put_plugin(d, "p");
         stdfs::create_symlink("/etc/passwd", d / "passwd");
       },
       "Marketplace source contains a symbolic link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fixture for each case makes the count of staged trees below belong to this case
    // alone.
    Resolving r;
    put_claude_manifest(r.market, json::array({c.entry}));
    if (c.plugin) c.plugin(r.market / "p");
    auto resolved = r.resolve(MarketplaceSourceKind::local_directory, r.market.string());
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().message(), c.error) << resolved.error().full();
    EXPECT_EQ(r.staged_count(), 0u) << "a failed resolution leaves no staged tree";
  }
  // A Codex entry has nothing to write a manifest from.
  Resolving r;
  put(r.market / ".agents/plugins/marketplace.json",
      json{{"name", "m"}, {"plugins", json::array({{{"name", "p"}, {"source", "./p"}}})}}.dump());
  auto codex = r.resolve(MarketplaceSourceKind::local_directory, r.market.string());
  ASSERT_FALSE(codex);
  EXPECT_EQ(codex.error().message(), "Marketplace entry is not a Plugin");
}

// Bytes this process has read through read(2) and its kin so far.
std::uint64_t bytes_read() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // The file consists of lines such as "rchar: 123", so reading a word and then a number walks it
  // pair by pair, with the colon still part of the key.
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// An entry's plugin manifest is judged by its size, as the plugin library judges it, before a
// byte of it is read: 32 MiB of it cost no reading and no parsing.
TEST(MarketplaceResolution, AnEntryManifestOverTheLibrarysLimitIsRefusedUnread) {
  test::TempDir tmp;
  const stdfs::path snapshot(tmp.path());
  const auto manifest = snapshot / "p/.claude-plugin/plugin.json";
  put(manifest, "");
  // Growing the empty file gives it its full size without the test writing 32 MiB itself.
  stdfs::resize_file(manifest, 32 * 1024 * 1024);
  MarketplacePlugin entry;
  entry.name = "p";
  entry.source = plugin_source::Relative{"./p"};
  std::vector<MarketplacePlugin> entries{entry};
  const auto before = bytes_read();
  // Indexing is called directly instead of through a resolution, so that copying the tree into a
  // snapshot does not add to the bytes counted.
  const auto indexed = enrich_plugins(snapshot, entries);
  const auto read = bytes_read() - before;
  ASSERT_FALSE(indexed);
  EXPECT_EQ(indexed.error().full(), "Plugin manifest exceeds its size limit");
  // The bound is above zero because reading /proc/self/io is counted too. At 1 MiB it is still far
  // below the manifest's 32 MiB, so reading the whole file would show.
  EXPECT_LT(read, 1024u * 1024u) << "bytes read while indexing";
}

TEST(MarketplaceResolution, RemoteManifestOverLoopbackTls) {
  Resolving r;
  const stdfs::path served = stdfs::path(r.tmp.path()) / "served";
  HttpsServer server(served);
  std::string body = json{{"name", "remote"}, {"owner", nullptr}, {"plugins", json::array()}}.dump();
  // Pads the manifest to exactly the limit. With n bytes to begin with, limit minus n spaces go in
  // before the closing brace, so the text stays valid JSON.
  body.insert(body.size() - 1, std::string(kMarketplaceManifestLimit - body.size(), ' '));
  put(served / "exact.json", body);
  // One more space makes the file a single byte too long and still valid JSON, so only its size
  // can be the reason for the refusal.
  put(served / "over.json", body + " ");
  put(served / "relative.json",
      json{{"name", "r"}, {"owner", nullptr}, {"plugins", json::array({{{"name", "p"},
                                                                        {"source", "./p"}}})}}
          .dump());

  auto exact = r.resolve(MarketplaceSourceKind::remote_manifest, server.url("/files/exact.json"));
  ASSERT_TRUE(exact) << exact.error().full();
  // The revision is the hash of the bytes as they were served, padding included, and not of the
  // parsed manifest.
  EXPECT_EQ(exact->revision, support::sha256_hex(body));
  EXPECT_FALSE(exact->snapshot);
  EXPECT_EQ(exact->name, "remote");
  // Five redirects are followed; the refusals below show that a sixth is too many.
  auto redirected =
      r.resolve(MarketplaceSourceKind::remote_manifest, server.url("/redirect/5/exact.json"));
  ASSERT_TRUE(redirected) << redirected.error().full();

  struct Refusal {
    std::string path;
    // An empty text means that only the kind of the error is compared, as for the missing file.
    std::string error;
  };
  for (const auto& c : std::vector<Refusal>{
           {"/files/over.json", "Marketplace manifest exceeds its size limit"},
           {"/declare/262145", "Marketplace manifest exceeds its size limit"},
           {"/redirect/6/exact.json", "too many redirects"},
           {"/plain-redirect/exact.json", "redirect target must use HTTPS"},
           {"/files/relative.json", "remote Marketplace manifests cannot use relative Plugin sources"},
           {"/files/missing.json", ""}}) {
    SCOPED_TRACE(c.path);
    auto refused = r.resolve(MarketplaceSourceKind::remote_manifest, server.url(c.path));
    ASSERT_FALSE(refused);
    if (c.error.empty()) {
      EXPECT_EQ(refused.error().kind(), support::ErrorKind::http_status);
    } else {
      EXPECT_EQ(refused.error().message(), c.error);
    }
  }
  EXPECT_EQ(r.staged_count(), 0u);
}

// A fetch from a peer that accepts and never answers is woken by the daemon's stop, not only
// flagged, and one asked afterwards never connects; either way the failure is the stop's.
TEST(MarketplaceResolution, TheDaemonsStopWakesAFetchThatWaitsOnItsPeer) {
  // The stop belongs to the whole process, so one left over from elsewhere would end the fetch
  // before it connects.
  support::reset_daemon_stop_for_testing();
  // A failed ASSERT returns from the test at once. The destructor makes sure that the stop is
  // taken back on that path as well.
  struct ForgetTheStop {
    ~ForgetTheStop() { support::reset_daemon_stop_for_testing(); }
  } forget;
  test::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/m.json";
  // Written by the fetching thread and read here only after the join, so it needs no lock.
  std::optional<support::Result<std::string>> fetched;
  std::thread fetching([&] { fetched = fetch_https(url, 1024, "too large", test::kHangLimit); });
  // The stop must not come before the connection, or the fetch would not yet be waiting on its
  // peer. The result is kept and asserted after the join, because leaving the test with a joinable
  // thread would end the whole process.
  const bool connected = test::eventually([&] { return silent.accepted() > 0; });
  support::request_daemon_stop();
  fetching.join();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(fetched.has_value());
  ASSERT_FALSE(*fetched);
  EXPECT_TRUE(support::is_daemon_stop(fetched->error())) << fetched->error().full();

  auto after = fetch_https(url, 1024, "too large", test::kHangLimit);
  ASSERT_FALSE(after);
  EXPECT_TRUE(support::is_daemon_stop(after.error())) << after.error().full();
  // Still one connection, the first fetch's, which shows that the second was turned away before it
  // reached the network.
  EXPECT_EQ(silent.accepted(), 1);
}

TEST(MarketplaceResolution, GithubShorthands) {
  EXPECT_EQ(*github_url("owner/repo"), "https://github.com/owner/repo.git");
  // Both prefixes are removed, not just the first one.
  EXPECT_EQ(*github_url("github:github:owner/repo"), "https://github.com/owner/repo.git");
  EXPECT_EQ(*github_url("owner/"), "https://github.com/owner/.git");
  // In turn: no slash, one slash too many, a full address, and a character that is not allowed in
  // a name.
  for (const char* bad : {"owner", "owner/repo/extra", "https://github.com/o/r", "o/r?x"}) {
    auto refused = github_url(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message(), "GitHub Marketplace shorthand is invalid");
  }
}


// A git marketplace served by git http-backend behind the loopback TLS server: a relative entry
// read in the clone and a git entry fetched, inspected and pinned to the commit it had.
TEST(MarketplaceResolution, GitMarketplaceOverLoopbackTls) {
  Resolving r;
  // Has to exist before the resolution: it is not passed to the resolver, yet the inspection of
  // the git entry is recorded in it.
  FakePluginServices services;
  const stdfs::path served = stdfs::path(r.tmp.path()) / "served";
  HttpsServer server(served);
  const stdfs::path plugin_tree = stdfs::path(r.tmp.path()) / "plugin-tree";
  put_plugin(plugin_tree, "remote-tool", "3.1.0", "R");
  const auto plugin_commit = make_repository(served / "git/plugin.git", plugin_tree);
  const stdfs::path market_tree = stdfs::path(r.tmp.path()) / "market-tree";
  put_plugin(market_tree / "plugins/a", "a");
  put_claude_manifest(
      market_tree,
      json::array({relative_entry_json("a", "./plugins/a"),
                   {{"name", "remote-tool"},
                    {"source", {{"kind", "git"}, {"url", server.url("/git/plugin.git")},
                                {"ref", "main"}}}}}));
  // The name v1 leads to this commit, and the GitHub source further down asks for it.
  const auto market_commit = make_repository(served / "git/owner/market.git", market_tree, "v1");

  auto resolved = r.resolve(MarketplaceSourceKind::git, server.url("/git/owner/market.git"));
  ASSERT_TRUE(resolved) << resolved.error().full();
  // A git source takes its commit as the revision, not a hash over the files.
  EXPECT_EQ(resolved->revision, market_commit);
  ASSERT_TRUE(resolved->snapshot);
  EXPECT_TRUE(stdfs::exists(*resolved->snapshot / ".git"));
  ASSERT_EQ(resolved->plugins.size(), 2u);
  const auto& a = resolved->plugins[0];
  EXPECT_EQ(a.content_digest, FakePluginLibrary::inspect(*resolved->snapshot / "plugins/a")
                                  ->content_digest)
      << "a relative entry's digest is what plugin inspection reports for its directory";
  const auto& remote = resolved->plugins[1];
  EXPECT_EQ(remote.version, "3.1.0");
  EXPECT_EQ(remote.publisher, "R");
  EXPECT_EQ(remote.source,
            MarketplacePluginSource(plugin_source::Git{server.url("/git/plugin.git"), plugin_commit}));
  ASSERT_EQ(services.seen->size(), 1u);
  const auto& seen = services.seen->at(0);
  EXPECT_EQ(seen.source.kind, LibraryPluginSource::Kind::git);
  // The identity joins the marketplace source's id and the plugin's name, so it changes if the
  // fixture's id does.
  EXPECT_EQ(seen.source.installation_identity,
            "index:ba7816bf-8f01-cfea-4141-40de5dae2223/remote-tool");
  EXPECT_EQ(seen.resolved_commit, plugin_commit);
  (void)support::fs::remove_tree(*resolved->snapshot);

  // A GitHub shorthand reaches the same server through git's own address rewriting, and a
  // pinned reference is fetched as such.
  ::setenv("GIT_CONFIG_COUNT", "1", 1);
  ::setenv("GIT_CONFIG_KEY_0", ("url." + server.url("/git/") + ".insteadOf").c_str(), 1);
  ::setenv("GIT_CONFIG_VALUE_0", "https://github.com/", 1);
  MarketplaceSource github;
  github.id = *support::Uuid::parse("ba7816bf-8f01-cfea-4141-40de5dae2223");
  github.kind = MarketplaceSourceKind::github;
  github.location = "github:owner/market";
  github.reference = "v1";
  auto via_github = MarketplaceSourceResolver(r.root).resolve(github);
  ::unsetenv("GIT_CONFIG_COUNT");
  ASSERT_TRUE(via_github) << via_github.error().full();
  EXPECT_EQ(via_github->revision, market_commit);
  (void)support::fs::remove_tree(*via_github->snapshot);

  // Entries of a manifest may not point git at a local path.
  put_claude_manifest(market_tree,
                      json::array({{{"name", "local"},
                                    {"source", {{"kind", "git"},
                                                {"url", (served / "git/plugin.git").string()}}}}}));
  make_repository(served / "git/local-entry.git", market_tree);
  auto refused = r.resolve(MarketplaceSourceKind::git, (served / "git/local-entry.git").string());
  ASSERT_FALSE(refused) << "a local git address from a manifest is refused";
  // The snapshots of the two earlier resolutions were removed by hand, so zero also means that the
  // refused one cleaned up after itself.
  EXPECT_EQ(r.staged_count(), 0u);
}

}  // namespace
}  // namespace velmor::marketplaces
