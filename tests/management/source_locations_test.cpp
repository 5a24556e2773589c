// Where skill and plugin sources are read from and staged: local archive locations that are
// links or no files at all, locations holding a NUL, and staging directories that are made in
// the store's staging root only, never in the system temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "capabilities/capability_fixtures.hpp"
#include "management/marketplace_plugins.hpp"
#include "management/route_answer.hpp"
#include "management/tls_files.hpp"
#include "support/archive_builder.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::management {
namespace {

namespace stdfs = std::filesystem;
using capabilities::test_fixtures::make_skill;
using capabilities::test_fixtures::put;
using capabilities::test_fixtures::skill_md;
using nlohmann::json;
using test::ArchiveFormat;
using test::build_archive;

const std::string kPluginManifest =
    R"({"name":"demo","version":"1.0.0","description":"A demo","author":"Demo Team"})";

// The routes over a store whose staging root is a directory of the test's own, with TMPDIR
// naming a plain file: a staging directory made in the system temporary directory cannot be
// made, and fails its request.
struct SourceLocations : testing::Test {
  support::Runtime runtime{2};
  test::TempDir tmp;
  stdfs::path base{tmp.path()};
  test::FakePlatform platform;
  std::shared_ptr<capabilities::HostCapabilities> store = [this] {
    auto opened = *capabilities::HostCapabilities::open(base / "capabilities");
    stdfs::create_directories(base / "staging");
    opened->set_staging_root(base / "staging");
    return opened;
  }();
  stdfs::path not_a_directory = [this] {
    put(base / "not-a-directory", "");
    return base / "not-a-directory";
  }();
  test::ScopedTmpdir scoped_tmpdir{not_a_directory.string()};
  ManagementState shared = test_routes::state_for(platform.url(), store);

  // POST /capability-manager/<path> of `body`: the status and the body.
  std::pair<int, json> post(const std::string& path, const json& body) {
    auto answer = test_routes::answer_in_own_loop(
        shared, {"POST",
                 "/capability-manager/" + path,
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 body.dump()});
    return {answer.status, json::parse(answer.body, nullptr, false)};
  }
  // POST <area>/inspect of {"source":{"kind":..,"location":..}}: the status and the body.
  std::pair<int, json> inspect(const std::string& area, const std::string& kind,
                               const std::string& location) {
    return post(area + "/inspect", json{{"source", {{"kind", kind}, {"location", location}}}});
  }

