// Runs with frozen skills, plugins and MCP connectors, installed through the running daemon's
// management API and then projected for the Run's engine.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/peers.hpp"
#include "support/scripted_model.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Goes to the daemon as --capability-mgmt-token and comes back from Management::call as the bearer
// header, so both sides must take it from here.
const std::string kToken = "management-secret";
// The workspace binding shared by bind_workspace and pi_claim in each test. A claim has to name
// the binding that was bound, so the two calls use this one value.
const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4c01";
const std::string kSdk = test::peer_path("mcp-sdk/node_modules/@modelcontextprotocol/sdk");
const std::string kStandIn = VELMOR_SOURCE_DIR "/tests/engines/mcp_stand_in.mjs";
// The tests follow this value from CAP_IT_TOKEN in the daemon's environment to API_TOKEN in the
// connector's, and the tests that run one to completion also check that it never turns up in the
// daemon's log.
const std::string kSecret = "conn-secret-4711";

// The daemon with its management API for the installations of one test; stopped at the end of
// the scope.
class Management {
 public:
  Management(const Daemon& daemon, const FakePlatform& platform,
             std::map<std::string, std::string> env)
      : ready_(daemon.temp / "ready"), stop_file_(daemon.temp / "stop-daemon") {
    // The wait below ends as soon as this file has content. One left by an earlier daemon would
    // end it at once and yield that daemon's port.
    stdfs::remove(ready_);
    // Port 0 lets the system choose a free port, so the real one is known only from what the
    // daemon writes to the ready file.
    running_.emplace(daemon, platform,
                     std::vector<std::string>{"--ready-file", ready_, "--capability-mgmt-bind",
                                              "127.0.0.1:0", "--capability-mgmt-token", kToken},
                     std::move(env));
    // Waits for content, not mere existence, because management_port needs the finished text. The
    // failure is not fatal here: a constructor cannot use ASSERT_TRUE, which returns from the
    // function.
    EXPECT_TRUE(eventually([&] { return !read_file(ready_).empty(); }, 120s));
    port_ = management_port(ready_);
  }
  ~Management() {
    // This also runs after an explicit stop(), as in the test that reads the log early, so
    // RunningDaemon::stop has to accept a second call and still return the result.
    const auto& result = running_->stop();
    stdfs::remove(ready_);
    // The stop signal of this daemon must not end the next one.
    stdfs::remove(stop_file_);
    // HasFailure covers the whole test so far, not just this scope, so a failed expectation
    // anywhere before this point adds the daemon's log to the report.
    if (::testing::Test::HasFailure()) ADD_FAILURE() << "daemon output:\n" << result.err;
  }

  json call(const std::string& method, const std::string& path, const json& body,
            int expected = 200) const {
    const auto [status, text] = simple_http(
        port_, method, path, body.dump(),
        {"Authorization: Bearer " + kToken, "Content-Type: application/json"});
    EXPECT_EQ(status, expected) << path << ": " << text;
    // With exceptions off, a body that is not JSON becomes a discarded value. contains() is false
    // on it, so an ASSERT_TRUE on "identity" or "id" reports the bad answer instead of the test
    // dying in the parser.
    return json::parse(text, nullptr, false);
  }
  json post(const std::string& path, const json& body) const { return call("POST", path, body); }

  // Stops the daemon now; returns its log.
  std::string stop() { return running_->stop().err; }

  // Inspects, then installs; returns what the install answered.
  json install(const std::string& kind, const json& inspect_body) const {
    // Installing takes two requests. The inspection's id and content digest are sent back with the
    // install, which ties it to the content that was inspected.
    const auto inspected = post("/capability-manager/" + kind + "/inspect", inspect_body);
    // A refused inspection has no id to install with. Its answer is returned as it is, so the
    // caller's check on the install can print the reason.
    if (!inspected.contains("inspection_id")) return inspected;
    return post("/capability-manager/" + kind + "/install",
                {{"inspection_id", inspected["inspection_id"]},
                 {"expected_content_digest", inspected["content_digest"]}});
  }

 private:
  std::string ready_;
  std::string stop_file_;
  std::optional<RunningDaemon> running_;
  int port_ = 0;
};

// What the scripted model answers every Codex turn here.
const std::string kDone =
    R"({"kind":"text","body":"Done.","name":"","payload_json":"{}","artifacts":[]})";

// Makes the daemon's private Codex home in the state directory `state` (0700), its config.toml
// sending Codex to `model`, and returns it.
stdfs::path private_codex_home(const stdfs::path& state, const ScriptedModelServer& model) {
  // `state` has to be the directory given to the daemon as VELMOR_RUNTIME_STATE_DIR, since the
  // daemon looks for this home beneath it. Call this before starting the daemon that will use it.
  const auto home = state / "native-codex";
  stdfs::create_directories(home);
  // permissions() replaces the whole mode by default, so the result is exactly 0700 whatever the
  // umask left on the new directory.
  stdfs::permissions(home, stdfs::perms::owner_all);
  write_file(home / "config.toml", model.codex_config());
  return home;
}

