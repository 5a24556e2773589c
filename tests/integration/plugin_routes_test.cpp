// The plugin routes of the running daemon: staging from a local directory, a ZIP archive, a
// gzip tarball and a git repository served by `git daemon` on loopback, installing, the
// same-content shortcut, the flag routes and removal; and a plugin's MCP connector, a real MCP
// server, configured through the connector configuration route.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "integration/background.hpp"
#include "integration/daemon.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/loopback_ports.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// Drives a daemon over its HTTP management port and checks the status codes, JSON bodies and
// directories that plugin requests leave behind. A fixture starts the daemon against a fake
// platform. Its helpers follow the two-step protocol: an inspect request stages a source and
// returns an id and a content digest, and an install or update request must hand both back. The
// tests build plugin trees below the daemon's temporary directory, feed them in through different
// source kinds and compare the answers. The last test also starts a real connector process and
// reads the environment it recorded.
const std::string kToken = "plugin-routes-token";
const std::string kSdk = test::peer_path("mcp-sdk/node_modules/@modelcontextprotocol/sdk");
// Run by node as the connector's program; it takes the SDK path above and a JSON plan as its
// arguments.
const std::string kStandIn = VELMOR_SOURCE_DIR "/tests/engines/mcp_stand_in.mjs";

// Creates the missing parent directories first, so callers can name nested files in a tree that
// does not exist yet. Tests also call it on an existing manifest to replace its content.
void put(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  write_file(path.string(), content);
}

// A Claude plugin with one skill and, optionally, a connector taking a host variable.
stdfs::path make_plugin(const stdfs::path& root, const std::string& host_variable = "") {
  // The fragment starts with a comma because it is appended after the skills field, and stays
  // empty when no variable is given, so the manifest is valid JSON either way. With
  // PLUGIN_TEST_ABSENT the connector's env becomes {"TOKEN":"${PLUGIN_TEST_ABSENT}"}: the first
  // closing brace ends the reference, the next three end env, lint and mcpServers, and the final
  // one added below ends the manifest.
  std::string servers;
  if (!host_variable.empty()) {
    servers = R"(,"mcpServers":{"lint":{"command":"npx","env":{"TOKEN":"${)" + host_variable +
              R"(}"}}})";
  }
  put(root / ".claude-plugin/plugin.json",
      R"({"name":"demo","version":"1.0.0","description":"A demo","author":"Demo Team","skills":"skills")" +
          servers + "}");
  put(root / "skills/tidy/SKILL.md", "---\nname: tidy\ndescription: Tidies\n---\nTidy up.\n");
  return root;
}

// Runs a helper program that must succeed, and reports its error output if it does not. ASSERT_EQ
// needs a function returning void and leaves only this function, so the calling test carries on
// after a failure.
void run_ok(const std::vector<std::string>& argv, const std::string& cwd = "") {
  const auto result = run_process(argv, {.env = base_env(), .cwd = cwd});
  ASSERT_EQ(result.exit_code, 0) << argv.front() << ": " << result.err;
}

// GoogleTest builds a new fixture for each test, so no plugin state carries over between them.
// Member order matters: ready is derived from daemon, and because members are destroyed in
// reverse, running goes away before the daemon and platform objects it was built from.
struct PluginRoutes : testing::Test {
  void SetUp() override {
    // The fake platform must have its answers in place before the daemon starts, since the daemon
    // may call it during start-up.
    serve_start_up(platform);
    platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
    // Port 0 lets the system choose a free management port, which is read back from the ready file
    // below. PLUGIN_TEST_PRESENT is the host variable that connectors may reference, with the
    // value 1; PLUGIN_TEST_ABSENT is deliberately not passed here. The npm settings are fixed at
    // this point, so the registry's port has to be known before any registry runs.
    running.emplace(daemon, platform,
                    std::vector<std::string>{"--max-concurrent-runs", "1", "--ready-file", ready,
                                             "--capability-mgmt-bind", "127.0.0.1:0",
                                             "--capability-mgmt-token", kToken},
                    std::map<std::string, std::string>{
                        {"PLUGIN_TEST_PRESENT", "1"},
                        {"npm_config_registry", registry_url()},
                        {"npm_config_cache", daemon.temp / "npm-cache"}});
    // The port can only be read once the ready file has content. A fatal failure in SetUp makes
    // GoogleTest skip the test body, so no test runs with port still 0.
    ASSERT_TRUE(eventually([&] { return !read_file(ready).empty(); }));
    port = management_port(ready);
  }

