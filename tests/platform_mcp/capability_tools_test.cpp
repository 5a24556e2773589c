// The capability tools through the call frame, with the fake platform server in the platform
// server's place and a second one in the management API's: what the agent gets back, what each
// side receives, and the install grant's lock.

#include "platform_mcp/capability_tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform_mcp/platform_catalog.hpp"
#include "platform_mcp/test_support.hpp"
#include "support/fake_platform.hpp"

namespace velmor::platform_mcp::test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using velmor::test::FakePlatform;
using Rpc = protocol::mcp::RpcError;

// These constants are built from one another, and strings at namespace scope are initialised from
// top to bottom. The run path therefore has to stay above the routes that contain it.
const std::string kRunPath = "/runtime/v1/runs/" + std::string(kRunId);
// Routes are written as the method, a space and the path. The same text scripts a fake server's
// answer and later looks up the requests it received.
const std::string kAuthorize = "POST " + kRunPath + "/capability-install/authorize";
const std::string kInventory = "GET /capability-manager";
const std::string kInspectionId = "3f1d2c4b-5a6e-4f70-8a9b-0c1d2e3f4a5b";
// Has the length of a SHA-256 digest in hexadecimal, 64 characters. Another letter repeated 64
// times serves as a digest that differs.
const std::string kDigest = std::string(64, 'd');

// The whole answer is compared with this object, so an extra field such as a reason makes the
// comparison fail.
json error_of(std::string_view code) { return {{"error", {{"code", code}}}}; }

ManagementAccess management_at(const std::string& url) {
  return {url.substr(std::string("http://").size()), "mgmt-secret"};
}

// A Run allowed the capability tools, with `grant` as its install grant.
PlatformTools tools_for(const std::string& server_url, std::optional<ManagementAccess> management,
                        std::optional<protocol::CapabilityInstallAuthorization> grant = std::nullopt,
                        bool qor_message = true) {
  // The first argument switches the task operations, which these tests leave off.
  auto run = run_with(false, qor_message);
  // The grant has to be in the run before the tools are made from it. Each call of this helper
  // therefore gives tools with a grant of their own that is not yet used.
  run.capability_install = std::move(grant);
  return PlatformTools::for_run(run, support::http::Client(), server_url, "host-secret",
                                *support::Uuid::parse(kHostId), std::string(64, 'c'),
                                std::move(management), support::CancellationToken());
}

// The source names the staged inspection by the same id that the grant carries. The two empty
// members are the source's reference and plugin name, which the installation test fills in to make
// a confirmation differ.
protocol::CapabilityInstallAuthorization skill_grant() {
  return {"skill", {"local_inspection", kInspectionId, std::nullopt, std::nullopt},
          *support::Uuid::parse(kInspectionId), kDigest, "helper"};
}

// The form in which the platform confirms a grant. The source goes through the protocol's own
// writer, so that absent members are written the way the reader expects. Since a body with one
// more member is refused, this has to match the expected members exactly.
json authorization_json(const protocol::CapabilityInstallAuthorization& grant) {
  return {{"kind", grant.kind},
          {"source", protocol::write_capability_install_source_value(grant.source)},
          {"inspection_id", grant.inspection_id.to_string()},
          {"content_digest", grant.content_digest},
          {"name", grant.name}};
}

// ---- marketplace_page -------------------------------------------------------------------------

json indexed(const std::string& source, const std::string& name, json extra = json::object()) {
  // Fields in extra are merged last and would replace the id or name given here.
  json plugin = {{"source_id", source}, {"name", name}};
  plugin.update(extra);
  return plugin;
}

// Mixes usable records with malformed ones. A marketplace is left out when enabled is false or
// when its id is not a text; a missing enabled, or one that is no boolean, leaves it usable.
TEST(MarketplacePage, OnlyUsableMarketplacesContributeAndEveryEntryIsDescribed) {
  const json inventory = {
      {"marketplaces",
       {{{"id", "a"}, {"name", "Old"}, {"enabled", true}},
        {{"id", "off"}, {"name", "Off"}, {"enabled", false}},
        {{"id", "b"}, {"name", "Bare"}},
        {{"id", "c"}, {"name", "Odd"}, {"enabled", "no"}},
        {{"id", 7}, {"name", "Numbered"}},
        {{"id", "a"}, {"name", "Tools"}}}},  // a later record of the same id wins
      {"plugins", {{{"identity", "Tools/lint"}}, {{"identity", 5}}, json::array()}},
      {"marketplace_plugins",
       {indexed("a", "lint", {{"description", "Lints"}, {"version", "1.0.0"}, {"publisher", "P"}}),
        indexed("off", "hidden"), indexed("b", "fmt", {{"description", 3}}), indexed("c", "odd"),
        indexed("zzz", "orphan"), {{"source_id", "a"}, {"name", 1}}, "not an object"}},
  };
  const json page = marketplace_page(inventory, std::nullopt);
  // The three are a, b and c. The second record of a replaces the first instead of adding to the
  // count, off is disabled, and the numeric id is skipped.
  EXPECT_EQ(page["registered_sources"], 3);
  // Of the seven plugin records, four fall away: one of a disabled marketplace, one of an unknown
  // marketplace, one whose name is a number and one that is no object.
  EXPECT_EQ(page["total_matches"], 3);
  EXPECT_EQ(page["truncated"], false);
  // The identity joins the marketplace's name and the plugin's name, so lint becomes Tools/lint
  // and counts as installed because the inventory lists that identity. Missing fields turn into
  // null, while a description of the wrong type is passed on as it is.
  EXPECT_EQ(page["entries"],
            json::parse(R"([
    {"marketplace_source_id":"a","marketplace_name":"Tools","name":"lint","description":"Lints",
     "version":"1.0.0","publisher":"P","identity":"Tools/lint","installed":true},
    {"marketplace_source_id":"b","marketplace_name":"Bare","name":"fmt","description":3,
     "version":null,"publisher":null,"identity":"Bare/fmt","installed":false},
    {"marketplace_source_id":"c","marketplace_name":"Odd","name":"odd","description":null,
     "version":null,"publisher":null,"identity":"Odd/odd","installed":false}])"));
  EXPECT_EQ(page["note"],
            "Entries are installable Plugins from this device's registered Marketplace Sources, "
            "not installed Capabilities. Propose installation with a marketplace source; an "
            "installed entry is found through search_capabilities.");
}