// Whether a catalogue report after the first `seen` lists Codex.
bool codex_reported(const FakePlatform& platform, std::size_t seen = 0) {
  // The platform keeps the requests of every daemon a test has run. A caller that already ran one
  // passes the count so far: with 3 earlier reports, `seen` is 3 and the search starts at index 3,
  // so a stale report cannot count.
  const auto reports = platform.requests("PUT /runtime/v1/catalog");
  for (auto i = seen; i < reports.size(); ++i) {
    // The text matches because dump() without an indent writes no space after the colon.
    if (reports[i].dump().find("\"engine_protocol\":\"codex\"") != std::string::npos) return true;
  }
  return false;
}

stdfs::path write_skill(const stdfs::path& parent, const std::string& name) {
  const auto directory = parent / name;
  stdfs::create_directories(directory / "notes");
  write_file(directory / "SKILL.md",
             "---\nname: " + name + "\ndescription: The " + name + " skill\n---\n# Use it\n");
  write_file(directory / "notes" / "more.md", "more\n");
  return directory;
}

// nlohmann::json turns a braced list into an object when each element is a pair that starts with a
// string, so the inner {{"type", "object"}} is an object and not a nested array.
json tool(const std::string& name) {
  return {{"name", name}, {"description", "does " + name}, {"inputSchema", {{"type", "object"}}}};
}

// A stdio connector serving `tools` that records its environment into `env_file`, with one
// environment reference API_TOKEN <- CAP_IT_TOKEN.
json stdio_connector(const std::string& name, const json& tools, const stdfs::path& env_file) {
  const json plan = {{"pages", json::array({tools})}, {"env_file", env_file}};
  return {{"name", name},
          {"description", "Serves " + name},
          {"command", node_binary()},
          {"args", {kStandIn, kSdk, plan.dump()}},
          {"environment", {{{"connector_name", "API_TOKEN"}, {"host_name", "CAP_IT_TOKEN"}}}}};
}

// The parameters run skills, connectors, plugins, with the least used last. The default is an
// empty array, not a null, so a claim without plugins still carries a list.
json frozen(json skills, json connectors, json plugins = json::array()) {
  return {{"plugins", std::move(plugins)},
          {"skills", std::move(skills)},
          {"mcp_connectors", std::move(connectors)}};
}

// A malformed line throws and so fails the test, unlike in events(), which skips what it cannot
// parse. Callers read these files after the daemon has stopped, when no line is still being
// written.
std::vector<json> jsonl(const stdfs::path& file) {
  std::vector<json> out;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line));
  }
  return out;
}

std::vector<json> start_runs(const FakePiWorker& worker) {
  std::vector<json> out;
  for (const auto& line : worker.received()) {
    // is_object() comes first because value() throws on anything that is not an object.
    if (line.is_object() && line.value("message_type", "") == "start_run") out.push_back(line);
  }
  return out;
}

// The length is 7 for "velmor_" plus 32 for a UUID without its hyphens:
// 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4c01 has 36 characters, 4 of them hyphens. The digit check
// starts at index 7, after the prefix, and accepts lower case only.
bool is_server_name(const std::string& name) {
  return name.size() == 39 && name.starts_with("velmor_") &&
         name.find_first_not_of("0123456789abcdef", 7) == std::string::npos;
}