  // Takes a path relative to the plugin routes, so "/inspect" becomes
  // /capability-manager/plugins/inspect. A missing body is passed on as JSON null. The reply is
  // parsed without exceptions: text that is not JSON yields a discarded value, which then fails
  // the caller's comparison.
  std::pair<int, json> call(const std::string& method, const std::string& path,
                            const std::optional<json>& body = std::nullopt) {
    auto [status, text] = management_call(port, kToken, method, "/capability-manager/plugins" + path,
                                          body.value_or(nullptr));
    return {status, json::parse(text, nullptr, false)};
  }

  // Stages a source that is expected to be accepted; tests of refusals use call directly to see
  // the status. The check is EXPECT because ASSERT cannot be used in a function that returns a
  // value, so the body comes back even after a failure. The reference is left out of the request
  // entirely when not given, rather than sent as null.
  json inspect(const std::string& kind, const std::string& location,
               std::optional<std::string> reference = std::nullopt) {
    json source = {{"kind", kind}, {"location", location}};
    if (reference) source["reference"] = *reference;
    auto [status, body] = call("POST", "/inspect", json{{"source", source}});
    EXPECT_EQ(status, 200) << body.dump();
    return body;
  }

  // Needs the body of a successful inspect: operator[] on a const JSON object requires both keys
  // to exist. Sending the digest along ties the install to the content that was inspected.
  std::pair<int, json> install(const json& inspection) {
    return call("POST", "/install",
                json{{"inspection_id", inspection["inspection_id"]},
                     {"expected_content_digest", inspection["content_digest"]}});
  }

  // Gives the same address before and after a registry is started, because the port is picked when
  // the fixture is built. Only the npm test starts a registry there.
  std::string registry_url() const { return "http://127.0.0.1:" + std::to_string(registry_port); }

  stdfs::path plugins_dir() const { return daemon.capability_dir() / "library" / "plugins"; }

  FakePlatform platform;
  Daemon daemon;
  std::string ready = daemon.temp / "ready";
  int registry_port = test::free_loopback_port();
  // Optional so that the start can wait until SetUp has prepared the platform's routes.
  std::optional<RunningDaemon> running;
  int port = 0;
};

