// Marketplaces through the built daemon: the official marketplace kept in line with the
// configuration at start-up, and user marketplaces managed through the management API.

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "integration/background.hpp"
#include "integration/daemon.hpp"
#include "marketplaces/marketplace_fixture.hpp"
#include "support/loopback_ports.hpp"
#include "support/raw_http.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
namespace fixture = marketplaces::test_fixture;

// Reads the registrations from disk, so a test sees what the daemon persisted and not what its API
// answers. Directory order is unspecified, so callers index the result only after checking that it
// holds one entry, or else search it. A file that is not valid JSON makes the parse throw and
// fails the test.
std::vector<json> stored_sources(const Daemon& daemon) {
  std::vector<json> out;
  const auto dir = daemon.capability_dir() / "library/marketplaces/sources";
  // Before anything is stored the directory may not exist, and directory_iterator would throw on
  // it, so a missing directory counts as no sources.
  if (!stdfs::exists(dir)) return out;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    out.push_back(json::parse(read_file(entry.path().string())));
  }
  return out;
}

// A marketplace without plugins: enough to be fetched and registered, and it adds nothing to
// plugin counts.
std::string manifest(const std::string& name) {
  return json{{"name", name}, {"owner", nullptr}, {"plugins", json::array()}}.dump();
}

// Three `--once` runs share one Daemon and therefore one capability directory, and only the
// configured address changes: one.json, then two.json, then empty. Each step checks what the
// previous run's stored state turned into.
TEST(Marketplaces, OfficialMarketplaceFollowsTheConfiguredAddress) {
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const stdfs::path served = daemon.temp / "served";
  fixture::HttpsServer server(served);
  fixture::put(served / "one.json", manifest("one"));
  fixture::put(served / "two.json", manifest("two"));
  // Each call runs the daemon to its end, so the files can be inspected afterwards without racing
  // a live process.
  auto start = [&](const std::string& url) {
    auto env = daemon.env(platform);
    // The fixture server's certificate comes from a throwaway CA, so without this variable the
    // daemon's HTTPS fetch would fail verification.
    env["SSL_CERT_FILE"] = fixture::certificate() / "cert.pem";
    return run_process({VELMOR_DAEMON_BINARY, "--once", "--official-marketplace-url", url},
                       {.env = env});
  };

  // What an interrupted refresh left behind is swept when the daemon starts.
  const auto registry_dir = daemon.capability_dir() / "library/marketplaces";
  // The staging directory holds a nested file, so sweeping it takes a recursive removal. The two
  // .tmp files hold a lone bracket, as a write cut short would leave.
  fixture::put(registry_dir / ".stage-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b/plugins/a/x", "x");
  fixture::put(registry_dir / "sources/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.1.tmp", "{");
  fixture::put(registry_dir / "indexes/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.1.tmp", "[");

  auto first = start(server.url("/files/one.json"));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // Checked before stored_sources, which parses every file in `sources` and would throw on the
  // unfinished "{" if it were still there.
  EXPECT_FALSE(stdfs::exists(registry_dir / ".stage-0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"));
  EXPECT_FALSE(stdfs::exists(registry_dir / "sources/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.1.tmp"));
  EXPECT_FALSE(stdfs::exists(registry_dir / "indexes/0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.1.tmp"));
  auto sources = stored_sources(daemon);
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["trust"], "official");
  EXPECT_EQ(sources[0]["name"], "official-marketplace");
  EXPECT_EQ(sources[0]["location"], server.url("/files/one.json"));
  // This is a copy, not a reference, so it survives the reassignment of `sources` after the second
  // run.
  const auto id = sources[0]["id"];

  auto second = start(server.url("/files/two.json"));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  sources = stored_sources(daemon);
  ASSERT_EQ(sources.size(), 1u);
  // An unchanged id with a new location shows that the entry was updated in place; removing and
  // adding it again would normally give another id.
  EXPECT_EQ(sources[0]["id"], id);
  EXPECT_EQ(sources[0]["location"], server.url("/files/two.json"));

  // An empty address means no official marketplace, so the entry stored by the earlier runs has to
  // go.
  auto third = start("");
  ASSERT_EQ(third.exit_code, 0) << third.err;
  EXPECT_TRUE(stored_sources(daemon).empty());
}

