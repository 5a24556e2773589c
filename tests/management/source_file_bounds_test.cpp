// Files of a source that are read whole, one row per kind: each is judged by its size against the
// bound the library applies when it installs that file, before it is read, so no reader accepts
// what an installation refuses, nor refuses what it accepts.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "capabilities/skill_directory.hpp"
#include "capabilities/store_files.hpp"
#include "engines/claude_cli.hpp"
#include "fake_codex_on_path.hpp"
#include "management/marketplace_plugins.hpp"
#include "management/route_answer.hpp"
#include "management/tls_files.hpp"
#include "marketplaces/marketplace_indexing.hpp"
#include "marketplaces/marketplace_manifest.hpp"
#include "marketplaces/marketplace_resolver.hpp"
#include "marketplaces/marketplace_tree.hpp"
#include "plugins/plugin_components.hpp"
#include "plugins/plugin_manifest.hpp"
#include "plugins/plugin_mcp.hpp"
#include "support/archive_builder.hpp"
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

const std::string kMcpRefusal = "Plugin MCP file exceeds its size limit";
const std::string kClaudeManifest =
    R"({"name":"demo","version":"1.0.0","description":"A demo","author":"Demo Team"})";

void fx_put(const stdfs::path& path, const std::string& text) {
  stdfs::create_directories(path.parent_path());
  test::write_file(path.string(), text);
}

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
      // Its MCP files: PluginMcpFilesPastTheManifestBoundAreRefusedOnEveryRoute.
      {"any plugin file, inspected", kPluginTree, "plugin/data",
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
      {"MCP file of a native copy", kManifest, "copy/.mcp.json",
       [](const stdfs::path& dir) {
         const auto rewritten = plugins::plugin_mcp::rewrite_native_copy(
             dir / "copy", dir / "copy", {uv_connector()},
             [&](std::string_view) { return dir / "data"; }, dir / "uv");
         return rewritten ? std::string() : rewritten.error().full();
       },
       kMcpRefusal},
      {"MCP file a native copy's manifest names", kManifest, "copy/servers.json",
       [](const stdfs::path& dir) {
         fx_put(dir / "copy/.codex-plugin/plugin.json", R"({"mcpServers":"./servers.json"})");
         const auto rewritten = plugins::plugin_mcp::rewrite_native_copy(
             dir / "copy", dir / "copy", {uv_connector()},
             [&](std::string_view) { return dir / "data"; }, dir / "uv");
         return rewritten ? std::string() : rewritten.error().full();
       },
       kMcpRefusal},
      {"MCP file of an agent-plugins copy, trimmed", kManifest, "copy/mcp.json",
       [](const stdfs::path& dir) {
         plugins::PluginInspection inspection;
         inspection.manifest_formats = {"agent-plugins"};
         inspection.components = {uv_connector()};
         const auto trimmed = plugins::filter_standard_native_components(dir / "copy", inspection);
         return trimmed ? std::string() : trimmed.error().full();
       },
       kMcpRefusal},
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

// `text` (JSON whose last character closes it) padded with blanks to `size` bytes.
std::string padded_json(std::string text, std::uint64_t size) {
  text.resize(size, ' ');
  return text;
}

// A plugin MCP file, wherever a route or a Run meets it, is read only within the manifest's
// bound: at the bound it is read as a small one is; one byte over, it is refused by its size, as
// the format says (the agent-plugins file turns the plugin's MCP off, any other fails).
TEST_F(SourceFileBounds, PluginMcpFilesPastTheManifestBoundAreRefusedOnEveryRoute) {
  const std::string agent_schema = "https://agent-plugins.org/schemas/1.0.0/";
  const std::string agent_manifest =
      json{{"$schema", agent_schema + "plugin.schema.json"}, {"name", "demo"}}.dump();
  const std::string agent_mcp =
      json{{"$schema", agent_schema + "mcp.schema.json"},
           {"mcpServers", {{"tool", {{"type", "stdio"}, {"command", "tool"}}}}}}
          .dump();
  const std::string claude_mcp = json{{"mcpServers", {{"tool", {{"command", "tool"}}}}}}.dump();
  const std::string uv_inline = json{{"name", "demo"},
                                     {"version", "1.0.0"},
                                     {"description", "A demo"},
                                     {"author", "Demo Team"},
                                     {"mcpServers", {{"tavu", {{"command", "./bin/tavu-mcp"}}}}}}
                                    .dump();
  const std::string skill = "---\nname: tidy\ndescription: Tidies\n---\nUse it.\n";
  const auto ask = [&](std::string method, const std::string& path, const json& body) {
    return test_routes::answer_in_own_loop(
        shared, {std::move(method),
                 "/capability-manager" + path,
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 body.is_null() ? "" : body.dump()});
  };
  // An answer in short: its status, and its error, or the inspection's components and warnings.
  const auto summary = [](const support::http::ServerResponse& answer) {
    const json body = json::parse(answer.body, nullptr, false);
    std::string out = std::to_string(answer.status);
    if (body.contains("error")) {
      return out + " " + body["error"].value("code", "") + ": " + body["error"].value("reason", "");
    }
    for (const auto& component : body.value("components", json::array())) {
      out += " " + component.value("kind", "") + " " + component.value("name", "") + ";";
    }
    for (const auto& warning : body.value("warnings", json::array())) {
      out += " warning " + warning.get<std::string>() + ";";
    }
    return out;
  };
  const auto inspect = [&](const stdfs::path& plugin) {
    return ask("POST", "/plugins/inspect",
               json{{"source", {{"kind", "local_directory"}, {"location", plugin.string()}}}});
  };

  struct Row {
    std::string name;
    // Makes the row's plugin below `dir`, its MCP file `size` bytes, and asks: the answer.
    std::function<std::string(const stdfs::path& dir, std::uint64_t size)> ask;
    std::string within;  // at the bound, as a small file is answered
    std::string past;    // one byte over
  };
  const std::string refused = "422 plugin_inspection_failed: " + kMcpRefusal;
  const std::vector<Row> rows = {
      {"agent-plugins mcp.json, inspected",
       [&](const stdfs::path& dir, std::uint64_t size) {
         fx_put(dir / "plugin.json", agent_manifest);
         fx_put(dir / "skills/tidy/SKILL.md", skill);
         fx_put(dir / "mcp.json", padded_json(agent_mcp, size));
         return summary(inspect(dir));
       },
       "200 skill tidy; mcp_connector tool;",
       "200 skill tidy; warning Plugin MCP disabled: " + kMcpRefusal + ";"},
      {"Claude .mcp.json, inspected",
       [&](const stdfs::path& dir, std::uint64_t size) {
         fx_put(dir / ".claude-plugin/plugin.json", kClaudeManifest);
         fx_put(dir / ".mcp.json", padded_json(claude_mcp, size));
         return summary(inspect(dir));
       },
       "200 mcp_connector tool;", refused},
      {"file a Claude manifest's mcpServers names, inspected",
       [&](const stdfs::path& dir, std::uint64_t size) {
         json manifest = json::parse(kClaudeManifest);
         manifest["mcpServers"] = "./config/servers.json";
         fx_put(dir / ".claude-plugin/plugin.json", manifest.dump());
         fx_put(dir / "config/servers.json", padded_json(claude_mcp, size));
         return summary(inspect(dir));
       },
       "200 mcp_connector tool;", refused},
      {"file a Codex manifest's mcpServers names, inspected",
       [&](const stdfs::path& dir, std::uint64_t size) {
         json manifest = json::parse(kClaudeManifest);
         manifest["mcpServers"] = "servers.json";
         fx_put(dir / ".codex-plugin/plugin.json", manifest.dump());
         fx_put(dir / "servers.json", padded_json(claude_mcp, size));
         return summary(inspect(dir));
       },
       "200 mcp_connector tool;", refused},
      // The inline declaration is the plugin's; Codex's copy still carries the extra file, which
      // the install rewrites for the uv connector.
      {"extra .mcp.json beside an inline uv connector, Codex format, installed with Codex",
       [&](const stdfs::path& dir, std::uint64_t size) {
         test_codex::FakeCodexOnPath codex(dir / "codex");
         fx_put(dir / "plugin/.codex-plugin/plugin.json", uv_inline);
         fx_put(
             dir / "plugin/.mcp.json",
             padded_json(json{{"mcpServers", {{"tavu", {{"command", "./bin/tavu-mcp"}}}}}}.dump(),
                         size));
         const auto inspected = inspect(dir / "plugin");
         if (inspected.status != 200) return summary(inspected);
         const json inspection = json::parse(inspected.body);
         const auto installed = ask("POST", "/plugins/install",
                                    {{"inspection_id", inspection["inspection_id"]},
                                     {"expected_content_digest", inspection["content_digest"]}});
         return installed.status == 200 ? std::string("200 installed") : summary(installed);
       },
       "200 installed", "422 plugin_native_install_failed: " + kMcpRefusal},
      // Indexing inspects an entry from outside the marketplace: the first failing entry ends
      // the registration, and the refresh, which keeps the index it had.
      {"Claude .mcp.json of an external marketplace entry, registered and refreshed",
       [&](const stdfs::path& dir, std::uint64_t size) {
         TlsFiles served(dir / "https");
         const auto serve = [&](std::uint64_t mcp_size) {
           test::write_file(
               (served.root / "plugin.zip").string(),
               test::build_archive(
                   test::ArchiveFormat::zip,
                   {{.path = "demo/.claude-plugin/plugin.json", .content = kClaudeManifest},
                    {.path = "demo/.mcp.json", .content = padded_json(claude_mcp, mcp_size)}}));
         };
         // Two marketplaces of the one entry: one registered with the row's file, and one
         // registered before it (with a small file) and refreshed after.
         const auto market = [&](const std::string& name) {
           fx_put(
               dir / name / ".claude-plugin/marketplace.json",
               json{{"name", name + " " + dir.filename().string()},
                    {"owner", {{"name", "o"}}},
                    {"plugins",
                     {{{"name", "demo"},
                       {"source",
                        {{"source", "https_archive"}, {"url", served.url("files/plugin.zip")}}}}}}}
                   .dump());
           return json{{"kind", "local_directory"}, {"location", (dir / name).string()}};
         };
         serve(std::string_view(claude_mcp).size());
         const auto kept = ask("POST", "/marketplaces", market("kept"));
         if (kept.status != 200) return "a small file: " + summary(kept);
         serve(size);
         const auto registered = ask("POST", "/marketplaces", market("new"));
         const std::string id = json::parse(kept.body)["id"];
         const auto refreshed = ask("POST", "/marketplaces/" + id + "/refresh", nullptr);
         return summary(registered) + ", then " + summary(refreshed);
       },
       "200, then 200",
       "422 marketplace_registration_failed: " + kMcpRefusal +
           ", then 422 marketplace_refresh_failed: " + kMcpRefusal},
  };

  marketplaces::install_plugin_services(marketplace_plugin_services(base / "staging"));
  struct Uninstall {
    ~Uninstall() {
      marketplaces::install_plugin_services({});
      ::unsetenv("VELMOR_UV_BINARY");
    }
  } uninstall;
  stdfs::create_directories(base / "staging");
  // The uv connector's launch needs an internal uv program that is a file; none is started.
  ::setenv("VELMOR_UV_BINARY", "/bin/true", 1);
  int n = 0;
  for (const auto& row : rows) {
    for (const std::uint64_t size : {kManifest, kManifest + 1}) {
      SCOPED_TRACE(row.name + ", " + std::to_string(size) + " bytes");
      EXPECT_EQ(row.ask(base / ("mcp-" + std::to_string(++n)), size),
                size > kManifest ? row.past : row.within);
    }
  }
}

}  // namespace
}  // namespace velmor::management