// One daemon installs a plugin, a skill and a connector and stops; a second one over the same
// directories then runs a claim that freezes all three. The evidence comes from three places: the
// start_run message the worker received, the files the worker recorded during the Run, and the
// environment the connector wrote down.
TEST(CapabilityRuns, APiRunGetsItsSkillViewAndConnectorsAsProjected) {
  VELMOR_NEED_PEER(stdfs::exists(kSdk + "/package.json"), "the MCP SDK");
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const stdfs::path sources = daemon.temp / "sources";
  const auto env_file = daemon.temp / "connector-env.json";
  const std::map<std::string, std::string> env = {{"CAP_IT_TOKEN", kSecret}};

  json skill;
  json connector;
  json plugin;
  {
    // The scope matters: leaving it stops this daemon and removes its stop file before the second
    // daemon starts.
    Management api(daemon, platform, env);
    plugin = api.install(
        "plugins", {{"source", {{"kind", "local_directory"},
                                {"location", VELMOR_SOURCE_DIR "/tests/plugins/fixtures/agent"}}}});
    skill = api.install("skills", {{"source", {{"kind", "local_directory"},
                                               {"location", write_skill(sources, "alpha")}}}});
    connector = api.install("mcp-connectors",
                            stdio_connector("files", json::array({tool("read_file")}), env_file));
  }
  ASSERT_TRUE(skill.contains("identity")) << skill;
  ASSERT_TRUE(connector.contains("id")) << connector;
  json notes;
  // The default array lets an answer without components pass through the loop. `notes` then stays
  // null, and the assertion below prints the whole answer.
  for (const auto& component : plugin.value("components", json::array())) {
    if (component.value("name", "") == "notes") notes = component;
  }
  ASSERT_TRUE(notes.contains("identity")) << plugin;
  // The expected server name is the connector's id without hyphens behind "velmor_". The id may be
  // read here only because the assertion above has shown that it is there.
  const std::string server = "velmor_" + [&] {
    auto id = connector["id"].get<std::string>();
    std::erase(id, '-');
    return id;
  }();
  ASSERT_TRUE(is_server_name(server)) << server;
  // Drops anything recorded while installing, so the token check at the end can be met only by a
  // connector launched for the Run.
  stdfs::remove(env_file);

  json scenario = Daemon::default_scenario();
  // The steps run in this order on purpose. The skill view and the tool list must be taken before
  // "completed" is sent, because the Run's scratch directory is expected to be gone once the Run
  // is over.
  scenario["on_start_run"] = json::array(
      {{{"record_skill_view", true}},
       {{"mcp_list_tools", {{"server", server}, {"sdk", kSdk}}}},
       {{"send", {{"message_type", "completed"}, {"body", "done"}}}}});
  write_file(daemon.worker.dir() / "scenario.json", scenario.dump());

  const auto work = daemon.bind_workspace(kBinding);
  const auto run = run_id(240);
  auto claim = pi_claim(run, kBinding);
  claim["task_operations_allowed"] = true;
  // The plugin's own connector is frozen under its own identity among the connectors, in addition
  // to the plugin entry. Connectors use the key "connector_identity", while skills and plugins use
  // "identity".
  claim["capabilities"] = frozen({{{"identity", skill["identity"]}, {"provenance", "managed"}}},
                                 {{{"connector_identity", connector["identity"]},
                                   {"provenance", "managed"}},
                                  {{"connector_identity", notes["identity"]},
                                   {"provenance", "managed"}}},
                                 {{{"identity", plugin["identity"]}}});
  platform.queue_claims(json::array({{{"run", claim}}}));
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"}, env);
  // The outcome is kept and asserted only after stop(), so that a timeout can be reported together
  // with the daemon's complete log.
  const bool ended = eventually([&] { return !candidates(platform, run).empty(); });
  const auto& result = running.stop();
  ASSERT_TRUE(ended) << result.err;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Comparing the whole list also proves that the Run sent exactly one terminal candidate.
  EXPECT_EQ(candidates(platform, run), std::vector<json>{json({{"kind", "text"}, {"body", "done"}})})
      << result.err;

  const auto starts = start_runs(daemon.worker);
  ASSERT_EQ(starts.size(), 1u);
  const auto& servers = starts[0]["mcp_servers"];
  ASSERT_TRUE(servers.contains(server)) << servers.dump();
  const auto& entry = servers[server];
  EXPECT_EQ(entry["command"], node_binary());
  // The last argument is compared as text. This works because nlohmann::json keeps object keys
  // sorted, so "env_file" precedes "pages" however the object was written.
  EXPECT_EQ(entry["args"], json::array({kStandIn, kSdk, json({{"pages", json::array({json::array({tool("read_file")})})},
                                                              {"env_file", env_file}}).dump()}));
  EXPECT_EQ(entry["env"], json({{"API_TOKEN", kSecret}}));
  EXPECT_EQ(entry["cwd"], work.string());
  EXPECT_TRUE(servers.contains("velmor_platform"));
  // The three are velmor_platform, the "files" connector and the plugin's "notes" connector; a
  // server nobody asked for would break the count.
  EXPECT_EQ(servers.size(), 3u);
  // The plugin's connector starts from the Run's copy of the plugin, with the launch's values.
  std::string notes_server = "velmor_" + notes.value("id", "");
  // Same rule as for `server`: the id loses its hyphens.
  std::erase(notes_server, '-');
  ASSERT_TRUE(servers.contains(notes_server)) << servers.dump();
  const auto& launch = servers[notes_server];
  // The Run's copy lies in its scratch directory under the plugin's content digest, so the
  // expected paths can only be built from the start_run message and the install's answer together.
  const std::string copy = starts[0]["run_scratch_directory"].get<std::string>() + "/plugins/" +
                           plugin["content_digest"].get<std::string>();
  EXPECT_EQ(launch["command"], copy + "/bin/notes");
  // Two plain strings in braces make an array, since only a list of pairs becomes an object.
  EXPECT_EQ(launch["args"], json({"--root", copy}));
  EXPECT_EQ(launch["env"]["PLUGIN_ROOT"], copy);
  EXPECT_EQ(launch["env"]["NOTES_MODE"], "fast");

  // The view held the skill's files, read-only, while the Run ran.
  const auto views = jsonl(daemon.worker.dir() / "skill_views.jsonl");
  ASSERT_EQ(views.size(), 1u);
  // The modes are octal: 500 lets the owner read and enter a directory, 400 lets the owner read a
  // file, and nothing is writable. "hello" is not among the claim's skills, yet the view must hold
  // it beside "alpha". An extra entry would fail the comparison.
  EXPECT_EQ(views[0], json({{".", "500"},
                            {"alpha", "500"},
                            {"alpha/SKILL.md", "400"},
                            {"alpha/notes", "500"},
                            {"alpha/notes/more.md", "400"},
                            {"hello", "500"},
                            {"hello/SKILL.md", "400"}}));
  // An MCP client launched the connector from exactly that entry and listed its tool; the
  // connector received the configured value.
  const auto lists = jsonl(daemon.worker.dir() / "mcp_lists.jsonl");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0], json({{"tools", {"read_file"}}}));
  EXPECT_EQ(json::parse(read_file(env_file)).value("API_TOKEN", ""), kSecret);

  EXPECT_EQ(result.err.find(kSecret), std::string::npos);
  const auto scratch = daemon.scratch_parent();
  // The scratch parent may never have been created, and is_empty throws on a missing path, so
  // existence is tested first.
  EXPECT_TRUE(!stdfs::exists(scratch) || stdfs::is_empty(scratch));
}

