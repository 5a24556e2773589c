// A Run's agent (the MCP SDK's own client) searching the host's marketplaces, inspecting a skill
// and installing it through the built daemon's platform MCP server, its management API and the
// fake platform server's authorisation.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/daemon.hpp"
#include "marketplaces/marketplace_fixture.hpp"
#include "support/claimed_runs.hpp"
#include "support/eventually.hpp"
#include "support/peers.hpp"
#include "support/raw_http.hpp"
#include "support/sdk_agent.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
namespace fixture = marketplaces::test_fixture;

// qor_claim puts this binding into a claim and the test binds a workspace to the same value, so
// the two have to stay equal.
const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4c01";
// The front matter name is what the test later expects of the grant and of the installed skill, so
// renaming it here means changing "helper" there too.
const std::string kSkill = "---\nname: helper\ndescription: A helper skill\n---\n# Use it\n";

struct Management {
  int port = 0;
  // Sends one request on a connection of its own. A null body becomes empty text with
  // Content-Length 0, which is how the refresh and GET calls go out. The bearer has to equal the
  // --capability-mgmt-token value given to the daemon. A status other than 200 is recorded as a
  // failure, but the caller still gets the parsed body.
  json ask(const std::string& method, const std::string& path, const json& body = nullptr) {
    const std::string text = body.is_null() ? "" : body.dump();
    RawConnection connection(port);
    connection.send_text(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         "Authorization: Bearer mgmt-token\r\nContent-Type: application/json\r\n" +
                         "Content-Length: " + std::to_string(text.size()) +
                         "\r\nConnection: close\r\n\r\n" + text);
    const auto response = connection.read_response();
    EXPECT_EQ(response.status, 200) << method << " " << path << ": " << response.body;
    // With exceptions off, a body that is not JSON gives a discarded value here, and it is the
    // caller's lookup by key that throws.
    return json::parse(response.body, nullptr, false);
  }
};

// The platform MCP server of one Run as its agent finds it in the Run's start message.
struct RunEndpoint {
  // The token is kept without its "Bearer " prefix, the form handed to drive_with_sdk.
  std::string url, token;
  stdfs::path scratch;
  json start;
};

// Polls what the worker has received until the start_run message of this Run turns up, since the
// Run starts some time after its claim is queued. Lines that are not objects are passed over,
// because value() would throw on them.
RunEndpoint endpoint_of(const Daemon& daemon, const std::string& run) {
  RunEndpoint endpoint;
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : daemon.worker.received()) {
      if (line.is_object() && line.value("message_type", "") == "start_run" && line.value("run_id", "") == run) {
        endpoint.start = line;
        return true;
      }
    }
    return false;
  }));
  // If the wait above timed out, start is still null: indexing creates null members on the way
  // down, and value() on the null entry then throws, which ends the test here.
  const auto& entry = endpoint.start["mcp_servers"]["velmor_platform"];
  endpoint.url = entry.value("url", "");
  // Cuts the seven characters of "Bearer " off the header value. Without an Authorization header
  // the value is empty and substr throws std::out_of_range, so a missing token cannot pass as an
  // empty one.
  endpoint.token = entry["headers"].value("Authorization", "").substr(std::string("Bearer ").size());
  endpoint.scratch = endpoint.start.value("run_scratch_directory", "");
  return endpoint;
}

// Builds on pi_claim and adds a brief context with no agents in it. A null grant leaves
// capability_install out of the claim altogether, and such a Run is not offered the install tool.
json qor_claim(const std::string& run, const json& grant = nullptr) {
  auto claim = pi_claim(run, kBinding);
  claim["brief_context"] = {{"kind", "qor_message"},
                            {"existing_agents", {{"entries", json::array()}}},
                            {"eligible_agents", {{"entries", json::array()}}}};
  if (!grant.is_null()) claim["capability_install"] = grant;
  return claim;
}

// Keeps the order of the listing, which the test relies on when it compares whole lists and looks
// at index 3.
std::vector<std::string> names_of(const json& listed) {
  std::vector<std::string> names;
  for (const auto& tool : listed) names.push_back(tool["name"]);
  return names;
}

// The complete answer of a refused tool call. Comparing against the whole object also shows that
// the refusal carries nothing besides the code.
json error_of(const std::string& code) { return {{"error", {{"code", code}}}}; }

