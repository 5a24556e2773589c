// The plugin routes on a host where Codex is found: install and update keep the Codex-native
// copy in step, removal takes its registrations first. Codex is a stand-in on PATH that records
// its arguments and edits config.toml as the real one does.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "capabilities/host_capabilities.hpp"
#include "engines/codex_marketplaces.hpp"
#include "fake_codex_on_path.hpp"
#include "management/route_answer.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::management {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

struct PluginNativeRoutes : testing::Test {
  support::Runtime runtime{2};
  test::TempDir tmp;
  stdfs::path base{tmp.path()};
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(base / "capabilities");
  ManagementState shared = test_routes::state_for("http://127.0.0.1:9", store);
  test_codex::FakeCodexOnPath codex{base};
  stdfs::path home = codex.home();

  void plan(const json& value) const { codex.plan(value); }
  std::vector<json> commands() const { return codex.commands(); }

  std::pair<int, json> ask(std::string method, const std::string& path, const json& body) {
    auto answer = test_routes::answer_in_own_loop(
        shared, {std::move(method),
                 "/capability-manager/plugins" + path,
                 {},
                 {{"Authorization", "Bearer mgmt-token"}, {"Content-Type", "application/json"}},
                 body.is_null() ? "" : body.dump()});
    return {answer.status, json::parse(answer.body, nullptr, false)};
  }
  json stage(const std::string& version) {
    const auto root = base / "source";
    stdfs::create_directories(root / ".codex-plugin");
    stdfs::create_directories(root / "skills/tidy");
    std::ofstream(root / ".codex-plugin/plugin.json")
        << R"({"name":"demo","version":")" << version
        << R"(","description":"A demo","author":"Demo Team","skills":"skills"})";
    std::ofstream(root / "skills/tidy/SKILL.md")
        << "---\nname: tidy\ndescription: Tidies\n---\nUse it.\n";
    auto [status, inspection] = ask(
        "POST", "/inspect",
        json{{"source", {{"kind", "local_directory"}, {"location", root.string()}}}});
    EXPECT_EQ(status, 200) << inspection.dump();
    return inspection;
  }
  static json install_body(const json& inspection) {
    return {{"inspection_id", inspection["inspection_id"]},
            {"expected_content_digest", inspection["content_digest"]}};
  }
};

TEST_F(PluginNativeRoutes, InstallUpdateAndRemoveKeepTheCodexCopyInStep) {
  const auto first = stage("1.0.0");
  auto [installed_status, installed] = ask("POST", "/install", install_body(first));
  ASSERT_EQ(installed_status, 200) << installed.dump();
  const auto plugin = "/" + installed["id"].get<std::string>();
  const auto marketplace = store->library() / "plugins" / "native-codex";
  auto recorded = commands();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0][2], "add");
  EXPECT_EQ(recorded[1][1], "add");
  auto registered = engines::registered_native_marketplaces(home);
  ASSERT_TRUE(registered && registered->size() == 1u);
  EXPECT_TRUE(engines::is_native_marketplace_path((*registered)[0].path));

  // A release Codex refuses is neither projected nor installed.
  const auto second = stage("2.0.0");
  plan({{"fail", {"plugin add"}}});
  auto [failed_status, failed] = ask("POST", plugin + "/update", install_body(second));
  EXPECT_EQ(failed_status, 422);
  EXPECT_EQ(failed["error"]["code"], "plugin_native_install_failed");
  EXPECT_EQ(ask("GET", plugin, nullptr).second["content_digest"], first["content_digest"]);

  // A Codex removal that fails keeps the plugin; one that succeeds takes the registration first.
  plan({{"fail", {"plugin marketplace"}}});
  (void)commands();
  auto [refused_status, refused] = ask("DELETE", plugin, nullptr);
  EXPECT_EQ(refused_status, 422);
  EXPECT_EQ(refused["error"]["code"], "plugin_native_remove_failed");
  EXPECT_EQ(ask("GET", plugin, nullptr).first, 200);

  plan(json::object());
  (void)commands();
  auto [removed_status, removed] = ask("DELETE", plugin, nullptr);
  ASSERT_EQ(removed_status, 200) << removed.dump();
  recorded = commands();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0], (json{"plugin", "remove", "demo@" + (*registered)[0].name, "--json"}));
  EXPECT_EQ(recorded[1], (json{"plugin", "marketplace", "remove", (*registered)[0].name, "--json"}));
  EXPECT_EQ(ask("GET", plugin, nullptr).first, 404);
}

}  // namespace
}  // namespace velmor::management
