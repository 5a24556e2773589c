// Source work through fixed-size buffers: revisions and content digests keep their values for the
// same content, a large local tree or archive costs a bounded heap while what is installed
// hashes to what was recorded, and the daemon's stop ends a long hash, copy or unpack between
// its buffers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capabilities/capability_fixtures.hpp"
#include "capabilities/source_staging.hpp"
#include "management/marketplace_plugins.hpp"
#include "marketplaces/marketplace_registry.hpp"
#include "marketplaces/marketplace_tree.hpp"
#include "plugins/plugin_library.hpp"
#include "plugins/plugin_manifest.hpp"
#include "support/archive_builder.hpp"
#include "support/daemon_stop.hpp"
#include "support/eventually.hpp"
#include "support/heap_usage.hpp"
#include "support/process.hpp"

namespace velmor::management {
namespace {

namespace stdfs = std::filesystem;
namespace mk = marketplaces;
using capabilities::test_fixtures::put;

constexpr std::uint64_t kMiB = 1024 * 1024;

const std::string kPinnedPluginManifest =
    R"({"name":"pin","version":"1.0.0","description":"d","author":"A"})";
const std::string kPinnedMarketplaceManifest =
    R"({"name":"pinned","owner":{"name":"o"},"plugins":[{"name":"pin","source":"./p"}]})";

// A tree holding "a/b" and "a.txt": path-byte order puts "a.txt" first ('.' sorts before '/'),
// while a walk that sorts each directory by its names alone meets "a/b" first.
void put_pinned_files(const stdfs::path& root) {
  put(root / "a" / "b", "1");
  put(root / "a.txt", "2");
}

void put_pinned_plugin(const stdfs::path& root) {
  put_pinned_files(root);
  put(root / ".claude-plugin" / "plugin.json", kPinnedPluginManifest);
}

// Bytes that do not compress, so that an archive of them is as large as they are.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) {
      out[i + b] = static_cast<char>((z >> (8 * b)) & 0xff);
    }
  }
  return out;
}

std::string plugin_tree_digest(const stdfs::path& root) {
  auto tree = plugins::read_tree(root, true);
  EXPECT_TRUE(tree) << tree.error().full();
  if (!tree) return {};
  auto digest = plugins::tree_digest(*tree);
  EXPECT_TRUE(digest) << digest.error().full();
  return digest.value_or("");
}

// A capability directory's plugin library and marketplace registry, with the daemon's plugin
// services installed for indexing.
struct Sources : testing::Test {
  test::TempDir tmp;
  stdfs::path base{tmp.path()};
  stdfs::path staging = [this] {
    stdfs::create_directories(base / "staging");
    return base / "staging";
  }();
  plugins::PluginLibrary library = *plugins::PluginLibrary::open(base / "library", staging);
  mk::MarketplaceRegistry registry = *mk::MarketplaceRegistry::open(base / "library");

  Sources() { mk::install_plugin_services(marketplace_plugin_services(staging)); }
  ~Sources() override { mk::install_plugin_services({}); }

  plugins::PluginSource local(plugins::PluginSourceKind kind, const stdfs::path& location) const {
    return {kind, location.string(), std::nullopt, std::nullopt, std::nullopt};
  }
  // Installs a staged inspection and returns the content digest of its installed object's tree,
  // after checking that the installed release records the inspection's digest.
  std::string install_and_hash(const plugins::PluginInspection& staged) {
    auto installed = library.install(staged.inspection_id, staged.content_digest);
    EXPECT_TRUE(installed) << installed.error().full();
    if (!installed) return {};
    EXPECT_EQ(installed->content_digest, staged.content_digest);
    auto object = library.snapshot_path(installed->content_digest);
    EXPECT_TRUE(object) << object.error().full();
    return object ? plugin_tree_digest(*object) : std::string();
  }
  std::optional<mk::MarketplacePlugin> indexed(const support::Uuid& id, const std::string& name) {
    auto entries = registry.browse();
    EXPECT_TRUE(entries) << entries.error().full();
    if (!entries) return std::nullopt;
    for (auto& entry : *entries) {
      if (entry.source_id == id && entry.name == name) return entry;
    }
    return std::nullopt;
  }
};

