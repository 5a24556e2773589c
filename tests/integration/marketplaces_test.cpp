// Marketplaces through the built daemon: the official marketplace kept in line with the
// configuration at start-up, and user marketplaces managed through the management API.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration/daemon.hpp"
#include "marketplaces/marketplace_fixture.hpp"
#include "support/raw_http.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
namespace fixture = marketplaces::test_fixture;

std::vector<json> stored_sources(const Daemon& daemon) {
  std::vector<json> out;
  const auto dir = daemon.capability_dir() / "library/marketplaces/sources";
  if (!stdfs::exists(dir)) return out;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    out.push_back(json::parse(read_file(entry.path().string())));
  }
  return out;
}

std::string manifest(const std::string& name) {
  return json{{"name", name}, {"owner", nullptr}, {"plugins", json::array()}}.dump();
}

TEST(Marketplaces, OfficialMarketplaceFollowsTheConfiguredAddress) {
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const stdfs::path served = daemon.temp / "served";
  fixture::HttpsServer server(served);
  fixture::put(served / "one.json", manifest("one"));
  fixture::put(served / "two.json", manifest("two"));
  auto start = [&](const std::string& url) {
    auto env = daemon.env(platform);
    env["SSL_CERT_FILE"] = fixture::certificate() / "cert.pem";
    return run_process({VELMOR_DAEMON_BINARY, "--once", "--official-marketplace-url", url},
                       {.env = env});
  };

  auto first = start(server.url("/files/one.json"));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto sources = stored_sources(daemon);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["trust"], "official");
  EXPECT_EQ(sources[0]["name"], "official-marketplace");
  EXPECT_EQ(sources[0]["location"], server.url("/files/one.json"));
  const auto id = sources[0]["id"];

  auto second = start(server.url("/files/two.json"));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  sources = stored_sources(daemon);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["id"], id);
  EXPECT_EQ(sources[0]["location"], server.url("/files/two.json"));

  auto third = start("");
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(stored_sources(daemon).empty());
}

struct Api {
  int port = 0;
  RawResponse ask(const std::string& method, const std::string& path, const std::string& body = "") {
    RawConnection connection(port);
    connection.send_text(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         "Authorization: Bearer mgmt-token\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    return connection.read_response();
  }
  json ask_json(const std::string& method, const std::string& path, const std::string& body = "") {
    auto response = ask(method, path, body);
    EXPECT_EQ(response.status, 200) << method << " " << path << ": " << response.body;
    return json::parse(response.body, nullptr, false);
  }
};

TEST(Marketplaces, UserMarketplacesThroughTheManagementApi) {
  FakePlatform platform;
  serve_start_up(platform);
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  Daemon daemon;
  const stdfs::path served = daemon.temp / "served";
  fixture::HttpsServer server(served);
  fixture::put(served / "official.json", manifest("official"));
  const stdfs::path market = daemon.temp / "market";
  fixture::put_plugin(market / "a", "a");
  fixture::put_claude_manifest(market, json::array({{{"name", "a"}, {"source", "./a"}}}));
  const auto ready = daemon.temp / "ready";
  RunningDaemon running(daemon, platform,
                        {"--capability-mgmt-bind", "127.0.0.1:0", "--capability-mgmt-token",
                         "mgmt-token", "--ready-file", ready, "--official-marketplace-url",
                         server.url("/files/official.json")},
                        {{"SSL_CERT_FILE", fixture::certificate() / "cert.pem"}});
  ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
  const auto marker = json::parse(read_file(ready));
  const std::string address = marker["management_address"];
  Api api{std::stoi(address.substr(address.rfind(':') + 1))};

  const std::string base = "/capability-manager/marketplaces";
  auto named = api.ask_json("POST", base,
                            json{{"name", "Team"}, {"kind", "local_directory"}, {"location", market}}
                                .dump());
  EXPECT_EQ(named["plugin_count"], 0);
  auto unnamed =
      api.ask_json("POST", base, json{{"kind", "local_directory"}, {"location", market}}.dump());
  EXPECT_EQ(unnamed["name"], "team-market");
  const std::string id = named["id"];
  EXPECT_EQ(api.ask_json("POST", base + "/" + id + "/refresh")["plugin_count"], 1);

  auto inventory = api.ask_json("GET", "/capability-manager");
  ASSERT_EQ(inventory["marketplaces"].size(), 3u);
  EXPECT_EQ(inventory["marketplaces"][0]["trust"], "official");
  EXPECT_EQ(inventory["marketplace_plugins"].size(), 2u);
  api.ask_json("POST", base + "/" + id + "/enabled", json{{"enabled", false}}.dump());
  inventory = api.ask_json("GET", "/capability-manager");
  ASSERT_EQ(inventory["marketplace_plugins"].size(), 1u);
  EXPECT_EQ(inventory["marketplace_plugins"][0]["source_id"], unnamed["id"]);
  // The official marketplace was refreshed in the background once the daemon was ready.
  EXPECT_TRUE(eventually([&] {
    for (const auto& source : stored_sources(daemon)) {
      if (source["trust"] == "official" && !source["revision"].is_null()) return true;
    }
    return false;
  }));
  auto stopped = running.stop();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace
}  // namespace velmor::test
