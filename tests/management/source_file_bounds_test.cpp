// Files of a source that are read whole, one row per kind: each is judged by its size against the
// bound the library applies when it installs that file, before it is read, so no reader accepts
// what an installation refuses, nor refuses what it accepts.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capabilities/skill_directory.hpp"
#include "capabilities/store_files.hpp"
#include "engines/claude_cli.hpp"
#include "management/route_answer.hpp"
#include "marketplaces/marketplace_indexing.hpp"
#include "marketplaces/marketplace_manifest.hpp"
#include "marketplaces/marketplace_resolver.hpp"
#include "marketplaces/marketplace_tree.hpp"
#include "plugins/plugin_components.hpp"
#include "plugins/plugin_manifest.hpp"
#include "plugins/plugin_mcp.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::management {
namespace {

namespace stdfs = std::filesystem;
namespace mk = marketplaces;
using nlohmann::json;

constexpr std::uint64_t kManifest = plugins::kManifestByteLimit;
constexpr std::uint64_t kPluginTree = plugins::kTreeByteLimit;

// A file of `size` bytes that reads as zeros, made without writing them.
void sparse(const stdfs::path& path, std::uint64_t size) {
  stdfs::create_directories(path.parent_path());
  test::write_file(path.string(), "");
  stdfs::resize_file(path, size);
}

// The error a reader ended with, whole; empty when it succeeded.
template <typename T>
std::string error_of(const support::Result<T>& result) {
  return result ? std::string() : result.error().full();
}

plugins::PluginComponent uv_connector() {
  plugins::PluginComponent component;
  component.kind = plugins::PluginComponentKind::mcp_connector;
  component.identity = "direct:0/demo/mcp/tavu";
  component.name = "tavu";
  component.command = std::string(plugins::plugin_mcp::kUvConnectorCommand);
  return component;
}

struct SourceFileBounds : testing::Test {
  support::Runtime runtime{2};
  test::TempDir tmp;
  stdfs::path base{tmp.path()};
  test::FakePlatform platform;
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(base / "capabilities");
  ManagementState shared = test_routes::state_for(platform.url(), store);

  // A relative entry "p" of a marketplace snapshot at `snapshot`, indexed.
  static std::string index_entry(const stdfs::path& snapshot) {
    mk::MarketplacePlugin entry;
    entry.name = "p";
    entry.source = mk::plugin_source::Relative{"./p"};
    std::vector<mk::MarketplacePlugin> entries{entry};
    const auto indexed = mk::enrich_plugins(snapshot, entries);
    return indexed ? std::string() : indexed.error().full();
  }