struct Api {
  int port = 0;
  // Opens a new connection for each request and asks for it to be closed, so no state carries over
  // between calls. The bearer must equal the `--capability-mgmt-token` the test passes to the
  // daemon. Content-Length is the body's size in bytes, 0 for a request without one.
  RawResponse ask(const std::string& method, const std::string& path, const std::string& body = "") {
    RawConnection connection(port);
    connection.send_text(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         "Authorization: Bearer mgmt-token\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
    return connection.read_response();
  }
  // A status other than 200 is recorded as a failure but does not stop the test. Parsing runs
  // without exceptions, so a body that is not JSON gives a discarded value.
  json ask_json(const std::string& method, const std::string& path, const std::string& body = "") {
    auto response = ask(method, path, body);
    EXPECT_EQ(response.status, 200) << method << " " << path << ": " << response.body;
    return json::parse(response.body, nullptr, false);
  }
};

TEST(Marketplaces, UserMarketplacesThroughTheManagementApi) {
  FakePlatform platform;
  serve_start_up(platform);
  // The running daemon reports its catalogue to the platform, so the fake needs an answer for that
  // route.
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  Daemon daemon;
  const stdfs::path served = daemon.temp / "served";
  fixture::HttpsServer server(served);
  fixture::put(served / "official.json", manifest("official"));
  const stdfs::path market = daemon.temp / "market";
  fixture::put_plugin(market / "a", "a");
  // The entry's "./a" is relative to the marketplace directory, where the plugin was just written.
  fixture::put_claude_manifest(market, json::array({{{"name", "a"}, {"source", "./a"}}}));
  const auto ready = daemon.temp / "ready";
  // Port 0 lets the system pick a free port, so parallel tests do not collide. The port chosen is
  // known only from the ready file.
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
  // The same directory is registered twice, which gives two separate sources. With a name in the
  // request nothing is indexed yet, so the count is 0 until the refresh below raises it to 1.
  auto named = api.ask_json("POST", base,
                            json{{"name", "Team"}, {"kind", "local_directory"}, {"location", market}}
                                .dump());
  EXPECT_EQ(named["plugin_count"], 0);
  auto unnamed =
      api.ask_json("POST", base, json{{"kind", "local_directory"}, {"location", market}}.dump());
  // Without a name in the request the daemon supplies one, and it is not the directory's name,
  // which is "market".
  EXPECT_EQ(unnamed["name"], "team-market");
  const std::string id = named["id"];
  EXPECT_EQ(api.ask_json("POST", base + "/" + id + "/refresh")["plugin_count"], 1);

  auto inventory = api.ask_json("GET", "/capability-manager");
  // Three are the official one and the two registrations. The plugins number two because each
  // registration lists plugin `a` and the official manifest lists none.
  ASSERT_EQ(inventory["marketplaces"].size(), 3u);
  EXPECT_EQ(inventory["marketplaces"][0]["trust"], "official");
  EXPECT_EQ(inventory["marketplace_plugins"].size(), 2u);
  // Disabling a source hides its plugins from the inventory, so two entries become one, and the
  // one left must belong to the other registration.
  api.ask_json("POST", base + "/" + id + "/enabled", json{{"enabled", false}}.dump());
  inventory = api.ask_json("GET", "/capability-manager");
  ASSERT_EQ(inventory["marketplace_plugins"].size(), 1u);
  EXPECT_EQ(inventory["marketplace_plugins"][0]["source_id"], unnamed["id"]);
  // The official marketplace was refreshed in the background once the daemon was ready.
  EXPECT_TRUE(eventually([&] {
    // The revision is null until the source has been fetched, so this polls the stored entry until
    // it has one.
    for (const auto& source : stored_sources(daemon)) {
      if (source["trust"] == "official" && !source["revision"].is_null()) return true;
    }
    return false;
  }));
  auto stopped = running.stop();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

// One marketplace whose entries name a plugin inside it, a git repository and an archive on a
// loopback HTTPS server (trusted through a throwaway CA), and a package on a local npm
// registry: each is indexed at registration, staged through the marketplace and installed
// through the plugin routes, and no fetch leaves a temporary directory behind.
TEST(Marketplaces, PluginsOfEverySourceAreStagedAndInstalled) {
  FakePlatform platform;
  serve_start_up(platform);
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  Daemon daemon;
  // Everything the test creates goes under this directory, and the scan near the end looks at its
  // direct children.
  const stdfs::path work(daemon.temp.path());
  const stdfs::path served = work / "served";
  fixture::HttpsServer server(served);

  fixture::put_plugin(work / "git-tree", "g");
  // The commit id returned here is what both the index and the staged plugin must report for `g`.
  const auto commit = fixture::make_repository(served / "git/g.git", work / "git-tree");
  fixture::put_plugin(work / "archive-tree/h", "h");
  // `-C` makes the archived paths start with `h/` and not with the temporary directory's path.
  const auto packed = run_process({"tar", "czf", (served / "h.tgz").string(), "-C",
                                   (work / "archive-tree").string(), "h"},
                                  {.env = base_env()});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  LocalNpmRegistry registry(work, free_loopback_port());
  // Its version differs from the 1.0.0 of the other plugins, so a version taken from the wrong
  // plugin would show.
  fixture::put_plugin(work / "package", "n", "2.1.0");
  // npm packs little beyond what `files` lists, so the plugin's own directories have to be named
  // here to reach the registry.
  fixture::put(work / "package/package.json",
               R"({"name":"market-n","version":"2.1.0","files":[".claude-plugin","skills"]})");
  registry.publish(work / "package");

  const stdfs::path market = work / "market";
  fixture::put_plugin(market / "a", "a");
  // The order a, g, h, n matters: the index is read by position below, with `g` at 1 and `n` at 3.
  fixture::put_claude_manifest(
      market, json::array({{{"name", "a"}, {"source", "./a"}},
                           {{"name", "g"}, {"source", {{"source", "url"}, {"url", server.url("/git/g.git")}}}},
                           {{"name", "h"},
                            {"source", {{"source", "https_archive"}, {"url", server.url("/files/h.tgz")}}}},
                           {{"name", "n"}, {"source", {{"source", "npm"}, {"package", "market-n"}}}}}));

  const auto ready = work / "ready";
  // git and npm take their settings from their own variables: git needs the CA separately, and npm
  // is pointed at the local registry with a cache inside the work directory.
  RunningDaemon running(daemon, platform,
                        {"--capability-mgmt-bind", "127.0.0.1:0", "--capability-mgmt-token",
                         "mgmt-token", "--ready-file", ready},
                        {{"SSL_CERT_FILE", fixture::certificate() / "cert.pem"},
                         {"GIT_SSL_CAINFO", fixture::certificate() / "cert.pem"},
                         {"npm_config_registry", registry.url()},
                         {"npm_config_cache", work / "npm-cache"}});
  ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
  const std::string address = json::parse(read_file(ready))["management_address"];
  Api api{std::stoi(address.substr(address.rfind(':') + 1))};

  auto source = api.ask_json(
      "POST", "/capability-manager/marketplaces",
      json{{"kind", "local_directory"}, {"location", market}}.dump());
  ASSERT_EQ(source["plugin_count"], 4) << source.dump();
  const std::string base = "/capability-manager/marketplaces/" + source["id"].get<std::string>();
  // git and npm entries are pinned to what was seen.
  const auto indexed = api.ask_json("GET", "/capability-manager")["marketplace_plugins"];
  ASSERT_EQ(indexed.size(), 4u);
  // The manifest gives neither a commit for `g` nor a version for `n`; both were resolved while
  // indexing.
  EXPECT_EQ(indexed[1]["source"]["reference"], commit);
  EXPECT_EQ(indexed[3]["source"]["version"], "2.1.0");

  // `kind` is the daemon's own term, which can differ from the manifest's: "url" is staged as
  // "git" and "https_archive" as "https".
  struct Expected {
    std::string name, kind, version;
  };
  for (const auto& [name, kind, version] : {Expected{"a", "local_directory", "1.0.0"},
                                            Expected{"g", "git", "1.0.0"},
                                            Expected{"h", "https", "1.0.0"},
                                            Expected{"n", "npm", "2.1.0"}}) {
    SCOPED_TRACE(name);
    auto staged = api.ask_json("POST", base + "/plugins/inspect", json{{"name", name}}.dump());
    EXPECT_EQ(staged["identity"], "team-market/" + name);
    EXPECT_EQ(staged["source"]["kind"], kind);
    EXPECT_EQ(staged["version"], version);
    if (name == "g") {
      EXPECT_EQ(staged["resolved_commit"], commit);
    }
    // The id and digest come from the same inspection, which ties the installation to the content
    // that was inspected.
    auto installed = api.ask_json(
        "POST", "/capability-manager/plugins/install",
        json{{"inspection_id", staged["inspection_id"]},
             {"expected_content_digest", staged["content_digest"]}}
            .dump());
    EXPECT_EQ(installed["identity"], "team-market/" + name);
    EXPECT_EQ(installed["source_kind"], kind);
  }
  EXPECT_EQ(api.ask_json("GET", "/capability-manager")["plugins"].size(), 4u);
  // Runs while the daemon is still up, so a clean-up at shutdown cannot hide a directory that a
  // fetch left behind.
  for (const auto& entry : stdfs::directory_iterator(work)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("velmor-marketplace-") ||
                 entry.path().filename().string().starts_with("velmor-plugin-") ||
                 entry.path().filename().string().starts_with("velmor-npm-"))
        << entry.path();
  }
  auto stopped = running.stop();
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
}

}  // namespace
}  // namespace velmor::test