// A "claude" Run on the pinned Claude Code CLI with a frozen skill, plugin and connector: the
// skill is under the Run's .claude/skills, the plugin's copy given by --plugin-dir, the connector
// in its --mcp-config, and the scripted model is offered all of them.
TEST(CapabilityRuns, ARealClaudeRunSeesTheProjectedSkillAndConnector) {
  const stdfs::path claude_bin = test::peer_path("claude-code/node_modules/.bin");
  VELMOR_NEED_PEER(stdfs::exists(claude_bin / "claude"), "Claude Code");
  VELMOR_NEED_PEER(stdfs::exists(kSdk + "/package.json"), "the MCP SDK");
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto env_file = daemon.temp / "connector-env.json";
  const std::map<std::string, std::string> token = {{"CAP_IT_TOKEN", kSecret}};
  json skill, connector, plugin;
  {
    Management api(daemon, platform, token);
    skill = api.install("skills", {{"source", {{"kind", "local_directory"},
                                               {"location", write_skill(daemon.temp / "src", "alpha")}}}});
    connector = api.install("mcp-connectors",
                            stdio_connector("files", json::array({tool("read_file")}), env_file));
    const stdfs::path kit = daemon.temp / "kit";
    // The manifest points to ./skills, so the "tidy" skill written below belongs to the plugin. It
    // is never named in the claim, and seeing it offered proves that the plugin itself arrived.
    stdfs::create_directories(kit / ".claude-plugin");
    write_file(kit / ".claude-plugin" / "plugin.json",
               R"({"name":"kit","version":"1.0.0","description":"A kit","author":"Kit Team","skills":"./skills"})");
    write_skill(kit / "skills", "tidy");
    plugin = api.install("plugins", {{"source", {{"kind", "local_directory"}, {"location", kit}}}});
  }
  std::string server = "velmor_" + connector.value("id", "");
  std::erase(server, '-');

  const auto log = daemon.temp / "model-requests.jsonl";
  const auto scenario = daemon.temp / "model-scenario.json";
  write_file(scenario, json::array({{{"answer", "Done."}}}).dump());
  ListeningServer model({"/usr/bin/python3", VELMOR_SOURCE_DIR "/tests/support/fake_messages_api.py",
                         "--scenario", scenario, "--log", log},
                        base_env(), daemon.temp / "model-server.err");
  // HOME is set to this fresh directory below, which keeps the settings of whoever runs the tests
  // out of the Claude Code run.
  const stdfs::path home = daemon.temp / "home";
  stdfs::create_directories(home / ".claude");
  daemon.bind_workspace(kBinding);

  const auto run = run_id(260);
  auto claim = pi_claim(run, kBinding);
  // pi_claim supplies the common fields; the engine is switched here and the resolved model is
  // taken out of the claim.
  claim["engine_protocol"] = "claude";
  claim.erase("resolved_model_id");
  claim.erase("resolved_model");
  claim["capabilities"] = frozen({{{"identity", skill["identity"]}, {"provenance", "managed"}}},
                                 {{{"connector_identity", connector["identity"]},
                                   {"provenance", "managed"}}},
                                 {{{"identity", plugin["identity"]}}});
  auto env = token;
  // map::merge keeps an existing key and does not overwrite it. No key here clashes with
  // CAP_IT_TOKEN; a value meant to replace one already in `env` would need an assignment.
  env.merge(std::map<std::string, std::string>{{"PATH", claude_bin.string() + ":/usr/bin:/bin"},
                                               {"HOME", home.string()},
                                               {"ANTHROPIC_BASE_URL", model.url()},
                                               {"ANTHROPIC_API_KEY", "dummy-key"},
                                               {"DISABLE_AUTOUPDATER", "1"},
                                               {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}});
  // Counted before the second daemon starts, so that reports from the installing daemon are not
  // taken for its own.
  const auto reported = platform.requests("PUT /runtime/v1/catalog").size();
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"}, env);
  // Claude Code is in the catalogue once discovery has registered it.
  ASSERT_TRUE(eventually([&] {
    const auto reports = platform.requests("PUT /runtime/v1/catalog");
    for (auto i = reported; i < reports.size(); ++i) {
      if (reports[i].dump().find("\"engine_protocol\":\"claude\"") != std::string::npos) return true;
    }
    return false;
  }));
  // Queued only after the catalogue lists the engine, so the claim cannot arrive before discovery
  // is done. The Pi test needs no such wait and queues its claim before the daemon starts.
  platform.queue_claims(json::array({{{"run", claim}}}));
  const bool ended = eventually([&] { return !candidates(platform, run).empty(); });
  const auto& result = running.stop();
  ASSERT_TRUE(ended) << result.err;
  EXPECT_EQ(candidates(platform, run), std::vector<json>{json({{"kind", "text"}, {"body", "Done."}})})
      << result.err;

  // The model was offered the connector's tool, and the connector got its configured value.
  bool offered = false;
  bool skill_listed = false;
  bool plugin_skill_listed = false;
  std::istringstream requests(read_file(log));
  for (std::string line; std::getline(requests, line);) {
    // Claude Code names an MCP tool mcp__<server>__<tool>, so this one string ties the tool to the
    // connector's projected name. The three findings may come from different requests.
    if (line.find("mcp__" + server + "__read_file") != std::string::npos) offered = true;
    if (line.find("The alpha skill") != std::string::npos) skill_listed = true;
    if (line.find("The tidy skill") != std::string::npos) plugin_skill_listed = true;
  }
  EXPECT_TRUE(plugin_skill_listed) << "the plugin reached Claude Code through --plugin-dir";
  EXPECT_TRUE(offered) << read_file(log).substr(0, 4000);
  EXPECT_TRUE(skill_listed);
  EXPECT_EQ(json::parse(read_file(env_file)).value("API_TOKEN", ""), kSecret);
  EXPECT_EQ(result.err.find(kSecret), std::string::npos);
  const auto scratch = daemon.scratch_parent();
  EXPECT_TRUE(!stdfs::exists(scratch) || stdfs::is_empty(scratch));
}

