// Tool discovery against real MCP servers built with the MCP SDK (over stdio and over
// Streamable HTTP on loopback) and against a hostile stand-in.

#include "engines/stdio_mcp_discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engines/bounded_connector.hpp"
#include "engines/child_process.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/peers.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::engines {
namespace {

using nlohmann::json;
using Tools = support::Result<std::vector<plugins::DiscoveredMcpTool>>;

const std::string kSdk = test::peer_path("mcp-sdk/node_modules/@modelcontextprotocol/sdk");
const std::string kStandIn = VELMOR_SOURCE_DIR "/tests/engines/mcp_stand_in.mjs";
const std::string kInvalidTool = "MCP connector Tool declaration is invalid";

// The schema can be replaced so that a case can declare a tool whose schema is not an object.
json tool(const std::string& name, json schema = {{"type", "object"}}) {
  return {{"name", name}, {"description", "stand-in"}, {"inputSchema", std::move(schema)}};
}

// Each call has a runtime of its own and blocks until discovery has ended, so no pending work
// carries over from one case to the next.
Tools discover_stdio(StdioMcpLaunch launch) {
  support::Runtime runtime(2);
  return runtime.block_on(discover_stdio_tools(std::move(launch)));
}

// Serves the same plan over HTTP. The directory is declared before the server and so outlives it,
// which keeps the log file's place until the server object is gone. The runtime goes first of all,
// while the server still exists.
Tools discover_http(const json& plan) {
  test::TempDir dir;
  // A copy, so the transport setting does not leak into the caller's plan.
  json http_plan = plan;
  http_plan["transport"] = "http";
  test::ListeningServer server({test::node_binary(), kStandIn, kSdk, http_plan.dump()},
                               test::base_env(), dir / "stand-in.log");
  support::Runtime runtime(2);
  return runtime.block_on(plugins::discover_http_tools(server.url() + "/mcp", {}));
}

// A null pid means that no such process was started and counts as not alive; it has to be tested
// before the conversion to a number.
bool alive(const json& pid) { return !pid.is_null() && test::process_alive(pid.get<pid_t>()); }

TEST(McpToolDiscovery, AgainstRealServersAndAHostileOne) {
  VELMOR_NEED_PEER(std::filesystem::exists(kSdk + "/package.json"), "the MCP SDK");
  // Daemon variables that must not reach a connector.
  ::setenv("VELMOR_DISCOVERY_SECRET", "daemon-secret", 1);
  ::setenv("DISCOVERY_UNLISTED", "daemon-only", 1);

  // The defaults describe a plain success over both transports that finds no tools, so a row
  // spells out just what differs. Members are given by position, which is why some rows carry
  // empty braces.
  struct Case {
    std::string name;
    json plan;
    bool over_http = true;        // the same server also serves Streamable HTTP
    std::vector<std::string> extra_args = {};
    std::vector<support::process::EnvVar> environment = {};
    std::string error = {};       // empty: succeeds
    std::vector<std::string> names = {};
  };
  const std::string n128(128, 'n');
  // Names may be 128 bytes long but not 129, and must be unique over all pages, since the
  // duplicate sits on the second page; names that differ in case are distinct. One bad tool fails
  // the whole discovery, even next to a good one. The argument count includes the three that the
  // test itself passes: 3 + 62 = 65, which is refused.
  const std::vector<Case> cases = {
      {"no tools", {{"pages", json::array({json::array()})}}},
      {"three pages through the cursor",
       {{"pages", json::array({json::array({tool("a")}), json::array({tool("b"), tool("c")}),
                               json::array({tool("d")})})}},
       true, {}, {}, "", {"a", "b", "c", "d"}},
      {"128-byte name", {{"pages", json::array({json::array({tool(n128)})})}}, true, {}, {}, "", {n128}},
      {"129-byte name", {{"pages", json::array({json::array({tool("ok"), tool(n128 + "n")})})}}, true,
       {}, {}, kInvalidTool},
      {"duplicate names", {{"pages", json::array({json::array({tool("read")}), json::array({tool("read")})})}},
       true, {}, {}, kInvalidTool},
      {"names differing in case", {{"pages", json::array({json::array({tool("Read"), tool("read")})})}},
       true, {}, {}, "", {"Read", "read"}},
      {"a schema that is an array",
       {{"pages", json::array({json::array({tool("t", json::array({1}))})})}}, true, {}, {}, kInvalidTool},
      {"a server that sleeps 20 s", {{"sleep_ms", 20'000}, {"grandchild", true}}, false, {}, {},
       "MCP connector discovery timed out"},
      {"a line one byte over the inbound bound", {{"flood", CONNECTOR_FRAME_BOUND + 1}}, false, {}, {},
       "initialize local stdio MCP connector: MCP connector frame exceeds the inbound bound"},
      {"65 arguments", {}, false, std::vector<std::string>(62, "x"), {},
       "invalid local stdio MCP connector launch"},
      {"the launch environment",
       {{"pages", json::array({json::array()})}},
       false, {}, {{"VELMOR_INTERNAL_UV", "/opt/uv"}, {"VELMOR_X", "dropped"}, {"TOKEN", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The file paths go into a copy. Where the table gives no plan this is a JSON null, which
    // becomes an object at the first assignment.
    json plan = c.plan;
    plan["pid_file"] = dir / "pids.json";
    plan["env_file"] = dir / "env.json";
    StdioMcpLaunch launch{test::node_binary(), {kStandIn, kSdk, plan.dump()}, c.environment, dir.path()};
    for (const auto& arg : c.extra_args) launch.args.push_back(arg);

    const auto started = std::chrono::steady_clock::now();
    const auto tools = discover_stdio(launch);
    // Taken before the HTTP run, so the time covers discovery over stdio alone.
    const auto elapsed = std::chrono::steady_clock::now() - started;

    // A fatal check in here leaves just the lambda, so the process checks further down still run
    // after a wrong result.
    auto check = [&](const Tools& result, const char* transport) {
      SCOPED_TRACE(transport);
      if (c.error.empty()) {
        ASSERT_TRUE(result) << result.error().full();
        std::vector<std::string> names;
        for (const auto& t : *result) names.push_back(t.name);
        // Compares the order too: tools are expected page by page, as the server listed them.
        EXPECT_EQ(names, c.names);
      } else {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().full(), c.error);
      }
    };
    check(tools, "stdio");
    // Passes the table's plan without the file paths, so the HTTP server is not told to write over
    // the pids and environment recorded by the stdio one.
    if (c.over_http) check(discover_http(c.plan), "http");

    const std::string pid_file = dir / "pids.json";
    // The launch is refused before a process exists, so there is no pid file to wait for and the
    // checks below do not apply.
    if (c.extra_args.size() > 0) {
      EXPECT_FALSE(std::filesystem::exists(pid_file)) << "nothing may be started";
      continue;
    }
    // Whatever the outcome, the connector and what it started are gone.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(pid_file); }));
    const json pids = json::parse(test::read_file(pid_file));
    // Polled, since the processes may take a moment to disappear. The grandchild is null unless
    // the plan asked for one.
    EXPECT_TRUE(test::eventually([&] { return !alive(pids.at("pid")) && !alive(pids.at("grandchild")); }));
    if (c.name == "a server that sleeps 20 s") {
      // Shows that discovery waited for its time limit instead of failing early. The server sleeps
      // for 20 s, longer than the 15 s demanded here.
      EXPECT_GE(elapsed, std::chrono::seconds(15));
    }
    if (c.name == "the launch environment") {
      const auto env = json::parse(test::read_file(dir / "env.json"));
      EXPECT_EQ(env.value("VELMOR_INTERNAL_UV", ""), "/opt/uv");
      EXPECT_EQ(env.value("TOKEN", ""), "t");
      // Checks the whole environment, not just the two planted variables: a name passes if it is
      // one of the two launch variables or is on the allowed list. VELMOR_X was given in the
      // launch too and must still be missing.
      for (const auto& [name, value] : env.items()) {
        const bool allowed = name == "VELMOR_INTERNAL_UV" || name == "TOKEN" ||
                             environment_name_is_one_of(name, ALLOWED_ENVIRONMENT_NAMES);
        EXPECT_TRUE(allowed) << name;
      }
    }
  }
  ::unsetenv("VELMOR_DISCOVERY_SECRET");
  ::unsetenv("DISCOVERY_UNLISTED");
}

// What a session waiting for the answer to its request 2 makes of each line a connector writes.
TEST(ReadStdioLine, AnswersItsRequestServesPingAndSkipsTheRest) {
  // The message's own object counts as a level. 126 arrays inside it make 127 levels, which are
  // accepted; 127 arrays make 128, which are not.
  const std::string nested_126 = std::string(126, '[') + std::string(126, ']');
  const std::string nested_127 = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string name;
    std::string line;
    std::string outcome;  // "skip", "reply <line>", "result <json>" or "error <message>"
  };
  // Ids decide what an answer means: 2 is the awaited request, and an answer to 1 is passed over.
  // A ping gets an empty result and another request gets the standard "method not found" error,
  // each under the id it came with, whether number or string. A request nested too deeply gets no
  // reply at all.
  const std::vector<Case> cases = {
      {"the answer", R"({"result":{"tools":[]},"jsonrpc":"2.0","id":2})", R"(result {"tools":[]})"},
      {"the answer before CR", "{\"result\":{},\"jsonrpc\":\"2.0\",\"id\":2}\r", "result {}"},
      {"an error answer",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"Method not found"}})",
       "error MCP error -32601: Method not found"},
      {"an answer to another request", R"({"result":{},"jsonrpc":"2.0","id":1})", "skip"},
      {"a log line", "Starting MCP server on stdio", "skip"},
      {"a notification",
       R"({"method":"notifications/message","params":{"level":"info"},"jsonrpc":"2.0"})", "skip"},
      {"a ping", R"({"method":"ping","jsonrpc":"2.0","id":0})",
       R"(reply {"id":0,"jsonrpc":"2.0","result":{}})"},
      {"another request", R"({"method":"roots/list","jsonrpc":"2.0","id":"r"})",
       R"(reply {"error":{"code":-32601,"message":"Method not found"},"id":"r","jsonrpc":"2.0"})"},
      {"an answer as deep as the bound", R"({"jsonrpc":"2.0","id":2,"result":)" + nested_126 + "}",
       "result " + nested_126},
      // Known for ours, so the request fails at once instead of waiting for the time limit.
      {"an answer past the bound", R"({"jsonrpc":"2.0","id":2,"result":)" + nested_127 + "}",
       "error invalid JSON-RPC response"},
      {"a request past the bound",
       R"({"method":"ping","jsonrpc":"2.0","id":0,"params":)" + nested_127 + "}", "skip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seen = read_stdio_line(c.line, 2);
    // Stands when the variant holds neither a reply nor an answer. At most one of the two tests
    // below can match, so their order does not matter.
    std::string outcome = "skip";
    if (const auto* reply = std::get_if<StdioReply>(&seen)) outcome = "reply " + reply->line;
    if (const auto* answer = std::get_if<StdioAnswer>(&seen)) {
      outcome = answer->result ? "result " + answer->result->dump()
                               : "error " + answer->result.error().full();
    }
    EXPECT_EQ(outcome, c.outcome);
  }
}

}  // namespace
}  // namespace velmor::engines