TEST(MarketplacePage, QueriesMatchTheLowerCasedSearchText) {
  // Mixed case, letters beyond ASCII and a keyword that is no text are all in one plugin, so each
  // query below tests one property of the search text built from it.
  const json plugin = indexed("a", "Lint-Pro",
                              {{"description", "Finds ÜBEL code ԱՐԵՎ"},
                               {"publisher", "Acme"},
                               {"category", "Quality"},
                               {"keywords", {"style", 4, "Checks"}}});
  const json inventory = {{"marketplaces", {{{"id", "a"}, {"name", "Tools"}}}},
                          {"marketplace_plugins", {plugin}}};
  struct Case {
    std::optional<std::string> query;
    bool matches;
  };
  // The query is trimmed and lower-cased, then looked for as one piece of text. The fields are
  // joined by single spaces, which is why "lint-pro finds" matches across name and description and
  // "lint-profinds" does not.
  for (const auto& c : std::vector<Case>{
           {"  LINT-pro ", true},
           {"   ", true},               // white space alone is no query
           {"übel", true},              // beyond ASCII too
           {"արեվ", true},              // and beyond the European scripts
           {"acme quality", true},      // publisher then category, one space apart
           {"quality style", true},     // category then the first text keyword
           {"style checks", true},      // the keyword that is not a text is left out
           {"style 4", false},
           {"lint-pro finds", true},
           {"lint-profinds", false},
           {"missing", false},
       }) {
    SCOPED_TRACE(c.query.value_or("<none>"));
    const json page = marketplace_page(inventory, c.query);
    // The inventory holds one plugin, so a match gives a total of 1 and a miss 0.
    EXPECT_EQ(page["total_matches"], c.matches ? 1 : 0);
    EXPECT_EQ(page["entries"].size(), c.matches ? 1u : 0u);
  }
}

TEST(MarketplacePage, SixteenEntriesAtMostAndANoteForEachEmptyRegistry) {
  json many = json::array();
  // Names run from p0 to p16, one entry more than a page holds.
  for (int i = 0; i < 17; ++i) many.push_back(indexed("a", "p" + std::to_string(i)));
  const json page = marketplace_page(
      {{"marketplaces", {{{"id", "a"}, {"name", "M"}}}}, {"marketplace_plugins", many}}, std::nullopt);
  // The total is counted before the page is cut. All 17 match, the first 16 are returned in their
  // order, and p16 is the one dropped.
  EXPECT_EQ(page["total_matches"], 17);
  EXPECT_EQ(page["truncated"], true);
  ASSERT_EQ(page["entries"].size(), 16u);
  EXPECT_EQ(page["entries"][15]["name"], "p15");

  // This note needs at least one registered marketplace with all of them disabled. The other one
  // covers an empty list, a list of the wrong type and an inventory that is not an object.
  const std::string disabled =
      "Every Marketplace Source registered on this device is disabled, so there is nothing to "
      "search here. Record that as a limitation and continue with public sources; the User can "
      "enable it in Settings.";
  const std::string none =
      "No Marketplace Source is registered on this device, so there is nothing to search here. "
      "Record that as a limitation and continue with public sources; the User can register a "
      "Marketplace in Settings.";
  // The first case still carries 17 plugins, which shows that entries of a disabled marketplace
  // count neither as matches nor towards truncation.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"marketplaces", {{{"id", "a"}, {"name", "M"}, {"enabled", false}}}},
        {"marketplace_plugins", many}},
       disabled},
      {{{"marketplaces", json::array()}}, none},
      {{{"marketplaces", "nope"}}, none},
      {json::array(), none},
  };
  for (const auto& [inventory, note] : cases) {
    SCOPED_TRACE(inventory.dump().substr(0, 80));
    EXPECT_EQ(marketplace_page(inventory, std::nullopt),
              json({{"registered_sources", 0},
                    {"total_matches", 0},
                    {"truncated", false},
                    {"entries", json::array()},
                    {"note", note}}));
  }
}

// ---- search_marketplace and search_capabilities -----------------------------------------------

