#pragma once

// A Run's capability projection: the capabilities frozen for it made available to its engine,
// and its platform MCP server when the Run calls for platform tools.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>

#include "capabilities/host_capabilities.hpp"
#include "platform_mcp/platform_mcp.hpp"
#include "protocol/claim.hpp"
#include "run_loop/run_loop.hpp"
#include "runs/capability_projection.hpp"
#include "runs/run_scratch.hpp"
#include "support/error.hpp"

namespace velmor::run_loop {

// None when the Run has no frozen capabilities and calls for no platform tools. An error fails
// the Run (`runtime_capability_unavailable`); a platform server that cannot start is logged as
// "platform_mcp_unavailable" and is an error only when the Run requires its tools.
boost::asio::awaitable<support::Result<std::optional<runs::CapabilityProjection>>>
prepare_run_capability_projection(const RunLoopArgs& args, const protocol::ClaimedRun& run,
                                  const runs::RunScratchDirectory& scratch,
                                  capabilities::HostCapabilities& capabilities,
                                  const std::filesystem::path& working_directory,
                                  const std::optional<platform_mcp::ManagementAccess>& management);

}  // namespace velmor::run_loop