// A "codex" Run on the pinned Codex agent with a frozen skill and connector: the skill is
// published into the working directory and the connector reaches Codex in the thread's config,
// so the scripted model is offered its tool.
TEST(CapabilityRuns, ARealCodexRunGetsItsSkillInTheWorkspaceAndItsConnector) {
  const stdfs::path codex_bin = test::peer_path("codex/node_modules/.bin");
  VELMOR_NEED_PEER(stdfs::exists(codex_bin / "codex"), "Codex");
  VELMOR_NEED_PEER(stdfs::exists(kSdk + "/package.json"), "the MCP SDK");
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto env_file = daemon.temp / "connector-env.json";
  const std::map<std::string, std::string> token = {{"CAP_IT_TOKEN", kSecret}};
  json skill, connector;
  {
    Management api(daemon, platform, token);
    skill = api.install("skills", {{"source", {{"kind", "local_directory"},
                                               {"location", write_skill(daemon.temp / "src", "alpha")}}}});
    connector = api.install("mcp-connectors",
                            stdio_connector("files", json::array({tool("read_file")}), env_file));
  }
  std::string server = "velmor_" + connector.value("id", "");
  std::erase(server, '-');

  const auto state = stdfs::path(daemon.temp.path()) / "state";
  ScriptedModelServer model(daemon.temp.path(), ScriptedModelServer::answering(kDone));
  // The installing daemon above ran without this state directory. Only the second daemon, which
  // executes the Run, gets it together with Codex on its PATH.
  private_codex_home(state, model);
  const auto work = daemon.bind_workspace(kBinding);

  const auto run = run_id(270);
  auto claim = pi_claim(run, kBinding);
  claim["engine_protocol"] = "codex";
  claim["capabilities"] = frozen({{{"identity", skill["identity"]}, {"provenance", "managed"}}},
                                 {{{"connector_identity", connector["identity"]},
                                   {"provenance", "managed"}}});
  auto env = token;
  env.merge(std::map<std::string, std::string>{
      {"PATH", codex_bin.string() + ":" + base_env().at("PATH")},
      {"VELMOR_RUNTIME_STATE_DIR", state.string()},
      {"SCRIPTED_KEY", "unused"}});
  const auto reported = platform.requests("PUT /runtime/v1/catalog").size();
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"}, env);
  ASSERT_TRUE(eventually([&] { return codex_reported(platform, reported); }));
  platform.queue_claims(json::array({{{"run", claim}}}));
  const bool ended = eventually([&] { return !candidates(platform, run).empty(); });
  const auto& result = running.stop();
  ASSERT_TRUE(ended) << result.err;
  EXPECT_EQ(candidates(platform, run), std::vector<json>{json({{"kind", "text"}, {"body", "Done."}})})
      << result.err;

  // Checked after the daemon has stopped, so the published skill outlives the Run in the
  // workspace, unlike files in the scratch directory.
  EXPECT_TRUE(stdfs::exists(work / ".agents" / "skills" / "alpha" / "SKILL.md"));
  const auto requests = read_file(daemon.temp / "model-requests.jsonl");
  // Server and tool are looked for separately, not as one joined name as in the Claude test. The
  // excerpt keeps a failure message to 4000 characters.
  EXPECT_NE(requests.find(server), std::string::npos) << requests.substr(0, 4000);
  EXPECT_NE(requests.find("read_file"), std::string::npos);
  EXPECT_EQ(json::parse(read_file(env_file)).value("API_TOKEN", ""), kSecret);
  EXPECT_EQ(result.err.find(kSecret), std::string::npos);
}

