// Standalone MCP connectors through the running daemon's management API, against a real MCP
// server built with the MCP SDK: inspect, install, readiness across restarts, re-install with
// another tool list, and configuration updates with their verification.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "integration/daemon.hpp"
#include "support/peers.hpp"

namespace velmor::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "management-secret";
const std::string kSdk = test::peer_path("mcp-sdk/node_modules/@modelcontextprotocol/sdk");
const std::string kStandIn = VELMOR_SOURCE_DIR "/tests/engines/mcp_stand_in.mjs";

json tool(const std::string& name) {
  return {{"name", name}, {"description", "does " + name}, {"inputSchema", {{"type", "object"}}}};
}

// One daemon run with its management API; `token` set or not in its environment.
class ManagedDaemon {
 public:
  ManagedDaemon(const Daemon& daemon, const FakePlatform& platform, bool with_token)
      : ready_(daemon.temp / ("ready-" + std::to_string(++runs_))) {
    std::map<std::string, std::string> env;
    if (with_token) env["CONN_IT_TOKEN"] = "s3cret-value";
    // The previous run's stop signal must not end this one.
    std::filesystem::remove(daemon.temp / "stop-daemon");
    running_.emplace(daemon, platform,
                     std::vector<std::string>{"--ready-file", ready_, "--capability-mgmt-bind",
                                              "127.0.0.1:0", "--capability-mgmt-token", kToken},
                     env);
    EXPECT_TRUE(eventually([&] { return !read_file(ready_).empty(); }, 120s));
    port_ = management_port(ready_);
  }

  std::pair<int, json> call(const std::string& method, const std::string& path,
                            const std::optional<json>& body = std::nullopt) const {
    const auto [status, text] = management_call(port_, kToken, method, path, body.value_or(nullptr));
    return {status, json::parse(text, nullptr, false)};
  }

  ~ManagedDaemon() {
    const auto& result = running_->stop();
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "daemon output:\n" << result.err;
  }

 private:
  static inline int runs_ = 0;
  std::string ready_;
  std::optional<RunningDaemon> running_;
  int port_ = 0;
};

// Inspects the stand-in serving `tools` with one environment reference, then installs it.
json inspect_and_install(const ManagedDaemon& api, const json& tools, const std::string& env_file) {
  const json plan = {{"pages", json::array({tools})}, {"env_file", env_file}};
  const auto [inspected_status, inspected] = api.call(
      "POST", "/capability-manager/mcp-connectors/inspect",
      json{{"name", "files"},
           {"description", "Reads files"},
           {"command", node_binary()},
           {"args", {kStandIn, kSdk, plan.dump()}},
           {"environment", {{{"connector_name", "API_TOKEN"}, {"host_name", "CONN_IT_TOKEN"}}}}});
  EXPECT_EQ(inspected_status, 200) << inspected.dump();
  EXPECT_EQ(inspected["tools"].size(), tools.size());
  const auto [status, installed] = api.call(
      "POST", "/capability-manager/mcp-connectors/install",
      json{{"inspection_id", inspected["inspection_id"]},
           {"expected_content_digest", inspected["content_digest"]}});
  EXPECT_EQ(status, 200) << installed.dump();
  EXPECT_EQ(installed["identity"], inspected["identity"]);
  return installed;
}

json last_catalog_capabilities(const FakePlatform& platform) {
  const auto reports = platform.requests("PUT /runtime/v1/catalog");
  return reports.empty() ? json() : reports.back()["json"]["capabilities"];
}

