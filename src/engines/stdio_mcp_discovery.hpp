#pragma once

// Tool discovery of local MCP connectors: the connector is started as a child speaking MCP over
// its standard input and output (one JSON-RPC message per line), listed and ended.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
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

// Checks the launch (command 1 to 4096 bytes, at most 64 arguments of at most 4096 bytes, no
// NUL; else "invalid local stdio MCP connector launch" before anything starts), starts it in
// the connector environment policy through spawn_bounded_connector, completes the handshake
// (errors under "initialize local stdio MCP connector") and lists its tools as "local MCP
// connector". Once `timing.whole` passes: "MCP connector discovery timed out". The connector's
// process group is killed whatever the outcome.
boost::asio::awaitable<support::Result<std::vector<plugins::DiscoveredMcpTool>>>
discover_stdio_tools(StdioMcpLaunch launch, plugins::DiscoveryTiming timing = {});

}  // namespace velmor::engines