TEST(SearchMarketplace, AsksTheManagementApiWithItsBearerAndBoundsTheQuery) {
  // Two separate servers let the test count what the platform and the management API each receive.
  FakePlatform platform;
  FakePlatform management;
  const json inventory = {{"marketplaces", {{{"id", "a"}, {"name", "M"}}}},
                          {"marketplace_plugins", {indexed("a", "lint")}}};
  management.set_route(kInventory, {{"status", 200}, {"body", inventory}});
  const auto tools = tools_for(platform.url(), management_at(management.url()));

  // The longest query allowed. It finds nothing, and finding nothing is an ordinary answer, not an
  // error.
  const auto found = answer_of(call(tools, "search_marketplace", {{"query", std::string(256, 'l')}}));
  EXPECT_FALSE(found.second);
  EXPECT_EQ(found.first["total_matches"], 0);
  // 256 characters of two bytes each are still 256 characters.
  std::string wide;
  // In UTF-8 this gives 512 bytes, so a limit counted in bytes would refuse it.
  for (int i = 0; i < 256; ++i) wide += "é";
  EXPECT_FALSE(answer_of(call(tools, "search_marketplace", {{"query", wide}})).second);
  // A null query is the same as none, so the one plugin is listed.
  const auto listed = answer_of(call(tools, "search_marketplace", {{"query", nullptr}}));
  EXPECT_EQ(listed.first["entries"].size(), 1u);
  const auto sent = management.requests(kInventory);
  // One request for each accepted call: the inventory is asked for anew every time and not kept
  // between calls.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer mgmt-secret");

  // One character over the limit is refused before the management API is asked, so its count stays
  // at three.
  const auto refused = answer_of(call(tools, "search_marketplace", {{"query", std::string(257, 'l')}}));
  EXPECT_TRUE(refused.second);
  EXPECT_EQ(refused.first, error_of("invalid_marketplace_query"));
  EXPECT_EQ(management.requests(kInventory).size(), 3u);

  // Arguments of the wrong type or with an unknown name fail as an RPC error. The query that is
  // too long above is different: it gets a tool answer marked as an error, which carries a code.
  for (const auto& arguments : {json{{"query", 5}}, json{{"limit", 1}}}) {
    const auto result = call(tools, "search_marketplace", arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (Rpc{-32602, "invalid Tool arguments"}));
  }

  // The management API's refusal is not passed on; it only makes the API unavailable.
  struct Case {
    json script;
    int status;
  };
  // Neither the 401 with its own code nor the success with an unusable body shows through. Both
  // become the same code for the agent.
  for (const auto& c : std::vector<Case>{{{{"status", 401}, {"body", error_of("unauthorized")}}, 502},
                                         {{{"status", 200}, {"body", "no json"}}, 502}}) {
    management.set_route(kInventory, c.script);
    const auto [text, is_error] = answer_of(call(tools, "search_marketplace", json::object()));
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, error_of("capability_management_unavailable"));
  }
  // A management API that cannot be reached and a run without access to one look the same to the
  // agent.
  const velmor::test::RefusingPort nobody;
  for (const auto& unavailable : {tools_for(platform.url(), management_at(nobody.url())),
                                  tools_for(platform.url(), std::nullopt)}) {
    const auto [text, is_error] = answer_of(call(unavailable, "search_marketplace", json::object()));
    EXPECT_TRUE(is_error);
    EXPECT_EQ(text, error_of("capability_management_unavailable"));
  }
}

TEST(SearchCapabilities, RelaysTheAllowedArgumentsWithTheHostId) {
  FakePlatform platform;
  const std::string discovery = "POST " + kRunPath + "/capability-discovery";
  // A list scripts one answer per request, used in order. The three calls that get as far as the
  // platform below depend on this order.
  platform.set_route(discovery, json::array({{{"status", 200}, {"body", {{"entries", json::array()}}}},
                                             {{"status", 404}, {"body", {{"z", 1}, {"a", 2}}}},
                                             {{"status", 200}, {"body", "nope"}}}));
  // The slash at the end of the server's URL must not double the one that begins the path, or the
  // requests would miss the scripted route.
  const auto tools = tools_for(platform.url() + "/", std::nullopt);

  // The limit is not among the accepted arguments. The call fails before anything is sent, so none
  // of the three scripted answers is used up.
  const auto extra = call(tools, "search_capabilities", {{"query", "x"}, {"limit", 5}});
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), (Rpc{-32602, "invalid search arguments"}));
  EXPECT_TRUE(platform.requests().empty());

  EXPECT_EQ(answer_of(call(tools, "search_capabilities", json::object())),
            std::make_pair(json({{"entries", json::array()}}), false));
  const json everything = {{"kind", "skill"}, {"cursor", 3}, {"query", "lint"}};
  // A refusal with a JSON object as its body is relayed unchanged and marked as an error, unlike
  // the management API's refusal in search_marketplace.
  EXPECT_EQ(answer_of(call(tools, "search_capabilities", everything)),
            std::make_pair(json({{"a", 2}, {"z", 1}}), true));
  // A success whose body is not an object is of no use to the agent and is reported as the service
  // being unavailable.
  EXPECT_EQ(answer_of(call(tools, "search_capabilities", json::object())),
            std::make_pair(error_of("capability_discovery_unavailable"), true));
  const auto sent = platform.requests(discovery);
  ASSERT_EQ(sent.size(), 3u);
  // The host id is added by the tool itself, even when the agent gives no arguments.
  EXPECT_EQ(sent[0]["json"], json({{"host_id", kHostId}}));
  EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_EQ(sent[1]["json"], json({{"kind", "skill"}, {"cursor", 3}, {"query", "lint"}, {"host_id", kHostId}}));

  const velmor::test::RefusingPort nobody;
  EXPECT_EQ(answer_of(call(tools_for(nobody.url(), std::nullopt), "search_capabilities", json::object())),
            std::make_pair(error_of("capability_discovery_unavailable"), true));
}