TEST(McpConnectors, InspectInstallRestartReinstallAndConfigure) {
  VELMOR_NEED_PEER(std::filesystem::exists(kSdk + "/package.json"), "the MCP SDK");
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto env_file = daemon.temp / "connector-env.json";
  const auto launches = daemon.capability_dir() / "connectors";
  const auto configurations = daemon.capability_dir() / "connector-configurations";

  // Installed with the host variable set: ready, and the catalogue tells the server so.
  json first;
  {
    ManagedDaemon api(daemon, platform, true);
    first = inspect_and_install(api, json::array({tool("read")}), env_file);
    EXPECT_EQ(first["readiness"], "ready");
    EXPECT_EQ(first["environment"], json::parse(R"([{"connector_name":"API_TOKEN","host_name":"CONN_IT_TOKEN"}])"));
    // The discovery launch received the value under the connector's name.
    EXPECT_EQ(json::parse(read_file(env_file)).value("API_TOKEN", ""), "s3cret-value");
    const auto [status, capabilities] = api.call("GET", "/capabilities");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(capabilities["standalone_mcp_connectors"].size(), 1u);
    EXPECT_EQ(capabilities["standalone_mcp_connectors"][0]["configuration_ready"], true);
    EXPECT_EQ(capabilities["standalone_mcp_connectors"][0]["ready_tools"].size(), 1u);
    EXPECT_EQ(last_catalog_capabilities(platform), capabilities);
  }
  // The value itself is stored nowhere.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(daemon.capability_dir())) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_file(entry.path()).find("s3cret-value"), std::string::npos) << entry.path();
    }
  }

  // Restarted without the variable: not ready, no tools offered.
  {
    ManagedDaemon api(daemon, platform, false);
    const auto [status, inventory] = api.call("GET", "/capability-manager");
    ASSERT_EQ(status, 200);
    ASSERT_EQ(inventory["mcp_connectors"].size(), 1u);
    EXPECT_EQ(inventory["mcp_connectors"][0]["configuration_ready"], false);
    EXPECT_EQ(inventory["mcp_connectors"][0]["readiness"], "degraded");
    const auto [_, capabilities] = api.call("GET", "/capabilities");
    EXPECT_EQ(capabilities["standalone_mcp_connectors"][0]["ready_tools"], json::array());
    EXPECT_EQ(last_catalog_capabilities(platform), capabilities);
    const auto [pstatus, preflight] = api.call(
        "POST", "/capability-manager/requirements/mcp-preflight",
        json{{"requirements", {{{"connector_identity", first["identity"]}}}}});
    EXPECT_EQ(pstatus, 200);
    EXPECT_EQ(preflight, json({{"requirement", first["identity"]}, {"status", "unavailable"}}));

    // A configuration that cannot be verified: marked not verified, and re-reported.
    const auto reports = platform.requests("PUT /runtime/v1/catalog").size();
    const auto [cstatus, refused] = api.call(
        "PUT", "/capability-manager/mcp-connectors/" + first["id"].get<std::string>() + "/configuration",
        json{{"environment", {{{"connector_name", "API_TOKEN"}, {"host_name", "CONN_IT_TOKEN"}}}}});
    EXPECT_EQ(cstatus, 422);
    EXPECT_EQ(refused, json::parse(R"({"error":{"code":"mcp_environment_unavailable","reason":null}})"));
    const auto stored = json::parse(read_file(configurations / (first["id"].get<std::string>() + ".json")));
    EXPECT_EQ(stored["verified"], false);
    EXPECT_EQ(stored["environment"].size(), 1u);
    EXPECT_GT(platform.requests("PUT /runtime/v1/catalog").size(), reports);
    // An id that no connector has.
    const auto [nstatus, missing] = api.call(
        "PUT", "/capability-manager/mcp-connectors/0190a1b2-c3d4-7e5f-8a9b-000000000001/configuration",
        json{{"environment", json::array()}});
    EXPECT_EQ(nstatus, 404);
    EXPECT_EQ(missing["error"]["code"], "mcp_connector_not_found");
  }

  // Re-installed with one more tool: a new id, the old launch file gone, the configuration
  // (still unverified) carried over; then a verified configuration makes it ready again.
  {
    ManagedDaemon api(daemon, platform, true);
    const auto second = inspect_and_install(api, json::array({tool("read"), tool("write")}), env_file);
    EXPECT_NE(second["id"], first["id"]);
    EXPECT_EQ(second["tool_count"], 2);
    EXPECT_FALSE(std::filesystem::exists(launches / (first["id"].get<std::string>() + ".json")));
    EXPECT_TRUE(std::filesystem::exists(launches / (second["id"].get<std::string>() + ".json")));
    EXPECT_EQ(second["environment"], first["environment"]);
    EXPECT_EQ(second["readiness"], "degraded");

    const auto [status, answer] = api.call(
        "PUT", "/capability-manager/mcp-connectors/" + second["id"].get<std::string>() + "/configuration",
        json{{"environment", {{{"connector_name", "API_TOKEN"}, {"host_name", "CONN_IT_TOKEN"}}}}});
    EXPECT_EQ(status, 200) << answer.dump();
    EXPECT_EQ(answer, json({{"id", second["id"]}}));
    const auto [_, capabilities] = api.call("GET", "/capabilities");
    ASSERT_EQ(capabilities["standalone_mcp_connectors"].size(), 1u);
    EXPECT_EQ(capabilities["standalone_mcp_connectors"][0]["ready_tools"].size(), 2u);
    EXPECT_EQ(last_catalog_capabilities(platform), capabilities);
    const auto [pstatus, preflight] = api.call(
        "POST", "/capability-manager/requirements/mcp-preflight",
        json{{"requirements", {{{"connector_identity", first["identity"]}}}}});
    EXPECT_EQ(preflight, json({{"status", "ready"}}));
  }
}

// A connector that keeps paginating is listed only up to the bound of what discovery keeps, not
// for the whole discovery time; the daemon answers on.
TEST(McpConnectors, AConnectorThatNeverStopsPaginatingIsCutOffAtTheListBound) {
  VELMOR_NEED_PEER(std::filesystem::exists(kSdk + "/package.json"), "the MCP SDK");
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto count_file = daemon.temp / "pages-served";
  ManagedDaemon api(daemon, platform, false);
  // 100 tools of about 1 KiB a page: the 11th page passes 1024 tools.
  const json plan = {
      {"endless", {{"per_page", 100}, {"schema_bytes", 1000}, {"count_file", count_file}}}};
  const auto [status, refused] = api.call("POST", "/capability-manager/mcp-connectors/inspect",
                                          json{{"name", "endless"},
                                               {"description", "Never stops"},
                                               {"command", node_binary()},
                                               {"args", {kStandIn, kSdk, plan.dump()}},
                                               {"environment", json::array()}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(refused, json::parse(R"({"error":{"code":"mcp_discovery_failed","reason":null}})"));
  EXPECT_LE(std::stoi(read_file(count_file)), 11);
  const auto [listed, capabilities] = api.call("GET", "/capabilities");
  EXPECT_EQ(listed, 200);
  EXPECT_EQ(capabilities["standalone_mcp_connectors"], json::array());
}

}  // namespace
}  // namespace velmor::test
