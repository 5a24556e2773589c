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

  // POST <area>/inspect of {"source":{"kind":..,"location":..}}: the status and the body.
  std::pair<int, json> inspect(const std::string& area, const std::string& kind,
                               const std::string& location) {
    auto answer = test_routes::answer_in_own_loop(
        shared, {"POST",
                 "/capability-manager/" + area + "/inspect",
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 json{{"source", {{"kind", kind}, {"location", location}}}}.dump()});
    return {answer.status, json::parse(answer.body, nullptr, false)};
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
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_EQ(status, 422);
    EXPECT_EQ(refused["error"]["code"], c.code);
    EXPECT_EQ(refused["error"]["reason"], c.reason);
  }
}

// A NUL would cut the location short: the directory "real-dir" would be read while the recorded
// location names "real-dir\0/fakename", a skill directory named after its skill.
TEST_F(SourceLocations, ALocationHoldingANulIsRefused) {
  make_skill(base, "real-dir");
  put(base / "real-dir" / "SKILL.md", skill_md("fakename"));
  put(base / "plugin" / ".claude-plugin" / "plugin.json", kPluginManifest);
  const std::string nul("\0", 1);
  struct Case {
    std::string area, kind, location;
    int status;
    std::string code, reason;
  };
  const std::vector<Case> cases = {
      {"skills", "local_directory", (base / "real-dir").string() + nul + "/fakename", 422,
       "skill_inspection_failed", "Skill source is not a directory"},
      {"skills", "local_archive", skill_zip() + nul + "x", 422, "skill_inspection_failed",
       "path contains a NUL byte"},
      {"plugins", "local_directory", (base / "plugin").string() + nul + "/x", 422,
       "plugin_inspection_failed", "Plugin source is not a directory"},
      {"plugins", "local_archive", plugin_zip() + nul + "x", 422, "plugin_source_unavailable",
       "path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.area + " " + c.kind);
    auto [status, refused] = inspect(c.area, c.kind, c.location);
    EXPECT_EQ(status, c.status) << refused.dump();
    EXPECT_EQ(refused["error"]["code"], c.code);
    EXPECT_EQ(refused["error"]["reason"], c.reason);
  }
  EXPECT_TRUE(nothing_inspected());
}

void git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@t"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto result = test::run_process(argv, {.env = test::base_env()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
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
  for (const char* name : {"plugin", "helper"}) {
    const auto repo = (repositories / name).string();
    git({"init", "--quiet", repo});
    git({"-C", repo, "add", "."});
    git({"-C", repo, "commit", "--quiet", "-m", "source"});
  }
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