// A "codex" Run on the pinned Codex agent with a frozen Codex plugin: installing the plugin
// through the management API projected it into the private Codex home with Codex's own plugin
// commands, and the Run's thread enables it, so the scripted model is offered its skill.
TEST(CapabilityRuns, ARealCodexRunIsOfferedItsProjectedPluginsSkill) {
  const stdfs::path codex_bin = test::peer_path("codex/node_modules/.bin");
  VELMOR_NEED_PEER(stdfs::exists(codex_bin / "codex"), "Codex");
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto state = stdfs::path(daemon.temp.path()) / "state";
  ScriptedModelServer model(daemon.temp.path(), ScriptedModelServer::answering(kDone));
  const auto home = private_codex_home(state, model);
  // Both daemons get this environment. The first needs Codex and the private home because the
  // projection happens during the install; the second needs them for the Run.
  const std::map<std::string, std::string> env = {
      {"PATH", codex_bin.string() + ":" + base_env().at("PATH")},
      {"VELMOR_RUNTIME_STATE_DIR", state.string()},
      {"SCRIPTED_KEY", "unused"}};

  json plugin;
  {
    Management api(daemon, platform, env);
    const stdfs::path kit = daemon.temp / "kit";
    stdfs::create_directories(kit / ".codex-plugin");
    write_file(kit / ".codex-plugin" / "plugin.json",
               R"({"name":"kit","version":"1.0.0","description":"A kit","author":"Kit Team","skills":"./skills"})");
    write_skill(kit / "skills", "tidy");
    plugin = api.install("plugins", {{"source", {{"kind", "local_directory"}, {"location", kit}}}});
  }
  ASSERT_TRUE(plugin.contains("identity")) << plugin;
  // Codex registered the projection and installed the plugin switched on; switching it off
  // here shows that the Run's own thread configuration is what enables it.
  auto config = read_file(home / "config.toml");
  // Only the start of the table's name is matched; what follows "velmor-" is left open.
  const auto table = config.find("[plugins.\"kit@velmor-");
  ASSERT_NE(table, std::string::npos) << config;
  // Searching from the table's position finds the switch after this plugin's header and passes
  // over any earlier one in the file.
  const auto enabled = config.find("enabled = true", table);
  ASSERT_NE(enabled, std::string::npos) << config;
  // 14 is the length of "enabled = true"; the replacement is one character longer and the rest of
  // the file moves along.
  config.replace(enabled, 14, "enabled = false");
  // Written between the two daemons, when neither is running, so the second one starts with the
  // plugin switched off.
  write_file(home / "config.toml", config);

  daemon.bind_workspace(kBinding);
  const auto run = run_id(280);
  auto claim = pi_claim(run, kBinding);
  claim["engine_protocol"] = "codex";
  claim["capabilities"] = frozen(json::array(), json::array(), {{{"identity", plugin["identity"]}}});
  const auto reported = platform.requests("PUT /runtime/v1/catalog").size();
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1"}, env);
  ASSERT_TRUE(eventually([&] { return codex_reported(platform, reported); }));
  platform.queue_claims(json::array({{{"run", claim}}}));
  const bool ended = eventually([&] { return !candidates(platform, run).empty(); });
  const auto& result = running.stop();
  ASSERT_TRUE(ended) << result.err;
  EXPECT_EQ(candidates(platform, run), std::vector<json>{json({{"kind", "text"}, {"body", "Done."}})})
      << result.err;

  // Codex lists a plugin's skills under the plugin's name.
  const auto requests = read_file(daemon.temp / "model-requests.jsonl");
  // The text is plugin name, skill name and the description from write_skill, so it cannot match a
  // skill that came from elsewhere under its bare name.
  EXPECT_NE(requests.find("kit:tidy: The tidy skill"), std::string::npos) << requests.substr(0, 4000);
}

// A log line may have text before its JSON, so parsing starts at the first brace. Lines without a
// brace, or whose rest is not valid JSON, are skipped: the parser returns a discarded value, for
// which is_object() is false.
std::vector<json> events(const std::string& err, const std::string& event) {
  std::vector<json> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const auto brace = line.find('{');
    if (brace == std::string::npos) continue;
    auto fields = json::parse(line.substr(brace), nullptr, false);
    if (fields.is_object() && fields.value("event", "") == event) out.push_back(fields);
  }
  return out;
}

