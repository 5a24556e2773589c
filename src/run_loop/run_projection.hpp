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

// The frozen skills, plugins and MCP connectors of `run` made available to its engine, without
// a platform server; none when nothing is frozen. Synchronous file work under the plugin
// content lock: call it from the blocking pool. What it wrote stays in `scratch` on failure.
support::Result<std::optional<runs::CapabilityProjection>> prepare_capability_projection_with_uv(
    const protocol::ClaimedRun& run, const std::optional<std::filesystem::path>& working_directory,
    const std::filesystem::path& scratch, capabilities::HostCapabilities& capabilities,
    const std::optional<std::filesystem::path>& uv);

// None when the Run has no frozen capabilities and calls for no platform tools. An error fails
// the Run (`runtime_capability_unavailable`); a platform server that cannot start is logged as
// "platform_mcp_unavailable" and is an error only when the Run requires its tools. Each call
// starts afresh: what an earlier, failed call left in `scratch` goes first, so a failed
// projection can be tried again.
boost::asio::awaitable<support::Result<std::optional<runs::CapabilityProjection>>>
prepare_run_capability_projection(const RunLoopArgs& args, const protocol::ClaimedRun& run,
                                  const runs::RunScratchDirectory& scratch,
                                  capabilities::HostCapabilities& capabilities,
                                  std::filesystem::path working_directory,
                                  std::optional<platform_mcp::ManagementAccess> management);

}  // namespace velmor::run_loop
