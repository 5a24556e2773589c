#pragma once

// The tools a Run's agent sees on its platform MCP server: names, descriptions and input schemas
// word for word, listed in a fixed order as the Run's grants allow.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "platform_mcp/platform_tools.hpp"

namespace velmor::platform_mcp {

// The "tools" array of a tools/list answer, built afresh from the tool state: the three capability
// tools, "install_capability" while the management API runs and the Run holds its install grant
// (the grant lock is taken to see it), the task-operation tool, then the five conversation tools,
// each when its flag is set. Each entry has exactly
// "name", "description" and "inputSchema".
boost::asio::awaitable<nlohmann::json> list_tools(const PlatformTools& tools);

}  // namespace velmor::platform_mcp