  std::string import_config(const stdfs::path& config) {
    const auto answer = test_routes::answer_in_own_loop(
        shared, {"POST",
                 "/capability-manager/mcp-connectors/inspect",
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 json{{"name", ""}, {"config_path", config.string()}}.dump()});
    if (answer.status == 200) return {};
    return std::to_string(answer.status) + " " + answer.body;
  }
};

TEST_F(SourceFileBounds, EachKindIsJudgedByItsInstallationBoundBeforeItIsRead) {
  struct Kind {
    std::string name;
    std::uint64_t bound;
    std::string file;  // below the row's directory
    // Makes what the reader needs around the file and reads it; the error, or empty.
    std::function<std::string(const stdfs::path& dir)> read;
    std::string refusal;  // what an oversized file is refused with
  };
  const std::string larger_than_tree = "file is larger than " + std::to_string(kPluginTree);
  const std::vector<Kind> kinds = {
      {"marketplace entry, Claude manifest", kManifest, "p/.claude-plugin/plugin.json", index_entry,
       "Plugin manifest exceeds its size limit"},
      {"marketplace entry, Codex manifest", kManifest, "p/.codex-plugin/plugin.json", index_entry,
       "Plugin manifest exceeds its size limit"},
      {"local marketplace manifest", mk::kMarketplaceManifestLimit, "catalog.json",
       [](const stdfs::path& dir) {
         stdfs::create_directories(dir / "registry");
         mk::MarketplaceSource source;
         source.kind = mk::MarketplaceSourceKind::local_manifest;
         source.location = (dir / "catalog.json").string();
         return error_of(mk::MarketplaceSourceResolver(dir / "registry").resolve(source));
       },
       "Marketplace manifest exceeds its size limit"},
      {"file of a marketplace tree listing", kPluginTree, "tree/data",
       [](const stdfs::path& dir) {
         std::vector<mk::TreeFile> files;
         const auto listed = mk::collect_files(dir / "tree", dir / "tree", files);
         return listed ? std::string() : listed.error().full();
       },
       larger_than_tree},
      {"plugin manifest, inspected", kManifest, "plugin/.claude-plugin/plugin.json",
       [](const stdfs::path& dir) {
         return error_of(plugins::inspect_snapshot(dir / "plugin", {}, std::nullopt));
       },
       "Plugin manifest exceeds its size limit"},
      {"plugin MCP file (or any plugin file), inspected", kPluginTree, "plugin/.mcp.json",
       [](const stdfs::path& dir) {
         return error_of(plugins::inspect_snapshot(dir / "plugin", {}, std::nullopt));
       },
       "Plugin exceeds bounded file limits"},
      {"manifest of a native copy", kManifest, "copy/.claude-plugin/plugin.json",
       [](const stdfs::path& dir) {
         const auto rewritten = plugins::plugin_mcp::rewrite_native_copy(
             dir / "copy", dir / "copy", {uv_connector()},
             [&](std::string_view) { return dir / "data"; }, dir / "uv");
         return rewritten ? std::string() : rewritten.error().full();
       },
       "Plugin manifest exceeds its size limit"},
      {"MCP file of a native copy", kPluginTree, "copy/.mcp.json",
       [](const stdfs::path& dir) {
         const auto rewritten = plugins::plugin_mcp::rewrite_native_copy(
             dir / "copy", dir / "copy", {uv_connector()},
             [&](std::string_view) { return dir / "data"; }, dir / "uv");
         return rewritten ? std::string() : rewritten.error().full();
       },
       larger_than_tree},
      {"MCP file of an agent-plugins copy, trimmed", kPluginTree, "copy/mcp.json",
       [](const stdfs::path& dir) {
         plugins::PluginInspection inspection;
         inspection.manifest_formats = {"agent-plugins"};
         inspection.components = {uv_connector()};
         const auto trimmed = plugins::filter_standard_native_components(dir / "copy", inspection);
         return trimmed ? std::string() : trimmed.error().full();
       },
       larger_than_tree},
      {"plugin manifest of a Claude Run", kManifest, "copy/.claude-plugin/plugin.json",
       [](const stdfs::path& dir) {
         stdfs::create_directories(dir / "scratch");
         runs::CapabilityProjection projection;
         projection.plugin_directories = {(dir / "copy").string()};
         return error_of(engines::prepare_run_capabilities(dir / "scratch", &projection));
       },
       "Plugin manifest exceeds its size limit"},
      {"file of a skill source", capabilities::kMaxSkillBytes, "skill/SKILL.md",
       [](const stdfs::path& dir) {
         return error_of(capabilities::read_skill_source(dir / "skill"));
       },
       "Skill source exceeds bounded file limits"},
      // No installation keeps the file itself: its one entry becomes a launch record, which the
      // store reads back under its record bound.
      {"MCP configuration file of a connector inspection", capabilities::kRecordBound, "mcp.json",
       [this](const stdfs::path& dir) { return import_config(dir / "mcp.json"); },
       "file is larger than " + std::to_string(capabilities::kRecordBound)},
  };
  int row = 0;
  for (const auto& kind : kinds) {
    // Reading 128 MiB takes seconds under the sanitizers: those readers are shown their bound by
    // the refusal one byte over it, which names it where it is a plain read's.
    std::vector<std::uint64_t> sizes{kind.bound + 1};
    if (kind.bound < kPluginTree) sizes.insert(sizes.begin(), kind.bound);
    for (const std::uint64_t size : sizes) {
      SCOPED_TRACE(kind.name + ", " + std::to_string(size) + " bytes");
      const stdfs::path dir = base / ("row-" + std::to_string(++row));
      // Zeros: a file that is read may fail for its content, never for its size.
      sparse(dir / kind.file, size);
      const std::string error = kind.read(dir);
      if (size > kind.bound) {
        EXPECT_NE(error.find(kind.refusal), std::string::npos) << error;
      } else {
        EXPECT_EQ(error.find("exceeds"), std::string::npos) << error;
        EXPECT_EQ(error.find("larger than"), std::string::npos) << error;
      }
      stdfs::remove_all(dir);
    }
  }
}

}  // namespace
}  // namespace velmor::management