TEST_F(PluginRoutes, LocalDirectoryInstallShortcutFlagsAndRemoval) {
  const auto source = make_plugin(stdfs::path(daemon.temp.path()) / "src" / "demo");
  const auto staged = inspect("local_directory", source.string());
  EXPECT_EQ(staged["ecosystem"], "claude");
  EXPECT_EQ(staged["source_display"], "demo");
  auto [status, installed] = install(staged);
  ASSERT_EQ(status, 200) << installed.dump();
  const std::string id = installed["id"];
  EXPECT_EQ(installed["update_policy"], "pinned");
  // Installed content is stored in a directory named after its digest.
  EXPECT_TRUE(stdfs::is_directory(plugins_dir() / "objects" / staged["content_digest"].get<std::string>()));

  // The same content again: the existing installation, no new release.
  const auto again = inspect("local_directory", source.string());
  // The second inspect makes a staging of its own. Installing it must return the first id and
  // release, and must also clear that staging directory away.
  auto [again_status, same] = install(again);
  ASSERT_EQ(again_status, 200);
  EXPECT_EQ(same["id"], id);
  EXPECT_EQ(same["release_id"], installed["release_id"]);
  EXPECT_FALSE(stdfs::exists(plugins_dir() / "inspections" / again["inspection_id"].get<std::string>()));

  EXPECT_EQ(call("GET", "/" + id).second["name"], "demo");
  auto [off_status, off] = call("PUT", "/" + id + "/enabled", json{{"enabled", false}});
  EXPECT_EQ(off_status, 200);
  EXPECT_EQ(off["enabled"], false);
  // Disabling the installation shows on its component too, not just on the plugin's own flag.
  EXPECT_EQ(off["components"][0]["enabled"], false);
  // Moves the policy away from the pinned default of a local directory, so the check after the
  // update can tell a kept flag from a reset one.
  EXPECT_EQ(call("PUT", "/" + id + "/update-policy", json{{"policy", "manual"}}).second["update_policy"],
            "manual");

  // Updates: another plugin's staging is refused before anything changes; a new version of this
  // one replaces the release under the same id.
  const auto other = inspect("local_directory",
                             make_plugin(stdfs::path(daemon.temp.path()) / "other" / "demo").string());
  // The other plugin has the same name, version and files and differs only in its directory, so
  // this refusal shows that matching content and manifest name are not enough to count as the same
  // plugin.
  auto [foreign_status, foreign] =
      call("POST", "/" + id + "/update",
           json{{"inspection_id", other["inspection_id"]},
                {"expected_content_digest", other["content_digest"]}});
  EXPECT_EQ(foreign_status, 409);
  EXPECT_EQ(foreign, json::parse(R"({"error":{"code":"plugin_update_identity_changed","reason":null}})"));
  // An inspection id that was never issued is refused even though the digest sent with it belongs
  // to a real staging.
  auto [unstaged_status, unstaged] =
      call("POST", "/" + id + "/update",
           json{{"inspection_id", "0190a1b2-c3d4-7e5f-8a9b-000000000009"},
                {"expected_content_digest", other["content_digest"]}});
  EXPECT_EQ(unstaged_status, 422);
  EXPECT_EQ(unstaged["error"]["code"], "plugin_inspection_unavailable");
  // Rewriting the manifest in the original directory keeps the source the same while changing the
  // content, which is what lets this update pass where the previous one got 409.
  put(source / ".claude-plugin/plugin.json",
      R"({"name":"demo","version":"1.1.0","description":"A demo","author":"Demo Team","skills":"skills"})");
  const auto next = inspect("local_directory", source.string());
  auto [update_status, updated] =
      call("POST", "/" + id + "/update",
           json{{"inspection_id", next["inspection_id"]},
                {"expected_content_digest", next["content_digest"]}});
  EXPECT_EQ(update_status, 200) << updated.dump();
  EXPECT_EQ(updated["id"], id);
  EXPECT_EQ(updated["version"], "1.1.0");
  EXPECT_NE(updated["release_id"], installed["release_id"]);
  EXPECT_EQ(updated["update_policy"], "manual") << "an update keeps the installation's flags";

  auto [removed_status, removed] = call("DELETE", "/" + id);
  EXPECT_EQ(removed_status, 200);
  EXPECT_EQ(removed, json({{"removed", id}}));
  // Two versions were installed under this id, 1.0.0 and then 1.1.0, so an empty directory means
  // that neither one's content is left over.
  EXPECT_TRUE(stdfs::is_empty(plugins_dir() / "objects"));
  auto [gone_status, gone] = call("GET", "/" + id);
  EXPECT_EQ(gone_status, 404);
  EXPECT_EQ(gone, json::parse(R"({"error":{"code":"plugin_not_found","reason":"Package is not installed"}})"));
}