  std::string plugin_zip() {
    const auto path = base / "plugin.zip";
    test::write_file(path.string(),
                     build_archive(ArchiveFormat::zip, {{.path = "demo/.claude-plugin/plugin.json",
                                                         .content = kPluginManifest}}));
    return path.string();
  }
  std::string skill_zip() {
    const auto path = base / "skill.zip";
    test::write_file(
        path.string(),
        build_archive(ArchiveFormat::zip, {{.path = "SKILL.md", .content = skill_md("helper")}}));
    return path.string();
  }
  bool nothing_inspected() const {
    return stdfs::is_empty(store->library() / "plugins" / "inspections") &&
           (!stdfs::exists(store->library() / "inspections") ||
            stdfs::is_empty(store->library() / "inspections"));
  }
};

TEST_F(SourceLocations, ArchiveLocationsFollowLinksAndRefuseWhatIsNoFileAtOnce) {
  stdfs::create_symlink(plugin_zip(), base / "plugin-link");
  stdfs::create_symlink(skill_zip(), base / "skill-link");
  auto [plugin_status, plugin] =
      inspect("plugins", "local_archive", (base / "plugin-link").string());
  EXPECT_EQ(plugin_status, 200) << plugin.dump();
  EXPECT_EQ(plugin["name"], "demo");
  auto [skill_status, skill] = inspect("skills", "local_archive", (base / "skill-link").string());
  EXPECT_EQ(skill_status, 200) << skill.dump();
  EXPECT_EQ(skill["name"], "helper");

  // Nobody writes to the pipe: a reader that opened it blocking would wait for ever.
  ASSERT_EQ(::mkfifo((base / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string area, code, reason;
  };
  for (const auto& c : {Case{"plugins", "plugin_inspection_failed",
                             "local archive is not a regular file: " + (base / "pipe").string()},
                        Case{"skills", "skill_inspection_failed",
                             "local archive is not a regular file: " + (base / "pipe").string()}}) {
    SCOPED_TRACE(c.area);
    const auto started = std::chrono::steady_clock::now();
    auto [status, refused] = inspect(c.area, "local_archive", (base / "pipe").string());
    EXPECT_LT(std::chrono::steady_clock::now() - started, test::kHangLimit);
    EXPECT_EQ(status, 422);
    EXPECT_EQ(refused["error"]["code"], c.code);
    EXPECT_EQ(refused["error"]["reason"], c.reason);
  }
}

void git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test::run_process(argv, {.env = test::base_env()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// A repository at `repo` holding what is there now, committed.
void commit_repository(const stdfs::path& repo) {
  git({"init", "--quiet", repo.string()});
  git({"-C", repo.string(), "add", "."});
  git({"-C", repo.string(), "commit", "--quiet", "-m", "source"});
}

// A NUL would cut a text short: the path or repository before it would be read, or the git
// reference before it fetched, while the record keeps the whole text. Each is refused where it
// enters, with the route's own code. (The directory "real-dir" holds a skill named "fakename",
// so a cut local location would pass the directory name check.)
TEST_F(SourceLocations, TextsHoldingANulAreRefusedNeverCut) {
  make_skill(base, "real-dir");
  put(base / "real-dir" / "SKILL.md", skill_md("fakename"));
  put(base / "plugin" / ".claude-plugin" / "plugin.json", kPluginManifest);
  make_skill(base, "helper");
  commit_repository(base / "plugin");
  commit_repository(base / "helper");
  put(base / "mcp.json", R"({"mcpServers":{"x":{"command":"/nonexistent/connector"}}})");
  const std::string nul("\0", 1);
  const auto source = [](const std::string& kind, const std::string& location,
                         const std::optional<std::string>& reference = std::nullopt) {
    json body{{"kind", kind}, {"location", location}};
    if (reference) body["reference"] = *reference;
    return json{{"source", body}};
  };
  const std::string plugin = (base / "plugin").string();
  const std::string helper = (base / "helper").string();
  struct Case {
    std::string name, path;
    json body;
    std::string code, reason;
  };
  const std::vector<Case> cases = {
      {"skill local directory", "skills/inspect",
       source("local_directory", (base / "real-dir").string() + nul + "/fakename"),
       "skill_inspection_failed", "location contains a NUL byte"},
      {"skill local archive", "skills/inspect", source("local_archive", skill_zip() + nul + "x"),
       "skill_inspection_failed", "location contains a NUL byte"},
      {"skill git location", "skills/inspect", source("git", helper + nul + "/x"),
       "skill_inspection_failed", "location contains a NUL byte"},
      {"skill git reference", "skills/inspect", source("git", helper, "HEAD" + nul + "x"),
       "skill_inspection_failed", "reference contains a NUL byte"},
      {"skill https location", "skills/inspect", source("https", "https://example.invalid/s" + nul),
       "skill_inspection_failed", "location contains a NUL byte"},
      {"plugin local directory", "plugins/inspect", source("local_directory", plugin + nul + "/x"),
       "plugin_inspection_failed", "location contains a NUL byte"},
      {"plugin local archive", "plugins/inspect", source("local_archive", plugin_zip() + nul + "x"),
       "plugin_source_unavailable", "location contains a NUL byte"},
      {"plugin git location", "plugins/inspect", source("git", plugin + nul + "/x"),
       "plugin_inspection_failed", "location contains a NUL byte"},
      {"plugin git reference", "plugins/inspect", source("git", plugin, "HEAD" + nul + "x"),
       "plugin_inspection_failed", "reference contains a NUL byte"},
      {"plugin npm version", "plugins/inspect", source("npm", "left-pad", "1.3.0" + nul + "x"),
       "plugin_inspection_failed", "reference contains a NUL byte"},
      {"marketplace reference", "marketplaces",
       json{{"name", "team"}, {"kind", "git"}, {"location", plugin}, {"reference", "main" + nul}},
       "marketplace_registration_failed", "Marketplace reference is invalid"},
      {"connector config_path", "mcp-connectors/inspect",
       json{{"name", ""}, {"config_path", (base / "mcp.json").string() + nul + "x"}},
       "mcp_source_invalid", "path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, refused] = post(c.path, c.body);
    EXPECT_EQ(status, 422) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], c.code);
    EXPECT_EQ(refused["error"]["reason"], c.reason);
  }
  EXPECT_TRUE(nothing_inspected());
  EXPECT_FALSE(stdfs::exists(store->library() / "marketplaces" / "sources") &&
               !stdfs::is_empty(store->library() / "marketplaces" / "sources"));
}

// Directories nest at most 64 deep, counted alike in a tree read from disk and in one unpacked
// from an archive. An archive's single top-level folder is where staging starts (the zip rows),
// so it is no level of the tree; the tar rows hold the tree at their top.
TEST_F(SourceLocations, DirectoriesNestSixtyFourDeepFromADirectoryAndFromAnArchive) {
  struct Layout {
    std::string area, manifest_path, manifest, deep_file_root;
  };
  const std::vector<Layout> layouts = {
      {"plugins", ".claude-plugin/plugin.json", kPluginManifest, "plugin"},
      {"skills", "SKILL.md", skill_md("helper"), "helper"},
  };
  for (const auto& layout : layouts) {
    for (const int depth : {64, 65}) {
      std::string nested;
      for (int i = 0; i < depth; ++i) nested += "d/";
      const std::string tag = layout.area + "-" + std::to_string(depth);
      const stdfs::path directory = base / tag / layout.deep_file_root;
      put(directory / layout.manifest_path, layout.manifest);
      put(directory / (nested + "file"), "x");
      const auto zip = base / (tag + ".zip");
      test::write_file(
          zip.string(),
          build_archive(ArchiveFormat::zip,
                        {{.path = layout.deep_file_root + "/" + layout.manifest_path,
                          .content = layout.manifest},
                         {.path = layout.deep_file_root + "/" + nested + "file", .content = "x"}}));
      const auto tar = base / (tag + ".tar");
      test::write_file(tar.string(),
                       build_archive(ArchiveFormat::tar,
                                     {{.path = nested + "file", .content = "x"},
                                      {.path = layout.manifest_path, .content = layout.manifest}}));
      const bool plugin = layout.area == "plugins";
      const std::string code = plugin ? "plugin_inspection_failed" : "skill_inspection_failed";
      const std::string tree_refusal = plugin ? "Plugin exceeds bounded file limits"
                                              : "Skill source exceeds bounded file limits";
      struct Form {
        std::string kind;
        stdfs::path location;
        std::string refusal;
      };
      for (const auto& form : {Form{"local_directory", directory, tree_refusal},
                               Form{"local_archive", zip, "Plugin archive path is unsafe"},
                               Form{"local_archive", tar, "Plugin archive path is unsafe"}}) {
        SCOPED_TRACE(form.location.filename().string() + " " + std::to_string(depth));
        auto [status, answer] = inspect(layout.area, form.kind, form.location.string());
        if (depth == 64) {
          EXPECT_EQ(status, 200) << answer.dump();
          EXPECT_EQ(answer["file_count"], 2) << answer.dump();
        } else {
          EXPECT_EQ(status, 422) << answer.dump();
          EXPECT_EQ(answer["error"]["code"], code);
          EXPECT_EQ(answer["error"]["reason"], form.refusal);
        }
      }
    }
  }
}

// Every kind of source that stages succeeds with the system temporary directory unusable, and
// leaves the staging root as it found it.
TEST_F(SourceLocations, StagingDirectoriesAreMadeInTheStagingRootOnly) {
  TlsFiles served(base / "https");
  test::write_file((served.root / "plugin.zip").string(), test::read_file(plugin_zip()));
  test::write_file((served.root / "skill.zip").string(), test::read_file(skill_zip()));
  const auto repositories = base / "repositories";
  put(repositories / "plugin" / ".claude-plugin" / "plugin.json", kPluginManifest);
  make_skill(repositories, "helper");
  for (const char* name : {"plugin", "helper"}) commit_repository(repositories / name);
  struct Case {
    std::string area, kind, location;
  };
  const std::vector<Case> cases = {
      {"plugins", "local_directory", (repositories / "plugin").string()},
      {"plugins", "local_archive", plugin_zip()},
      {"plugins", "git", (repositories / "plugin").string()},
      {"plugins", "https", served.url("files/plugin.zip")},
      {"skills", "local_archive", skill_zip()},
      {"skills", "git", (repositories / "helper").string()},
      {"skills", "https", served.url("files/skill.zip")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area + " " + c.kind);
    auto [status, inspected] = inspect(c.area, c.kind, c.location);
    EXPECT_EQ(status, 200) << inspected.dump();
    EXPECT_TRUE(stdfs::is_empty(base / "staging"));
  }
}

// Marketplace indexing and staging fetch an https archive entry through libraries of the
// daemon's plugin services: their directories too are made in the staging root.
TEST_F(SourceLocations, MarketplaceIndexingAndStagingUseTheStagingRoot) {
  marketplaces::install_plugin_services(marketplace_plugin_services(base / "staging"));
  struct Uninstall {
    ~Uninstall() { marketplaces::install_plugin_services({}); }
  } uninstall;
  TlsFiles served(base / "https");
  test::write_file((served.root / "plugin.zip").string(), test::read_file(plugin_zip()));
  put(base / "market" / ".claude-plugin" / "marketplace.json",
      json{{"name", "Team Market"},
           {"owner", {{"name", "o"}}},
           {"plugins",
            {{{"name", "demo"},
              {"source", {{"source", "https_archive"}, {"url", served.url("files/plugin.zip")}}}}}}}
          .dump());
  auto ask = [&](const std::string& path, const json& body) {
    auto answer = test_routes::answer_in_own_loop(
        shared, {"POST",
                 "/capability-manager/marketplaces" + path,
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 body.dump()});
    return std::pair{answer.status, json::parse(answer.body, nullptr, false)};
  };
  auto [registered_status, registered] =
      ask("", json{{"kind", "local_directory"}, {"location", (base / "market").string()}});
  ASSERT_EQ(registered_status, 200) << registered.dump();
  EXPECT_EQ(registered["plugin_count"], 1) << registered.dump();
  EXPECT_TRUE(stdfs::is_empty(base / "staging"));
  auto [staged_status, staged] =
      ask("/" + registered["id"].get<std::string>() + "/plugins/inspect", json{{"name", "demo"}});
  EXPECT_EQ(staged_status, 200) << staged.dump();
  EXPECT_TRUE(stdfs::is_empty(base / "staging"));
}

}  // namespace
}  // namespace velmor::management