// ---- inspect_capability_source ----------------------------------------------------------------

json source_of(const std::string& kind, const std::string& location, json extra = json::object()) {
  // Starts from the two members that the sources here share. Extra adds others, such as a
  // reference or a plugin name.
  json source = {{"kind", kind}, {"location", location}};
  source.update(extra);
  return source;
}

TEST(InspectCapabilitySource, SendsEachKindOfSourceToItsRouteOrRefusesIt) {
  FakePlatform platform;
  FakePlatform management;
  const json staged = {{"inspection_id", kInspectionId}, {"name", "x"}, {"content_digest", kDigest}};
  // The canonical form of the id, in lower case with hyphens. The marketplace case below gives the
  // same id in upper case without hyphens and still has to arrive at this route, so the id is
  // parsed and written anew before it enters the path.
  const std::string market = "0190a1b2-c3d4-7e5f-8a9b-00000000abcd";
  const std::string market_route = "/capability-manager/marketplaces/" + market + "/plugins/inspect";
  const auto tools = tools_for(platform.url(), management_at(management.url()));

  // One table serves both outcomes: the path decides whether the case expects a request or a
  // refusal, and the body is read accordingly.
  struct Case {
    std::string name;
    json arguments;
    std::string path;  // empty: refused without a request
    json body;         // the body sent, or the refusal's code
  };
  // The expected bodies show what is changed on the way. A missing reference is sent as null, and
  // a git source loses its plugin name. A connector's name keeps its spaces, yet one made only of
  // spaces is refused; a connector file may go without a name, which is then sent as empty text.
  // An id such as "../../skills" is refused because it is no UUID, so it cannot change the path.
  const std::vector<Case> cases = {
      {"local skill", {{"kind", "skill"}, {"source", source_of("local_directory", "/src/skill")}},
       "/capability-manager/skills/inspect",
       {{"source", {{"kind", "local_directory"}, {"location", "/src/skill"}, {"reference", nullptr}}}}},
      {"git plugin", {{"kind", "plugin"}, {"source", source_of("git", "https://g/x", {{"reference", "v1"}, {"plugin_name", "p"}})}},
       "/capability-manager/plugins/inspect",
       {{"source", {{"kind", "git"}, {"location", "https://g/x"}, {"reference", "v1"}}}}},
      {"marketplace plugin", {{"kind", "plugin"}, {"source", source_of("marketplace", "0190A1B2C3D47E5F8A9B00000000ABCD", {{"plugin_name", "lint"}})}},
       market_route, {{"name", "lint"}}},
      {"remote connector", {{"kind", "mcp_connector"}, {"name", " web "}, {"source", source_of("mcp_http", "https://m/mcp")}},
       "/capability-manager/mcp-connectors/inspect", {{"name", " web "}, {"url", "https://m/mcp"}}},
      {"connector file", {{"kind", "mcp_connector"}, {"source", source_of("mcp_config", "/c/mcp.json")}},
       "/capability-manager/mcp-connectors/inspect", {{"name", ""}, {"config_path", "/c/mcp.json"}}},
      {"skill from a marketplace", {{"kind", "skill"}, {"source", source_of("marketplace", market, {{"plugin_name", "lint"}})}},
       "", "capability_kind_unsupported"},
      {"marketplace id that is no UUID", {{"kind", "plugin"}, {"source", source_of("marketplace", "../../skills", {{"plugin_name", "lint"}})}},
       "", "marketplace_source_invalid"},
      {"marketplace entry without a name", {{"kind", "plugin"}, {"source", source_of("marketplace", market)}},
       "", "marketplace_source_invalid"},
      {"remote connector named blank", {{"kind", "mcp_connector"}, {"name", "  "}, {"source", source_of("mcp_http", "https://m")}},
       "", "mcp_name_required"},
      {"remote connector without a name", {{"kind", "mcp_connector"}, {"source", source_of("mcp_http", "https://m")}},
       "", "mcp_name_required"},
      {"connector from npm", {{"kind", "mcp_connector"}, {"name", "n"}, {"source", source_of("npm", "pkg")}},
       "", "mcp_source_invalid"},
      {"unknown kind", {{"kind", "agent"}, {"source", source_of("git", "https://g/x")}}, "", "capability_kind_unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the case before, so that the single request expected below is this
    // case's own. The routes are scripted again right after it.
    management.reset();
    // All routes answer with success in every case. A source sent to the wrong one would not fail
    // by itself, so the comparison of the path is what catches it.
    for (const auto* route : {"POST /capability-manager/skills/inspect", "POST /capability-manager/plugins/inspect",
                              "POST /capability-manager/mcp-connectors/inspect"}) {
      management.set_route(route, {{"status", 200}, {"body", staged}});
    }
    management.set_route("POST " + market_route, {{"status", 200}, {"body", staged}});
    const auto [text, is_error] = answer_of(call(tools, "inspect_capability_source", c.arguments));
    const auto sent = management.requests();
    // A refused source must not reach the management API at all, so the list of requests has to be
    // empty as well.
    if (c.path.empty()) {
      EXPECT_TRUE(is_error);
      EXPECT_EQ(text, error_of(c.body.get<std::string>()));
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_FALSE(is_error) << text;
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["path"], c.path);
    EXPECT_EQ(sent[0]["json"], c.body);
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer mgmt-secret");
  }

  // In turn: no source, an unknown argument, and an unknown member inside the source. All three
  // are errors of the call itself, not answers with a code.
  for (const auto& arguments : {json{{"kind", "skill"}}, json{{"kind", "skill"}, {"source", source_of("git", "g")}, {"x", 1}},
                                json{{"kind", "skill"}, {"source", source_of("git", "g", {{"extra", 1}})}}}) {
    const auto result = call(tools, "inspect_capability_source", arguments);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (Rpc{-32602, "invalid Tool arguments"}));
  }
  // The arguments are valid here, so the missing management access is the only reason for the
  // refusal.
  const auto without = answer_of(call(tools_for(platform.url(), std::nullopt), "inspect_capability_source",
                                      {{"kind", "skill"}, {"source", source_of("git", "g")}}));
  EXPECT_EQ(without, std::make_pair(error_of("capability_management_unavailable"), true));
}