TEST_F(PluginRoutes, ArchivesAndGitRepositoriesAreStagedAndInstalled) {
  const stdfs::path work(daemon.temp.path());
  const auto tree = make_plugin(work / "tree" / "demo");
  // A ZIP with the plugin at its root, and a tarball whose single folder holds it.
  run_ok({"/usr/bin/python3", "-c",
          "import os,sys,zipfile\n"
          "z=zipfile.ZipFile(sys.argv[2],'w')\n"
          "for d,_,fs in os.walk(sys.argv[1]):\n"
          "  for f in fs:\n"
          "    p=os.path.join(d,f); z.write(p, os.path.relpath(p, sys.argv[1]))\n",
          tree.string(), (work / "demo.zip").string()});
  run_ok({"tar", "czf", (work / "demo.tar.gz").string(), "-C", (work / "tree").string(), "demo"});

  const auto zipped = inspect("local_archive", (work / "demo.zip").string());
  const auto tarred = inspect("local_archive", (work / "demo.tar.gz").string());
  // Equal digests show that the tarball's single outer folder does not count as content, and that
  // the archive format makes no difference.
  EXPECT_EQ(zipped["content_digest"], tarred["content_digest"]);
  EXPECT_EQ(zipped["source_display"], "demo.zip");
  EXPECT_EQ(install(zipped).first, 200);

  // git through `git daemon` on loopback.
  const auto repositories = work / "repositories";
  const auto repo = make_plugin(repositories / "demo.git-src");
  run_ok({"git", "init", "--quiet", repo.string()});
  run_ok({"git", "-C", repo.string(), "add", "."});
  // The identity is given on the command line so the commit does not depend on any git
  // configuration of the machine.
  run_ok({"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com",
          "commit", "--quiet", "-m", "plugin"});
  const auto head = run_process({"git", "-C", repo.string(), "rev-parse", "HEAD"}, {.env = base_env()});
  const int git_port = test::free_loopback_port();
  std::optional<Background> git_daemon;
  // The daemon program itself, so that killing it leaves no forked server behind.
  const auto exec_path = run_process({"git", "--exec-path"}, {.env = base_env()});
  // Cuts the trailing newline before appending the program name. For "/usr/lib/git-core\n" the
  // last other character is at index 16, so 17 characters are kept and the result is
  // /usr/lib/git-core/git-daemon.
  const std::string git_daemon_program =
      exec_path.out.substr(0, exec_path.out.find_last_not_of("\n") + 1) + "/git-daemon";
  // With the base path set, the URL path /demo.git-src maps to the repository of that name below
  // repositories. The --export-all option serves it without the marker file git daemon otherwise
  // asks for.
  git_daemon.emplace(std::vector<std::string>{git_daemon_program, "--export-all", "--reuseaddr",
                                              "--listen=127.0.0.1",
                                              "--port=" + std::to_string(git_port),
                                              "--base-path=" + repositories.string(),
                                              repositories.string()},
                     work / "git-done");
  // Starting the process does not mean it is listening yet, so the clone waits until the port
  // accepts connections.
  ASSERT_TRUE(eventually([&] { return test::accepts_on_loopback(git_port); }));
  const auto cloned =
      inspect("git", "git://127.0.0.1:" + std::to_string(git_port) + "/demo.git-src");
  // The server is dropped before the install, so installing has to work from what inspect staged.
  git_daemon.reset();
  // rev-parse prints the hash followed by a newline; the first 40 characters are the SHA-1 hash
  // alone.
  EXPECT_EQ(cloned["resolved_commit"], head.out.substr(0, 40));
  EXPECT_EQ(cloned["source"]["kind"], "git");
  auto [git_status, git_installed] = install(cloned);
  EXPECT_EQ(git_status, 200) << git_installed.dump();
  // The default update policy depends on the source kind: pinned for a local directory, manual for
  // git and auto for npm.
  EXPECT_EQ(git_installed["update_policy"], "manual");
  // Fetching from git must leave no working directory with this prefix directly under the daemon's
  // temporary directory.
  for (const auto& entry : stdfs::directory_iterator(work)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("velmor-plugin-git-")) << entry.path();
  }
}

// A package published to a local registry (verdaccio, pinned by scripts/setup) is packed back
// by `npm pack --ignore-scripts` against the registry the daemon's environment names.
TEST_F(PluginRoutes, NpmPackagesComeFromTheRegistryOfTheEnvironment) {
  const stdfs::path work(daemon.temp.path());
  // Must use the fixture's port, since the running daemon was already given that address in its
  // environment.
  LocalNpmRegistry registry(work, registry_port);
  const auto package = make_plugin(work / "package");
  // The files list has to name both directories, because npm packs only what is listed besides a
  // few files such as package.json. Without .claude-plugin the packed plugin would have no
  // manifest.
  put(package / "package.json",
      R"({"name":"demo-plugin","version":"1.0.0","files":[".claude-plugin","skills"]})");
  registry.publish(package);

  const auto staged = inspect("npm", "demo-plugin", "1.0.0");
  // The package and the plugin have different names here, which shows that source_display follows
  // the package while name comes from the plugin manifest.
  EXPECT_EQ(staged["source_display"], "demo-plugin");
  EXPECT_EQ(staged["name"], "demo");
  auto [status, installed] = install(staged);
  EXPECT_EQ(status, 200) << installed.dump();
  EXPECT_EQ(installed["update_policy"], "auto");
  EXPECT_EQ(installed["source_kind"], "npm");

  auto [missing_status, missing] = call(
      "POST", "/inspect", json{{"source", {{"kind", "npm"}, {"location", "no-such-package-here"}}}});
  EXPECT_EQ(missing_status, 422);
  EXPECT_EQ(missing["error"]["code"], "plugin_inspection_failed");
}