// The values below were computed by the daemon that held whole trees in memory: snapshots,
// indexes and installed releases made before keep matching.
TEST_F(Sources, RevisionsAndDigestsKeepTheirValuesForTheSameContent) {
  const std::string tree_revision =
      "e41ee9f5bcbd6071285dd64ca58c6e44600d9a05656faf09f198a26d6fee13d5";
  const std::string tree_digest =
      "2a9e76f37b7b1be2ef6e7b2a91c3b16e2fdb6dba94065bdb09226930f89f7ffb";
  const std::string plugin_digest =
      "8dfac9cffb59f5bbb79081ff4936ef1ae650690e32eb779b373fb7341ad84038";
  const std::string plugin_manifest_digest =
      "14be18596c28dfba4d78a19be0f15671d4fcb36077eb3849fbf42b480cd892b1";
  const std::string market_revision =
      "a3bfdb3c28b439b83334237670208c847e242d194051dae7ee4a0a9c855f9c92";

  const stdfs::path files = base / "files";
  put_pinned_files(files);
  EXPECT_EQ(mk::directory_revision(files).value_or(""), tree_revision);
  EXPECT_EQ(mk::tree_content_digest(files).value_or(""), tree_digest);
  EXPECT_EQ(plugin_tree_digest(files), tree_digest);

  // A plugin staged from a directory and from an archive, then installed.
  const stdfs::path plugin = base / "plugin";
  put_pinned_plugin(plugin);
  auto staged = library.inspect_directory(local(plugins::PluginSourceKind::local_directory, plugin),
                                          plugin, std::nullopt);
  ASSERT_TRUE(staged) << staged.error().full();
  EXPECT_EQ(staged->content_digest, plugin_digest);
  EXPECT_EQ(staged->manifest_digest, plugin_manifest_digest);
  EXPECT_EQ(install_and_hash(*staged), plugin_digest);
  const auto archive = test::archive_file(
      base / "plugin.tgz",
      test::build_archive(test::ArchiveFormat::gzip_tar, {{.path = "pin/a/b", .content = "1"},
                                                          {.path = "pin/a.txt", .content = "2"},
                                                          {.path = "pin/.claude-plugin/plugin.json",
                                                           .content = kPinnedPluginManifest}}));
  auto unpacked =
      library.inspect_archive(local(plugins::PluginSourceKind::local_archive, "a"), archive.get());
  ASSERT_TRUE(unpacked) << unpacked.error().full();
  EXPECT_EQ(unpacked->content_digest, plugin_digest);

  // A local marketplace holding the same files and that plugin: its revision, the snapshot it
  // keeps, its index entry and the plugin staged from its snapshot.
  const stdfs::path market = base / "market";
  put_pinned_files(market);
  put_pinned_plugin(market / "p");
  put(market / ".claude-plugin" / "marketplace.json", kPinnedMarketplaceManifest);
  auto source =
      registry.register_source("", mk::MarketplaceSourceKind::local_directory, market.string(),
                               std::nullopt, mk::MarketplaceTrust::user, true);
  ASSERT_TRUE(source) << source.error().full();
  ASSERT_TRUE(source->revision);
  EXPECT_EQ(*source->revision, market_revision);
  const auto snapshot = registry.snapshot_path(source->id, market_revision);
  EXPECT_EQ(mk::directory_revision(snapshot).value_or(""), market_revision);
  const auto entry = indexed(source->id, "pin");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->content_digest, plugin_digest);
  auto port = mk::plugin_services().open_library(base / "library");
  ASSERT_TRUE(port);
  auto from_market = registry.inspect_plugin(source->id, "pin", **port);
  ASSERT_TRUE(from_market) << from_market.error().full();
  EXPECT_EQ(from_market->content_digest, plugin_digest);
}

// A 64 MiB local marketplace and a 64 MiB local plugin archive each raise the peak heap by less
// than 16 MiB, and what is kept or installed hashes to the revision or digest recorded.
TEST_F(Sources, LargeLocalTreesAndArchivesCostABoundedHeap) {
  constexpr std::uint64_t kBound = 16 * kMiB;
  constexpr int kFiles = 8;
  const std::size_t file_size = 8 * kMiB;

  const stdfs::path market = base / "market";
  for (int i = 0; i < kFiles; ++i) {
    put(market / "big" / "data" / ("part-" + std::to_string(i)), noise(file_size, i));
  }
  put(market / "big" / ".claude-plugin" / "plugin.json",
      R"({"name":"big","version":"1.0.0","description":"d","author":"A"})");
  put(market / ".claude-plugin" / "marketplace.json",
      R"({"name":"large","owner":{"name":"o"},"plugins":[{"name":"big","source":"./big"}]})");
  {
    const test::HeapPeak heap;
    auto source =
        registry.register_source("", mk::MarketplaceSourceKind::local_directory, market.string(),
                                 std::nullopt, mk::MarketplaceTrust::user, true);
    ASSERT_TRUE(source) << source.error().full();
    EXPECT_LT(heap.growth(), kBound) << "a local marketplace tree of 64 MiB";
    ASSERT_TRUE(source->revision);
    const auto snapshot = registry.snapshot_path(source->id, *source->revision);
    EXPECT_EQ(mk::directory_revision(snapshot).value_or(""), *source->revision);
    const auto entry = indexed(source->id, "big");
    ASSERT_TRUE(entry);
    EXPECT_EQ(plugin_tree_digest(snapshot / "big"), entry->content_digest);
  }

  std::optional<support::fs::Fd> archive;
  {
    std::vector<test::ArchiveMember> members;
    for (int i = 0; i < kFiles; ++i) {
      members.push_back(
          {.path = "big/data/part-" + std::to_string(i), .content = noise(file_size, 100 + i)});
    }
    members.push_back(
        {.path = "big/.claude-plugin/plugin.json",
         .content = R"({"name":"big","version":"1.0.0","description":"d","author":"A"})"});
    archive.emplace(test::archive_file(
        base / "big.tgz", test::build_archive(test::ArchiveFormat::gzip_tar, members)));
  }
  ASSERT_GE(stdfs::file_size(base / "big.tgz"), 64 * kMiB);
  const test::HeapPeak heap;
  auto staged = library.inspect_archive(
      local(plugins::PluginSourceKind::local_archive, base / "big.tgz"), archive->get());
  ASSERT_TRUE(staged) << staged.error().full();
  EXPECT_LT(heap.growth(), kBound) << "a local plugin archive of 64 MiB";
  EXPECT_EQ(install_and_hash(*staged), staged->content_digest);
}