TEST(InspectCapabilitySource, AnswersWithTheSourceTheAgentMayProposeAgain) {
  FakePlatform platform;
  FakePlatform management;
  const auto tools = tools_for(platform.url(), management_at(management.url()));
  const std::string skills = "POST /capability-manager/skills/inspect";
  const std::string plugins = "POST /capability-manager/plugins/inspect";
  const std::string connectors = "POST /capability-manager/mcp-connectors/inspect";
  // The kind and source in this body differ from what the agent asked for. The answers below have
  // to carry the tool's own values in place of both.
  const json staged = {{"inspection_id", kInspectionId}, {"content_digest", kDigest}, {"kind", "other"},
                       {"source", {{"path", "/src/skill"}}}};

  // A local source is named by its staged inspection in place of the path.
  management.set_route(skills, {{"status", 200}, {"body", staged}});
  auto [local, local_error] = answer_of(call(tools, "inspect_capability_source",
                                             {{"kind", "skill"}, {"source", source_of("local_directory", "/src/skill")}}));
  EXPECT_FALSE(local_error);
  // The whole object is compared, so the path /src/skill cannot be left over anywhere in the
  // answer.
  EXPECT_EQ(local, json({{"inspection_id", kInspectionId}, {"content_digest", kDigest}, {"kind", "skill"},
                         {"source", {{"kind", "local_inspection"}, {"location", kInspectionId}}}}));
  // Any other source is repeated as it was inspected.
  management.set_route(plugins, {{"status", 201}, {"body", staged}});
  const json git = source_of("git", "https://g/x", {{"plugin_name", "p"}});
  auto [remote, remote_error] = answer_of(call(tools, "inspect_capability_source", {{"kind", "plugin"}, {"source", git}}));
  EXPECT_FALSE(remote_error);
  // The plugin name comes back although it is not sent to the management API, so the source is
  // taken from the agent's arguments and not from the response.
  EXPECT_EQ(remote["source"], git);
  EXPECT_EQ(remote["kind"], "plugin");

  // Carries one field too many and lacks a description. Unlike the skill and plugin answers, a
  // connector's is put together from chosen fields, so secret_extra disappears and the description
  // becomes null.
  management.set_route(connectors, {{"status", 200},
                                    {"body", {{"inspection_id", kInspectionId}, {"identity", "mcp/web"}, {"name", "web"},
                                              {"transport", "http"}, {"content_digest", kDigest},
                                              {"tools", {{{"name", "t"}}}}, {"secret_extra", 1}}}});
  auto [connector, connector_error] = answer_of(call(tools, "inspect_capability_source",
      {{"kind", "mcp_connector"}, {"name", "web"}, {"source", source_of("mcp_http", "https://m/mcp")}}));
  EXPECT_FALSE(connector_error);
  // The address of the connector is replaced by the id of its inspection, under a kind of its own.
  EXPECT_EQ(connector, json({{"kind", "mcp_connector"},
                             {"source", {{"kind", "mcp_inspection"}, {"location", kInspectionId}}},
                             {"inspection_id", kInspectionId},
                             {"identity", "mcp/web"},
                             {"name", "web"},
                             {"description", nullptr},
                             {"transport", "http"},
                             {"content_digest", kDigest},
                             {"tools", {{{"name", "t"}}}},
                             {"note", "MCP inspection connected to the source to discover Tools; installation "
                                      "still requires the Member's typed choice."}}));

  // The management API's refusal reaches the agent as it is; unusable successes do not.
  const json local_skill = {{"kind", "skill"}, {"source", source_of("local_archive", "/a.zip")}};
  // A connector from an address needs a name; without one the call would be refused before the
  // scripted response is reached.
  const json remote_connector = {{"kind", "mcp_connector"}, {"name", "w"}, {"source", source_of("mcp_http", "https://m")}};
  const json refusal = {{"error", {{"code", "skill_inspection_failed"}, {"reason", "no SKILL.md"}}}};
  struct Case {
    std::string route;
    json script;
    json arguments;
    std::pair<json, bool> answer;
  };
  const auto unavailable = std::make_pair(error_of("capability_management_unavailable"), true);
  // Only the 422 is relayed. A body that is an array, an inspection id that is a number, an empty
  // body and a connector response without an inspection id are successes by status alone, and all
  // end as unavailable.
  const std::vector<Case> cases = {
      {skills, {{"status", 422}, {"body", refusal}}, local_skill, {refusal, true}},
      {skills, {{"status", 200}, {"body", json::array()}}, local_skill, unavailable},
      {skills, {{"status", 200}, {"body", {{"inspection_id", 1}}}}, local_skill, unavailable},
      {skills, {{"status", 200}}, local_skill, unavailable},
      {connectors, {{"status", 200}, {"body", {{"name", "w"}}}}, remote_connector, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    management.set_route(c.route, c.script);
    EXPECT_EQ(answer_of(call(tools, "inspect_capability_source", c.arguments)), c.answer);
  }
  // With no listener behind the port there is no response to relay, so the answer falls back to
  // the general code.
  const velmor::test::RefusingPort nobody;
  EXPECT_EQ(answer_of(call(tools_for(platform.url(), management_at(nobody.url())), "inspect_capability_source", local_skill)),
            std::make_pair(error_of("capability_management_unavailable"), true));
}

// ---- install_capability -----------------------------------------------------------------------

TEST(InstallCapability, InstallsOnlyWhatThePlatformConfirmsAndOnlyOnce) {
  FakePlatform platform;
  FakePlatform management;
  const std::string install = "POST /capability-manager/skills/install";
  management.set_route(install, {{"status", 200}, {"body", {{"identity", "skill/helper"}, {"content_digest", kDigest}}}});
  const auto grant = skill_grant();
  // Each member differing in turn, then the grant itself.
  json answers = json::array();
  // Eight copies of the grant, each changed in exactly one member: the kind, the four members of
  // the source, the inspection id, the digest and the name. A comparison that left one of them out
  // would install in that round.
  std::vector<protocol::CapabilityInstallAuthorization> differing(8, grant);
  differing[0].kind = "plugin";
  differing[1].source.kind = "local_directory";
  differing[2].source.location = "elsewhere";
  differing[3].source.reference = "main";
  differing[4].source.plugin_name = "helper";
  differing[5].inspection_id = support::Uuid::v4();
  differing[6].content_digest = std::string(64, 'e');
  differing[7].name = "other";
  for (const auto& other : differing) answers.push_back({{"status", 200}, {"body", authorization_json(other)}});
  // The ninth answer is the first that equals the grant. As answers are used in order, the loop
  // below takes the eight before it.
  answers.push_back({{"status", 200}, {"body", authorization_json(grant)}});
  platform.set_route(kAuthorize, answers);
  // The last argument takes the message tools away from the run, so this also shows that the grant
  // alone is enough to install.
  const auto tools = tools_for(platform.url(), management_at(management.url()), grant, false);

  // Refused before the platform is asked, so the first scripted answer is still there for the
  // loop.
  const auto with_arguments = call(tools, "install_capability", {{"x", 1}});
  ASSERT_FALSE(with_arguments);
  EXPECT_EQ(with_arguments.error(), (Rpc{-32602, "installation accepts no arguments"}));
  EXPECT_TRUE(platform.requests().empty());

  // The same tools are used in each round, so a confirmation that does not match must leave the
  // grant in place for the next call.
  for (std::size_t i = 0; i < differing.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answer_of(call(tools, "install_capability", json::object())),
              std::make_pair(error_of("capability_install_not_allowed"), true));
  }
  EXPECT_TRUE(management.requests().empty());
  // The confirmation matches now. The binding is made from the identity in the management API's
  // response, and the name comes from the grant.
  const auto [installed, install_error] = answer_of(call(tools, "install_capability", json::object()));
  EXPECT_FALSE(install_error);
  EXPECT_EQ(installed,
            json({{"binding", {{"kind", "skill"}, {"identity", "skill/helper"}}},
                  {"installed", {{"identity", "skill/helper"}, {"content_digest", kDigest}}},
                  {"name", "helper"},
                  {"note", "Installed on this Execution Device. It is not bound to an Agent. If building "
                           "an Agent, include the binding in recommended_capabilities for Member review."}}));
  // The grant was used by the call before. This call ends without asking the platform, which the
  // count of nine requests below confirms.
  EXPECT_EQ(answer_of(call(tools, "install_capability", json::object())),
            std::make_pair(error_of("capability_install_not_authorized"), true));

  const auto asked = platform.requests(kAuthorize);
  ASSERT_EQ(asked.size(), differing.size() + 1);
  EXPECT_EQ(asked[0]["json"], json({{"host_id", kHostId}}));
  EXPECT_EQ(asked[0]["headers"]["authorization"], "Bearer host-secret");
  const auto installs = management.requests();
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(installs[0]["path"], "/capability-manager/skills/install");
  // The id and digest are the confirmed ones from the grant. The agent has no way to supply
  // others, since the tool takes no arguments.
  EXPECT_EQ(installs[0]["json"], json({{"inspection_id", kInspectionId}, {"expected_content_digest", kDigest}}));
  EXPECT_EQ(installs[0]["headers"]["authorization"], "Bearer mgmt-secret");
  // The management bearer stays between the daemon and its management API.
  EXPECT_EQ(installed.dump().find("mgmt-secret"), std::string::npos);
}