TEST_F(PluginRoutes, RefusalsCarryTheirCodes) {
  const stdfs::path work(daemon.temp.path());
  // The directory exists and holds a file, so the refusal is about the missing manifest and not
  // about an unreachable source.
  put(work / "empty" / "README.md", "nothing here");
  auto [status, body] = call("POST", "/inspect",
                             json{{"source", {{"kind", "local_directory"}, {"location", (work / "empty").string()}}}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, json::parse(R"({"error":{"code":"plugin_manifest_missing","reason":null}})"));

  // none.zip is never created, which gives a different code from a source that can be read but
  // holds no plugin.
  std::tie(status, body) = call("POST", "/inspect",
                                json{{"source", {{"kind", "local_archive"}, {"location", (work / "none.zip").string()}}}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body["error"]["code"], "plugin_source_unavailable");

  // The kind says https but the address uses plain http, so the scheme itself is the reason for
  // the refusal.
  std::tie(status, body) =
      call("POST", "/inspect", json{{"source", {{"kind", "https"}, {"location", "http://example.com/a.zip"}}}});
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body["error"]["code"], "plugin_https_required");

  // A connector taking a host variable the daemon lacks is refused before anything is installed.
  const auto needs = inspect("local_directory",
                             make_plugin(work / "needs" / "demo", "PLUGIN_TEST_ABSENT").string());
  std::tie(status, body) = install(needs);
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, json::parse(R"({"error":{"code":"plugin_mcp_environment_unavailable",)"
                              R"("reason":"Host environment variable PLUGIN_TEST_ABSENT is not set for this Runtime Host"}})"));
  EXPECT_TRUE(stdfs::is_empty(plugins_dir() / "releases"));
  // The same manifest with a variable the daemon does have installs, so the refusal above came
  // from the variable and not from the connector.
  const auto present = inspect("local_directory",
                               make_plugin(work / "present" / "demo", "PLUGIN_TEST_PRESENT").string());
  EXPECT_EQ(install(present).first, 200);

  // A uv-run connector on a host without the internal uv program.
  const auto uv_plugin = make_plugin(work / "uv" / "demo");
  // Replaces the manifest with one whose connector runs a program by relative path. That program
  // is never written, yet inspect accepts the plugin and the refusal comes from install.
  put(uv_plugin / ".claude-plugin/plugin.json",
      R"({"name":"demo","version":"1.0.0","description":"d","author":"A",)"
      R"("mcpServers":{"tavu":{"command":"./bin/tavu-mcp"}}})");
  std::tie(status, body) = install(inspect("local_directory", uv_plugin.string()));
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, json::parse(R"({"error":{"code":"plugin_mcp_environment_unavailable",)"
                              R"("reason":"VELMOR internal uv runtime is unavailable"}})"));

  std::tie(status, body) = call("GET", "/0190a1b2-c3d4-7e5f-8a9b-000000000001");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["error"]["code"], "plugin_not_found");
}

