#pragma once

// The capability tools of a Run's platform MCP server: capability search (relayed to the platform
// server), marketplace search and source inspection (through the local management API), and the
// installation of the one inspection the platform authorised for the Run. The management bearer
// goes only to the management API: never into an answer, never into a log line.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform_mcp/platform_tool_calls.hpp"
#include "platform_mcp/platform_tools.hpp"

namespace velmor::platform_mcp {

// At most this many entries on a marketplace page; "total_matches" gives the full count.
inline constexpr std::size_t kMarketplacePageEntries = 16;
// A longer marketplace query (in code points, before trimming) is refused.
inline constexpr std::size_t kMarketplaceQueryLimit = 256;
// The platform server has this long to confirm an installation.
inline constexpr std::chrono::seconds kInstallAuthorizationTimeout{15};

// The management API's path segment of a capability kind: "skills", "plugins" or
// "mcp-connectors"; none for any other kind.
std::optional<std::string_view> management_path(std::string_view kind);

// The page of the usable marketplaces' plugins in `inventory` (the management API's
// GET /capability-manager answer) that match `query` (none, or trimmed and lower-cased to
// nothing, matches all). Tolerates any shape of inventory. Throws std::bad_expected_access when
// the system's Unicode library cannot be loaded (the search tool checks that first).
nlohmann::json marketplace_page(const nlohmann::json& inventory, const std::optional<std::string>& query);

// The tools, as the call frame runs them once their permission holds. `arguments` is an object.
boost::asio::awaitable<ToolOutcome> search_capabilities(const PlatformTools& tools,
                                                        nlohmann::json arguments);
boost::asio::awaitable<ToolOutcome> search_marketplace(const PlatformTools& tools,
                                                       nlohmann::json arguments);
boost::asio::awaitable<ToolOutcome> inspect_capability_source(const PlatformTools& tools,
                                                              nlohmann::json arguments);
// Holds the Run's install grant lock for the whole call, so installs of one Run go one at a time.
boost::asio::awaitable<ToolOutcome> install_capability(const PlatformTools& tools,
                                                       nlohmann::json arguments);

}  // namespace velmor::platform_mcp