// The binding uses a different key for each kind: identity, installation_identity or
// connector_identity. Once the platform has confirmed, the grant is spent even if the installation
// then fails.
TEST(InstallCapability, BindsEachKindAndSpendsTheGrantWhateverTheInstallationSays) {
  FakePlatform platform;
  FakePlatform management;
  struct Case {
    std::string kind, route;
    json installed;
    json binding;
  };
  // In the last case the identity is a number. The installation still counts as done, and the
  // binding gets an empty text in its place.
  const std::vector<Case> cases = {
      {"plugin", "/capability-manager/plugins/install", {{"identity", "Tools/lint"}},
       {{"kind", "plugin"}, {"installation_identity", "Tools/lint"}}},
      {"mcp_connector", "/capability-manager/mcp-connectors/install", {{"identity", "mcp/web"}},
       {{"kind", "mcp_connector"}, {"connector_identity", "mcp/web"}}},
      {"skill", "/capability-manager/skills/install", {{"identity", 4}}, {{"kind", "skill"}, {"identity", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto grant = skill_grant();
    grant.kind = c.kind;
    // The platform confirms the grant with its changed kind; with the kind of skill_grant() it
    // would not match and nothing would be installed.
    platform.set_route(kAuthorize, {{"status", 200}, {"body", authorization_json(grant)}});
    management.set_route("POST " + c.route, {{"status", 200}, {"body", c.installed}});
    // New tools for each case bring an unused grant, since each installation spends the one it
    // holds.
    const auto [answer, is_error] =
        answer_of(call(tools_for(platform.url(), management_at(management.url()), grant), "install_capability", json::object()));
    EXPECT_FALSE(is_error);
    EXPECT_EQ(answer["binding"], c.binding);
    EXPECT_EQ(answer["installed"], c.installed);
  }

  // A refused installation still uses the grant up.
  const json refusal = {{"error", {{"code", "skill_install_failed"}, {"reason", "digest"}}}};
  management.set_route("POST /capability-manager/skills/install", {{"status", 422}, {"body", refusal}});
  platform.set_route(kAuthorize, {{"status", 200}, {"body", authorization_json(skill_grant())}});
  const auto tools = tools_for(platform.url(), management_at(management.url()), skill_grant());
  // The refusal is passed on whole, with its reason. The next call shows that the grant is gone
  // although nothing was installed.
  EXPECT_EQ(answer_of(call(tools, "install_capability", json::object())), std::make_pair(refusal, true));
  EXPECT_EQ(answer_of(call(tools, "install_capability", json::object())),
            std::make_pair(error_of("capability_install_not_authorized"), true));
}

TEST(InstallCapability, RefusesWithoutAConfirmationAndKeepsTheGrant) {
  FakePlatform platform;
  FakePlatform management;
  // An installation would succeed if it were asked for, so the empty request list further down
  // shows that the tool did not ask, not that the server refused.
  management.set_route("POST /capability-manager/skills/install", {{"status", 200}, {"body", {{"identity", "s"}}}});
  const json denied = {{"error", {{"code", "authorization_expired"}}}};
  // 502 and 503 alike reach the agent as an error with the code.
  const auto unavailable = std::make_pair(error_of("capability_install_authorization_unavailable"), true);
  struct Case {
    std::string name;
    json script;
    std::pair<json, bool> answer;
  };
  // Only a refusal with a JSON error reaches the agent as it is. Any other response that is not
  // exactly an authorisation, including one with a single member too many, gives the general code.
  const std::vector<Case> cases = {
      {"refused with a reason", {{"status", 410}, {"body", denied}}, {denied, true}},
      {"refused without JSON", {{"status", 500}, {"body", "oops"}}, unavailable},
      {"not an authorisation", {{"status", 200}, {"body", {{"kind", "skill"}}}}, unavailable},
      {"an authorisation with more", {{"status", 200}, {"body", [] {
         // Starts from a confirmation that would match, so the added member is the only reason for
         // the refusal.
         auto body = authorization_json(skill_grant());
         body["extra"] = 1;
         return body;
       }()}}, unavailable},
      {"empty", {{"status", 200}}, unavailable},
  };
  // One set of tools goes through all the cases and is used again at the end, where it can install
  // only if none of the failures spent its grant.
  const auto tools = tools_for(platform.url(), management_at(management.url()), skill_grant());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform.set_route(kAuthorize, c.script);
    EXPECT_EQ(answer_of(call(tools, "install_capability", json::object())), c.answer);
  }
  const velmor::test::RefusingPort nobody;
  // The address is fixed when the tools are made, so the unreachable platform needs tools of its
  // own.
  EXPECT_EQ(answer_of(call(tools_for(nobody.url(), management_at(management.url()), skill_grant()),
                           "install_capability", json::object())),
            unavailable);
  EXPECT_TRUE(management.requests().empty());

  // A grant of a kind the management API cannot install, and no grant at all, ask nobody.
  auto odd = skill_grant();
  odd.kind = "agent";
  // Also drops the requests recorded so far, so that the empty list below speaks only for the next
  // two calls.
  platform.reset();
  // The kind is checked before the platform is asked for a confirmation, so an unsupported one
  // costs no request.
  EXPECT_EQ(answer_of(call(tools_for(platform.url(), management_at(management.url()), odd), "install_capability", json::object())),
            std::make_pair(error_of("capability_kind_unsupported"), true));
  EXPECT_EQ(answer_of(call(tools_for(platform.url(), management_at(management.url())), "install_capability", json::object())),
            std::make_pair(error_of("capability_install_not_authorized"), true));
  EXPECT_TRUE(platform.requests().empty());

  // Still held: a confirmation that matches installs.
  platform.set_route(kAuthorize, {{"status", 200}, {"body", authorization_json(skill_grant())}});
  EXPECT_FALSE(answer_of(call(tools, "install_capability", json::object())).second);
}

TEST(InstallCapability, CallsOfOneRunInstallOneAfterTheOther) {
  FakePlatform platform;
  FakePlatform management;
  // The confirmation takes a while, so that the second call arrives while the first holds the grant.
  platform.set_route(kAuthorize, {{"status", 200}, {"delay", 0.5}, {"body", authorization_json(skill_grant())}});
  management.set_route("POST /capability-manager/skills/install", {{"status", 200}, {"body", {{"identity", "s"}}}});
  const auto tools = tools_for(platform.url(), management_at(management.url()), skill_grant());
  // Two threads let both calls make progress at the same time, so it is the grant's lock and not a
  // lack of threads that puts them in order.
  support::Runtime runtime(2);
  const auto [first, second] = runtime.block_on([&]() -> asio::awaitable<std::tuple<ToolCallResult, ToolCallResult>> {
    using namespace asio::experimental::awaitable_operators;
    // Each call gets its own clone, yet only one of them may install, so the clones have to share
    // a single grant.
    auto one = call_tool(tools.clone(), "install_capability", json::object(), {});
    auto two = call_tool(tools.clone(), "install_capability", json::object(), {});
    // Starts both calls and waits until both have finished, so neither answer is read early.
    co_return co_await (std::move(one) && std::move(two));
  }());
  std::vector<std::pair<json, bool>> answers = {answer_of(first), answer_of(second)};
  // Either call may be the first to get the grant. Sorting by the error flag puts the success in
  // front, since false sorts before true, and the checks need not know which call won.
  std::sort(answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_FALSE(answers[0].second);
  EXPECT_EQ(answers[1], std::make_pair(error_of("capability_install_not_authorized"), true));
  // A single request shows that the second call waited for the first to finish and then found the
  // grant spent, instead of asking for a confirmation of its own.
  EXPECT_EQ(platform.requests(kAuthorize).size(), 1u);
  EXPECT_EQ(management.requests().size(), 1u);
}

// ---- the catalogue ----------------------------------------------------------------------------

TEST(CapabilityCatalogue, OffersInstallOnlyWithTheManagementApiAndAGrantHeld) {
  const ManagementAccess management{"127.0.0.1:9", "mgmt-secret"};
  // The expected names are compared as a list, so the order in which the tools are offered is part
  // of the check.
  struct Case {
    std::string name;
    bool qor_message;
    bool task_operations;
    std::optional<ManagementAccess> management;
    bool grant;
    std::vector<std::string> listed;
  };
  const std::vector<std::string> conversations = {"velmor_list_conversations", "velmor_search_messages",
                                                  "velmor_read_messages", "velmor_list_conversation_members",
                                                  "velmor_send_message"};
  // The capability tools come first, then the task operation; the conversation tools are appended
  // after them.
  std::vector<std::string> everything = {"search_capabilities", "search_marketplace",
                                         "inspect_capability_source", "install_capability",
                                         "velmor_task_operation"};
  everything.insert(everything.end(), conversations.begin(), conversations.end());
  // The first two cases differ only in the management access: with it the grant lists the install
  // tool, without it nothing is listed at all.
  const std::vector<Case> cases = {
      {"a grant alone", false, false, management, true, {"install_capability"}},
      {"a grant without the management API", false, false, std::nullopt, true, {}},
      {"everything", true, true, management, true, everything},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The arguments are in the opposite order to the two flags in the case, and since both are
    // booleans a swap would compile without a warning.
    auto run = run_with(c.task_operations, c.qor_message);
    if (c.grant) run.capability_install = skill_grant();
    const auto tools = PlatformTools::for_run(run, support::http::Client(), "http://127.0.0.1:9", "host-secret",
                                              *support::Uuid::parse(kHostId), std::string(64, 'c'),
                                              c.management, support::CancellationToken());
    // Listing the tools is a coroutine, so it needs a runtime to drive it to its result.
    support::Runtime runtime(1);
    const json listed = runtime.block_on(list_tools(tools));
    std::vector<std::string> names;
    for (const auto& tool : listed) names.push_back(tool["name"]);
    EXPECT_EQ(names, c.listed);
  }
}

}  // namespace
}  // namespace velmor::platform_mcp::test