TEST_F(PluginRoutes, PluginConnectorsAreConfiguredAndVerifiedThroughTheDaemon) {
  VELMOR_NEED_PEER(stdfs::exists(kSdk + "/package.json"), "the MCP SDK");
  const stdfs::path work(daemon.temp.path());
  const auto env_file = work / "connector-env.json";
  // Describes one page holding one tool, with json::array spelling out both list levels. The
  // env_file entry tells the connector where to record its environment, which the test reads back
  // later.
  const json plan = {{"pages", json::array({json::array({{{"name", "read"},
                                                             {"description", "reads"},
                                                             {"inputSchema", {{"type", "object"}}}}})})},
                     {"env_file", env_file.string()}};
  // The plan is passed as one argument of serialized JSON. TOKEN refers to a variable the daemon
  // has, so the install is not refused.
  const json manifest = {
      {"name", "demo"}, {"version", "1.0.0"}, {"description", "A demo"}, {"author", "Demo Team"},
      {"skills", "skills"},
      {"mcpServers",
       {{"files",
         {{"command", node_binary()},
          {"args", {kStandIn, kSdk, plan.dump()}},
          {"env", {{"TOKEN", "${PLUGIN_TEST_PRESENT}"}}}}}}}};
  const auto root = make_plugin(work / "connector" / "demo");
  // make_plugin has already written its own manifest; this replaces it and keeps the skill file.
  put(root / ".claude-plugin/plugin.json", manifest.dump());
  const auto [installed_status, installed] = install(inspect("local_directory", root.string()));
  ASSERT_EQ(installed_status, 200) << installed.dump();
  std::string connector, skill;
  // The conditional picks which string to assign to. Whatever is not a connector counts as the
  // skill, which works because this plugin has one of each.
  for (const auto& component : installed["components"]) {
    (component["kind"] == "mcp_connector" ? connector : skill) = component["id"];
  }

  // Installing registered the connector's configuration from its declared references.
  auto inventory = [&] {
    auto [status, text] = simple_http(port, "GET", "/capability-manager", "",
                                      {"Authorization: Bearer " + kToken});
    EXPECT_EQ(status, 200);
    return json::parse(text)["contributed_mcp_configurations"];
  };
  // The declared "${PLUGIN_TEST_PRESENT}" appears as a pair of names, TOKEN and its host variable.
  // The variable's value, 1, is not part of the answer.
  EXPECT_EQ(inventory(), json::parse(R"([{"connector_id":")" + connector +
                                     R"(","configuration":{"environment":[{"connector_name":"TOKEN",)"
                                     R"("host_name":"PLUGIN_TEST_PRESENT"}],"usable":true}}])"));
  auto [report_status, report_text] =
      simple_http(port, "GET", "/capabilities", "", {"Authorization: Bearer " + kToken});
  ASSERT_EQ(report_status, 200);
  const auto report = json::parse(report_text);
  ASSERT_EQ(report["plugins"].size(), 1U);
  for (const auto& component : report["plugins"][0]["components"]) {
    // Only the connector is reported ready; the skill component must show false.
    EXPECT_EQ(component["configuration_ready"], component["id"] == connector) << component.dump();
  }

  // A configuration update verifies the connector by starting it with the new references
  // alone, which never override the plugin's own paths.
  auto configure = [&](const std::string& id, const json& environment) {
    auto [status, text] = simple_http(
        port, "PUT", "/capability-manager/mcp-connectors/" + id + "/configuration",
        json{{"environment", environment}}.dump(),
        {"Authorization: Bearer " + kToken, "Content-Type: application/json"});
    return std::pair{status, json::parse(text, nullptr, false)};
  };
  // Both references resolve to 1. MODE should reach the connector with that value, while
  // PLUGIN_ROOT clashes with a variable the daemon sets itself and should not.
  const json references = json::parse(
      R"([{"connector_name":"MODE","host_name":"PLUGIN_TEST_PRESENT"},)"
      R"({"connector_name":"PLUGIN_ROOT","host_name":"PLUGIN_TEST_PRESENT"}])");
  // Removes any recording from an earlier start, so the file read below can only come from a start
  // after this point.
  stdfs::remove(env_file);
  auto [status, body] = configure(connector, references);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, (json{{"id", connector}}));
  const auto seen = json::parse(read_file(env_file));
  EXPECT_EQ(seen["MODE"], "1");
  // The new list replaces the old one instead of being merged with it, so TOKEN is gone. The
  // default covers a key that is missing altogether.
  EXPECT_EQ(seen.value("TOKEN", ""), "");
  EXPECT_NE(seen["PLUGIN_ROOT"], "1");
  // PLUGIN_ROOT must point at a real copy of the plugin, shown by its skill directory, not merely
  // differ from 1.
  EXPECT_TRUE(stdfs::is_directory(seen["PLUGIN_ROOT"].get<std::string>() + "/skills/tidy"));
  // The list is stored as sent, including the PLUGIN_ROOT entry that had no effect on the process.
  EXPECT_EQ(inventory()[0]["configuration"]["environment"], references);

  // Refusals: a skill component is no connector; an unset host variable fails the
  // verification and marks the stored configuration as not verified.
  std::tie(status, body) = configure(skill, json::array());
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["error"]["code"], "mcp_connector_not_found");
  std::tie(status, body) = configure(
      connector, json::parse(R"([{"connector_name":"MODE","host_name":"PLUGIN_TEST_ABSENT"}])"));
  EXPECT_EQ(status, 422);
  EXPECT_EQ(body, json::parse(R"({"error":{"code":"mcp_environment_unavailable","reason":null}})"));
  // The failed update does not replace the stored references; it only turns usable from true to
  // false.
  EXPECT_EQ(inventory()[0]["configuration"],
            (json{{"environment", references}, {"usable", false}}));
}

}  // namespace
}  // namespace velmor::test
