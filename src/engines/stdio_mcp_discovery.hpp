#pragma once

// Tool discovery of local MCP connectors: the connector is started as a child speaking MCP over
// its standard input and output (one JSON-RPC message per line), listed and ended.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "plugins/mcp_discovery.hpp"
#include "support/error.hpp"
#include "support/process_spawn.hpp"

namespace velmor::engines {

// How a local connector is started. Environment values may be secrets: they appear in no error
// and no log.
struct StdioMcpLaunch {
  std::string command;
  std::vector<std::string> args;
  std::vector<support::process::EnvVar> environment;
  std::filesystem::path working_directory;
};

// What a session waiting for the answer to its request makes of one line of the connector's
// standard output.
struct StdioAnswer {
  // The response's result, or its error ("MCP error <code>: <message>", "invalid JSON-RPC
  // response").
  support::Result<nlohmann::json> result;
};
struct StdioReply {
  // A request of the connector: this answer (one JSON-RPC message, no newline) goes back before
  // the wait goes on. We serve nothing but "ping".
  std::string line;
};
struct StdioSkip {};  // a notification, a response to another request, or no JSON value at all
using StdioLineReading = std::variant<StdioSkip, StdioReply, StdioAnswer>;

// Reads one line of a connector's standard output (without its newline; a CR before it is
// dropped) for a session waiting for the response to its request `id`. Never fails: a line that
// is not one JSON value is skipped, as connectors may log there; a response to `id` nested
// deeper than the strict reader allows answers "invalid JSON-RPC response", any other message
// that deep is skipped. Pure.
StdioLineReading read_stdio_line(std::string_view line, const nlohmann::json& id);

// Checks the launch (command 1 to 4096 bytes, at most 64 arguments of at most 4096 bytes, no
// NUL; else "invalid local stdio MCP connector launch" before anything starts), starts it in
// the connector environment policy through spawn_bounded_connector, completes the handshake
// (errors under "initialize local stdio MCP connector") and lists its tools as "local MCP
// connector". Once `timing.whole` passes: "MCP connector discovery timed out". The connector's
// process group is killed whatever the outcome.
boost::asio::awaitable<support::Result<std::vector<plugins::DiscoveredMcpTool>>>
discover_stdio_tools(StdioMcpLaunch launch, plugins::DiscoveryTiming timing = {});

}  // namespace velmor::engines