// A "codex" Run claimed right after the running daemon's API installed the plugin it uses: the
// install projected the plugin before it answered, so the Run enables it. An install that finds
// no Codex this time (its version probe fails, as one cut short under load does) still installs
// the plugin but says why, and a Run given that plugin fails for want of its projection.
TEST(CapabilityRuns, ACodexRunClaimedRightAfterItsPluginsInstallFindsItProjected) {
  const stdfs::path codex = test::peer_path("codex/node_modules/.bin/codex");
  VELMOR_NEED_PEER(stdfs::exists(codex), "Codex");
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto state = stdfs::path(daemon.temp.path()) / "state";
  ScriptedModelServer model(daemon.temp.path(), ScriptedModelServer::answering(kDone));
  private_codex_home(state, model);
  // The pinned Codex behind a stand-in whose version probe fails once `probe_fails` exists.
  const stdfs::path bin = daemon.temp / "codex-bin";
  const std::string probe_fails = daemon.temp / "probe-fails";
  stdfs::create_directories(bin);
  // Only --version can fail, and only while the marker file exists. Every other call goes to the
  // real Codex through exec, which replaces the shell, with "$@" keeping the arguments intact.
  // Status 3 reappears in the error text expected below.
  write_file(bin / "codex", "#!/bin/sh\nif [ \"$1\" = --version ] && [ -e '" + probe_fails +
                                "' ]; then exit 3; fi\nexec '" + codex.string() + "' \"$@\"\n");
  stdfs::permissions(bin / "codex", stdfs::perms::owner_all);
  daemon.bind_workspace(kBinding);
  // A single daemon serves both roles here, installing plugins and executing Runs, and it stays up
  // across both Runs. That is what lets a claim follow directly on an install.
  Management api(daemon, platform,
                 {{"PATH", bin.string() + ":" + base_env().at("PATH")},
                  {"VELMOR_RUNTIME_STATE_DIR", state.string()},
                  {"SCRIPTED_KEY", "unused"}});
  // No earlier daemon has reported to this platform, so counting from the first report is right.
  ASSERT_TRUE(eventually([&] { return codex_reported(platform); }));
  // Installs the plugin `name`, then at once hands the daemon a Run that uses it; returns the
  // Run's terminal candidates.
  const auto install_and_claim = [&](const std::string& name, const std::string& run) {
    const stdfs::path kit = daemon.temp / name;
    stdfs::create_directories(kit / ".codex-plugin");
    write_file(
        kit / ".codex-plugin" / "plugin.json",
        R"({"name":")" + name +
            R"(","version":"1.0.0","description":"A kit","author":"Kit Team","skills":"./skills"})");
    write_skill(kit / "skills", "tidy");
    const auto plugin =
        api.install("plugins", {{"source", {{"kind", "local_directory"}, {"location", kit}}}});
    auto claim = pi_claim(run, kBinding);
    claim["engine_protocol"] = "codex";
    claim["capabilities"] =
        frozen(json::array(), json::array(), {{{"identity", plugin["identity"]}}});
    // Nothing waits between the install's answer and this claim. A projection that finished only
    // after the answer could therefore make the Run fail.
    platform.queue_claims(json::array({{{"run", claim}}}));
    // ASSERT_TRUE cannot be used here, as it returns without a value and this lambda returns the
    // candidates. On a timeout the comparison in the caller fails as well.
    EXPECT_TRUE(eventually([&] { return !candidates(platform, run).empty(); }));
    return candidates(platform, run);
  };
  const auto projected = run_id(281);
  EXPECT_EQ(install_and_claim("kit", projected),
            std::vector<json>{json({{"kind", "text"}, {"body", "Done."}})});
  // Created only after the first Run has ended, so the first install probes Codex normally and
  // just the second one meets the failure.
  write_file(probe_fails, "");
  const auto unprojected = run_id(282);
  EXPECT_EQ(
      install_and_claim("other", unprojected),
      std::vector<json>{json({{"kind", "failed"}, {"reason", "runtime_capability_unavailable"}})});

  // Stopping here gives the complete log while `api` is still in scope; its destructor does the
  // remaining clean-up.
  const auto log = api.stop();
  const auto skipped = events(log, "native_plugin_projection_skipped");
  // Exactly one: the install of "kit" must not have skipped its projection.
  ASSERT_EQ(skipped.size(), 1u) << log;
  // The expected path is resolved with canonical(), so it holds even when the temporary directory
  // is reached through a symbolic link.
  EXPECT_EQ(skipped[0]["error"],
            stdfs::canonical(bin / "codex").string() + " --version exited with status 3");
  const auto failures = events(log, "run_failed");
  ASSERT_EQ(failures.size(), 1u) << log;
  EXPECT_EQ(failures[0]["run_id"], unprojected);
  const std::string summary = failures[0].value("diagnostic_summary", "");
  // Only the two ends of the message are fixed. Whatever names the plugin between them is not
  // compared.
  EXPECT_TRUE(summary.starts_with("codex.configuration_unavailable: plugin ") &&
              summary.ends_with(": no installation receipt"))
      << summary;
}

// The entry for a skill. Connectors use a different key for the same value, hence the separate
// helper below.
json managed(const json& identity) { return {{"identity", identity}, {"provenance", "managed"}}; }
json managed_connector(const json& identity) {
  return {{"connector_identity", identity}, {"provenance", "managed"}};
}