// Bytes read and written by this process so far.
std::uint64_t io_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  std::uint64_t total = 0;
  while (io >> key >> value) {
    if (key == "rchar:" || key == "wchar:") total += value;
  }
  return total;
}

std::uint64_t size_of(const stdfs::path& path) {
  std::error_code ec;
  const auto size = stdfs::file_size(path, ec);
  return ec ? 0 : size;
}

// A hash, copy or unpack of a large local source, asked to stop once it is well under way,
// ends with the stop's error before it has gone through its source.
TEST_F(Sources, TheDaemonsStopEndsLongHashingCopyingAndUnpacking) {
  struct Job {
    const char* name;
    std::uint64_t size;  // what the whole job goes through
    std::function<support::Status()> run;
    std::function<std::uint64_t(std::uint64_t since)> done;  // how much of it it went through
  };
  const auto sparse = [](const stdfs::path& path, std::uint64_t size) {
    stdfs::create_directories(path.parent_path());
    { std::ofstream(path.string()); }
    stdfs::resize_file(path, size);
  };
  const stdfs::path market = base / "market";
  sparse(market / "big", 200 * kMiB);
  const stdfs::path plugin = base / "plugin";
  sparse(plugin / "big", 120 * kMiB);
  const auto bomb = test::archive_file(
      base / "bomb.tgz",
      test::build_archive(test::ArchiveFormat::gzip_tar,
                          {{.path = "big", .extra_zero_bytes = capabilities::archive_size_limit}}));
  const auto fresh = [this](const char* name) {
    const auto dir = base / "out" / name;
    stdfs::create_directories(dir);
    return dir;
  };
  const std::vector<Job> jobs = {
      {"unpack an archive", capabilities::archive_size_limit,
       [&] { return capabilities::unpack_archive(bomb.get(), fresh("unpacked")); },
       [&](std::uint64_t) { return size_of(base / "out" / "unpacked" / "big"); }},
      {"copy and hash a marketplace tree", 200 * kMiB,
       [&]() -> support::Status {
         auto revision = mk::copy_tree(market, fresh("market"));
         if (!revision) return std::unexpected(std::move(revision.error()));
         return {};
       },
       [&](std::uint64_t) { return size_of(base / "out" / "market" / "big"); }},
      {"copy a plugin tree", 120 * kMiB,
       [&] { return plugins::copy_tree(plugin, fresh("plugin")); },
       [&](std::uint64_t) { return size_of(base / "out" / "plugin" / "big"); }},
      {"hash a plugin tree", 120 * kMiB,
       [&]() -> support::Status {
         auto tree = plugins::read_tree(plugin, true);
         if (!tree) return std::unexpected(std::move(tree.error()));
         auto digest = plugins::tree_digest(*tree);
         if (!digest) return std::unexpected(std::move(digest.error()));
         return {};
       },
       [&](std::uint64_t since) { return io_bytes() - since; }},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.name);
    support::reset_daemon_stop_for_testing();
    const std::uint64_t before = io_bytes();
    std::optional<support::Status> result;
    std::thread worker([&] { result = job.run(); });
    const bool under_way = test::eventually([&] { return io_bytes() - before >= 8 * kMiB; });
    support::request_daemon_stop();
    worker.join();
    EXPECT_TRUE(under_way);
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result) << "the job went through all of its source";
    EXPECT_TRUE(support::is_daemon_stop(result->error())) << result->error().full();
    EXPECT_LT(job.done(before), job.size);
  }
  support::reset_daemon_stop_for_testing();
}

}  // namespace
}  // namespace velmor::management