// Three Runs go through one daemon in turn: one searches and inspects, one is cancelled in the
// middle of an install, one installs. The inspection made by the first supplies the grant for the
// other two, so their order matters. In the events of drive_with_sdk, index 0 comes before the
// answers, so the answer to step n is at events[n].
TEST(CapabilityTools, AnAgentSearchesInspectsAndInstallsUnderThePlatformsGrant) {
  VELMOR_NEED_PEER(mcp_sdk_installed(), "the MCP SDK");
  FakePlatform platform;
  serve_start_up(platform);
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  json scenario = Daemon::default_scenario();
  // Every Run's agent goes on only once the test is done with its tools.
  scenario["on_start_run"] = json::array({{{"wait_for_file", "{{run_scratch_directory}}/go"}},
                                          {{"send", {{"message_type", "completed"}, {"body", "done"}}}}});
  Daemon daemon(scenario);
  daemon.bind_workspace(kBinding);

  // Two marketplaces: one of 17 plugins, and one that will be disabled.
  const stdfs::path team = daemon.temp / "team";
  const stdfs::path off = daemon.temp / "off";
  json entries = json::array();
  // Seventeen is one more than the sixteen entries a search answer holds, which makes the page
  // truncated. The names p0 to p16 also give the query "p1" eight matches.
  for (int i = 0; i < 17; ++i) {
    const std::string name = "p" + std::to_string(i);
    fixture::put_plugin(team / name, name);
    entries.push_back({{"name", name}, {"source", "./" + name}});
  }
  fixture::put_claude_manifest(team, entries);
  fixture::put_plugin(off / "hidden", "hidden");
  fixture::put_claude_manifest(off, json::array({{{"name", "hidden"}, {"source", "./hidden"}}}));
  const stdfs::path skill = daemon.temp / "helper";
  fixture::put(skill / "SKILL.md", kSkill);

  const auto ready = daemon.temp / "ready";
  // With a single Run slot, a Run must end before the next claim can start. Port 0 lets the system
  // pick a free port, so the real management address has to be read from the ready file.
  RunningDaemon running(daemon, platform,
                        {"--max-concurrent-runs", "1", "--ready-file", ready, "--capability-mgmt-bind",
                         "127.0.0.1:0", "--capability-mgmt-token", "mgmt-token"});
  ASSERT_TRUE(eventually([&] { return stdfs::exists(ready); }));
  const std::string address = json::parse(read_file(ready))["management_address"];
  Management management{std::stoi(address.substr(address.rfind(':') + 1))};
  const std::string base = "/capability-manager/marketplaces";
  const json team_source = management.ask("POST", base, {{"name", "Team"}, {"kind", "local_directory"}, {"location", team}});
  const std::string team_id = team_source["id"];
  const std::string off_id = management.ask("POST", base, {{"name", "Off"}, {"kind", "local_directory"}, {"location", off}})["id"];
  EXPECT_EQ(management.ask("POST", base + "/" + team_id + "/refresh")["plugin_count"], 17);
  EXPECT_EQ(management.ask("POST", base + "/" + off_id + "/refresh")["plugin_count"], 1);
  // Disabled only after its refresh has counted one plugin, so its absence from the search comes
  // from being disabled and not from an empty index.
  management.ask("POST", base + "/" + off_id + "/enabled", {{"enabled", false}});

  // Gathers what the agent saw in the three Runs for the check at the end that the management
  // bearer is not in it.
  std::vector<json> every_event;
  // Creates the file the scripted worker waits for, then waits for the terminal report. Skipping
  // this would leave the Run holding the only slot.
  const auto finish = [&](const std::string& run, const RunEndpoint& endpoint) {
    write_file(endpoint.scratch / "go", "");
    EXPECT_TRUE(eventually([&] { return !platform.requests("POST /runtime/v1/runs/" + run + "/terminal").empty(); }));
  };

  // A Run without a grant: search and inspect.
  const auto searching = run_id(1);
  platform.queue_claims(json::array({{{"run", qor_claim(searching)}}}));
  auto endpoint = endpoint_of(daemon, searching);
  const json marketplace_source = {{"kind", "marketplace"}, {"location", team_id}, {"plugin_name", "p3"}};
  // Six steps, so seven events. The second query has spaces and a capital letter around "p1", and
  // the third is 257 characters long and expected to be refused.
  auto events = drive_with_sdk(endpoint.url, endpoint.token, json::array({
      {{"list", true}},
      {{"call", "search_marketplace"}, {"arguments", json::object()}},
      {{"call", "search_marketplace"}, {"arguments", {{"query", " P1 "}}}},
      {{"call", "search_marketplace"}, {"arguments", {{"query", std::string(257, 'p')}}}},
      {{"call", "inspect_capability_source"},
       {"arguments", {{"kind", "skill"}, {"source", {{"kind", "local_directory"}, {"location", skill}}}}}},
      {{"call", "inspect_capability_source"}, {"arguments", {{"kind", "plugin"}, {"source", marketplace_source}}}},
  }));
  finish(searching, endpoint);
  ASSERT_EQ(events.size(), 7u) << json(events);
  // No install_capability in the list, because this claim carried no grant.
  EXPECT_EQ(names_of(events[1]["list"]),
            (std::vector<std::string>{"search_capabilities", "search_marketplace", "inspect_capability_source",
                                      "velmor_list_conversations", "velmor_search_messages", "velmor_read_messages",
                                      "velmor_list_conversation_members", "velmor_send_message"}));
  const auto [page, page_error] = tool_answer(events[2]);
  EXPECT_FALSE(page_error);
  // Two marketplaces were added, but the disabled one is not counted.
  EXPECT_EQ(page["registered_sources"], 1);
  EXPECT_EQ(page["total_matches"], 17);
  EXPECT_EQ(page["truncated"], true);
  ASSERT_EQ(page["entries"].size(), 16u);
  for (const auto& entry : page["entries"]) {
    EXPECT_EQ(entry["marketplace_source_id"], team_id);
    EXPECT_EQ(entry["marketplace_name"], team_source["name"]);
    // The identity joins marketplace and plugin name, for example "Team/p3" for a marketplace
    // named Team.
    EXPECT_EQ(entry["identity"], team_source["name"].get<std::string>() + "/" + entry["name"].get<std::string>());
    EXPECT_EQ(entry["installed"], false);
  }
  const auto [ones, ones_error] = tool_answer(events[3]);
  EXPECT_EQ(ones["total_matches"], 8);  // p1, p10 .. p16
  EXPECT_EQ(ones["truncated"], false);
  EXPECT_EQ(tool_answer(events[4]), std::make_pair(error_of("invalid_marketplace_query"), true));
  const auto [inspection, inspection_error] = tool_answer(events[5]);
  ASSERT_FALSE(inspection_error) << inspection;
  const std::string inspection_id = inspection["inspection_id"];
  EXPECT_EQ(inspection["kind"], "skill");
  // The agent gave a directory path, but the answer names the source by the inspection's id. The
  // grant below is built from this form, so it refers to what was inspected and not to a path.
  EXPECT_EQ(inspection["source"], json({{"kind", "local_inspection"}, {"location", inspection_id}}));
  // An indexed plugin is inspected through its marketplace, where the plugin library can stage it.
  const auto [indexed, indexed_error] = tool_answer(events[6]);
  // Either outcome is accepted, depending on whether the plugin library is available. If it is
  // not, the error must say exactly that.
  if (indexed_error) {
    EXPECT_EQ(indexed["error"]["code"], "plugin_library_unavailable") << indexed;
  } else {
    EXPECT_EQ(indexed["kind"], "plugin");
    EXPECT_EQ(indexed["source"], marketplace_source);
  }
  every_event.insert(every_event.end(), events.begin(), events.end());

  // What the Member authorised for a later Run: the inspection, as the agent proposed it.
  const json grant = {{"kind", "skill"},
                      {"source", inspection["source"]},
                      {"inspection_id", inspection_id},
                      {"content_digest", inspection["content_digest"]},
                      {"name", "helper"}};
  // Asks the management API anew at each call, so the counts before and after an install can be
  // compared.
  const auto skills_installed = [&] { return management.ask("GET", "/capability-manager")["skills"].size(); };
  ASSERT_EQ(skills_installed(), 0u);

  // A Run cancelled while the platform server is asked for the authorisation installs nothing.
  const auto cancelled = run_id(2);
  const std::string cancelled_authorize = "POST /runtime/v1/runs/" + cancelled + "/capability-install/authorize";
  // The authorisation request gets no reply, which holds the install call open while the Run is
  // cancelled.
  platform.set_route(cancelled_authorize, {{"stall", true}});
  platform.queue_claims(json::array({{{"run", qor_claim(cancelled, grant)}}}));
  endpoint = endpoint_of(daemon, cancelled);
  // The call blocks until the install is answered, so it runs on another thread while this one
  // cancels the Run. The endpoint is captured by value, giving that thread its own copy.
  auto calling = std::async(std::launch::async, [&, endpoint] {
    return drive_with_sdk(endpoint.url, endpoint.token,
                          json::array({{{"call", "install_capability"}, {"arguments", json::object()}}}));
  });
  // Cancelling before the request has arrived would test a Run that never asked, so the
  // cancellation waits for it.
  ASSERT_TRUE(eventually([&] { return !platform.requests(cancelled_authorize).empty(); }));
  platform.request_cancellation(cancelled);
  events = calling.get();
  ASSERT_EQ(events.size(), 2u) << json(events);
  // The closed Run answers with a JSON-RPC error and not with a tool result, hence the direct look
  // at the event instead of tool_answer.
  EXPECT_EQ(events[1]["error"]["code"], -32600) << events[1];
  EXPECT_NE(events[1]["error"]["message"].get<std::string>().find("Run closed; dispatched outcome may be unknown"),
            std::string::npos)
      << events[1];
  // No "go" file is written for this Run; the cancellation alone has to bring it to its terminal
  // report.
  EXPECT_TRUE(eventually([&] { return !platform.requests("POST /runtime/v1/runs/" + cancelled + "/terminal").empty(); }));
  EXPECT_EQ(platform.requests(cancelled_authorize).size(), 1u);
  EXPECT_EQ(skills_installed(), 0u);
  every_event.insert(every_event.end(), events.begin(), events.end());

  // A Run with the grant: a confirmation that differs is refused, the matching one installs once.
  const auto installing = run_id(3);
  const std::string authorize = "POST /runtime/v1/runs/" + installing + "/capability-install/authorize";
  json differing = grant;
  // Only the digest differs from the grant, so the refusal can be put down to that one field.
  differing["content_digest"] = std::string(64, '0');
  // Replies are served in order: the first install call meets the differing confirmation, the
  // second the matching one.
  platform.set_route(authorize, json::array({{{"status", 200}, {"body", differing}}, {{"status", 200}, {"body", grant}}}));
  platform.queue_claims(json::array({{{"run", qor_claim(installing, grant)}}}));
  endpoint = endpoint_of(daemon, installing);
  const json install = {{"call", "install_capability"}, {"arguments", json::object()}};
  events = drive_with_sdk(endpoint.url, endpoint.token,
                          json::array({{{"list", true}}, install, install, install, {{"list", true}}}));
  finish(installing, endpoint);
  ASSERT_EQ(events.size(), 6u) << json(events);
  EXPECT_EQ(names_of(events[1]["list"])[3], "install_capability");
  EXPECT_EQ(tool_answer(events[2]), std::make_pair(error_of("capability_install_not_allowed"), true));
  const auto [installed, install_error] = tool_answer(events[3]);
  ASSERT_FALSE(install_error) << installed;
  EXPECT_EQ(installed["name"], "helper");
  EXPECT_EQ(installed["binding"]["kind"], "skill");
  EXPECT_FALSE(installed["binding"]["identity"].get<std::string>().empty()) << installed;
  EXPECT_EQ(installed["binding"]["identity"], installed["installed"]["identity"]);
  // The refused first attempt left the grant usable, but the successful second one spent it. This
  // third call is turned down without asking the platform server, as the count of two authorise
  // requests below confirms.
  EXPECT_EQ(tool_answer(events[4]), std::make_pair(error_of("capability_install_not_authorized"), true));
  EXPECT_EQ(names_of(events[5]["list"]).size(), 8u);  // no grant left to offer
  EXPECT_EQ(platform.requests(authorize).size(), 2u);
  EXPECT_EQ(skills_installed(), 1u);
  every_event.insert(every_event.end(), events.begin(), events.end());

  // Stopping first gives the complete log for the bearer check below.
  const auto& result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The management bearer reaches neither the agent nor the log.
  EXPECT_EQ(json(every_event).dump().find("mgmt-token"), std::string::npos);
  for (const auto& line : daemon.worker.received()) EXPECT_EQ(line.dump().find("mgmt-token"), std::string::npos);
  EXPECT_EQ(result.err.find("mgmt-token"), std::string::npos);
}

}  // namespace
}  // namespace velmor::test