// Every capability is installed successfully first and then made unusable, or clashes with
// another, so each Run fails at claim time and not at install. Each case runs the daemon once and
// expects the same failure reason, no engine start and no leftovers.
TEST(CapabilityRuns, UnusableFrozenCapabilitiesFailTheRunBeforeItsEngine) {
  VELMOR_NEED_PEER(stdfs::exists(kSdk + "/package.json"), "the MCP SDK");
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const stdfs::path sources = daemon.temp / "sources";
  const auto env_file = daemon.temp / "connector-env.json";

  json disabled, twin_one, twin_two, blocked_plugin, unverified, gone;
  {
    // CAP_GONE exists only for this daemon. The Runs below start without it, which is what breaks
    // the "gone" connector.
    Management api(daemon, platform, {{"CAP_IT_TOKEN", kSecret}, {"CAP_GONE", "there"}});
    const auto skill_at = [&](const stdfs::path& directory) {
      return api.install("skills", {{"source", {{"kind", "local_directory"},
                                                {"location", directory}}}});
    };
    disabled = skill_at(write_skill(sources / "off", "switched-off"));
    api.call("PUT", "/capability-manager/capabilities/" + disabled.value("id", "") + "/enabled",
             {{"enabled", false}});
    // Two source directories, one skill name: both installs stand on their own, and the clash
    // arises only when a single Run freezes both.
    twin_one = skill_at(write_skill(sources / "one", "twin"));
    twin_two = skill_at(write_skill(sources / "two", "twin"));
    blocked_plugin = api.install(
        "plugins", {{"source", {{"kind", "local_directory"},
                                {"location", VELMOR_SOURCE_DIR "/tests/plugins/fixtures/agent"}}}});
    api.call("PUT",
             "/capability-manager/capabilities/" + blocked_plugin.value("id", "") + "/security-blocked",
             {{"blocked", true}});
    unverified = api.install("mcp-connectors",
                             stdio_connector("unverified", json::array({tool("a")}), env_file));
    // A configuration naming a variable this host does not have is kept, not verified.
    api.call("PUT",
             "/capability-manager/mcp-connectors/" + unverified.value("id", "") + "/configuration",
             {{"environment", {{{"connector_name", "API_TOKEN"}, {"host_name", "CAP_NEVER_SET"}}}}},
             422);
    auto declaration = stdio_connector("gone", json::array({tool("b")}), env_file);
    // The declaration has one environment reference, so index 0 is the API_TOKEN entry. Pointing
    // it at CAP_GONE lets the install succeed while the variable is still set.
    declaration["environment"][0]["host_name"] = "CAP_GONE";
    gone = api.install("mcp-connectors", declaration);
  }

  struct Case {
    std::string name;
    json capabilities;
  };
  const std::vector<Case> cases = {
      {"a disabled skill", frozen({managed(disabled["identity"])}, json::array())},
      {"a blocked plugin", frozen(json::array(), json::array(), {{{"identity", blocked_plugin["identity"]}}})},
      {"an unverified connector configuration",
       frozen(json::array(), {managed_connector(unverified["identity"])})},
      {"a host variable unset since configuration",
       frozen(json::array(), {managed_connector(gone["identity"])})},
      {"two skills with one name",
       frozen({managed(twin_one["identity"]), managed(twin_two["identity"])}, json::array())},
  };
  const auto work = daemon.bind_workspace(kBinding);
  // Incremented before use, so the five cases get Runs 301 to 305. Separate ids keep candidates()
  // from returning an earlier case's result.
  int n = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_id(++n);
    auto claim = pi_claim(run, kBinding);
    claim["capabilities"] = c.capabilities;
    platform.queue_claims(json::array({{{"run", claim}}}));
    auto env = daemon.env(platform);
    // Supplied in every case, so that a missing token cannot be the cause of a failure. CAP_GONE
    // is left out for the sake of the fourth case.
    env["CAP_IT_TOKEN"] = kSecret;
    // With --once the process ends by itself and its log is complete when run_process returns. A
    // failed Run is still a normal outcome for the daemon, so the exit code must be 0.
    const auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = env});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(candidates(platform, run),
              std::vector<json>{json({{"kind", "failed"}, {"reason", "runtime_capability_unavailable"}})})
        << result.err;
    const auto failures = events(result.err, "run_failed");
    // A fatal assertion leaves the whole test, not just this case, so the cases after it would not
    // run.
    ASSERT_EQ(failures.size(), 1u) << result.err;
    EXPECT_EQ(failures[0]["reason"], "runtime_capability_unavailable");
    EXPECT_EQ(failures[0]["run_id"], run);
    EXPECT_TRUE(start_runs(daemon.worker).empty()) << "the engine never started the Run";
    const auto scratch = daemon.scratch_parent();
    EXPECT_TRUE(!stdfs::exists(scratch) || stdfs::is_empty(scratch));
  }
  // Nothing of the failed Runs reached the workspace either.
  EXPECT_FALSE(stdfs::exists(work / ".agents"));
}

}  // namespace
}  // namespace velmor::test
