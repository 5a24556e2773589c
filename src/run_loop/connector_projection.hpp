#pragma once

// The MCP connectors frozen for a Run, turned into the entries its engine starts or reaches:
// a local command with its environment and working directory, or a remote endpoint with its
// headers. Configured values are read from the daemon's environment now and never stored; the
// entries hold them, so they are never logged.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/host_capabilities.hpp"
#include "plugins/plugin_library.hpp"
#include "protocol/frozen_capabilities.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::run_loop {

// A plugin of the Run with the directory it was projected to.
struct ResolvedPluginRelease {
  plugins::PluginRelease release;
  std::filesystem::path directory;
};

// "velmor_" and the id's 32 lower-case hexadecimal digits.
std::string connector_server_name(const support::Uuid& id);

// Server name -> entry, one per distinct connector. A component of `plugins` wins over a
// standalone installation of the same identity. The first failure ends the projection.
support::Result<nlohmann::json> project_mcp_connectors(
    const capabilities::HostCapabilities& capabilities, const plugins::PluginLibrary& library,
    std::span<const protocol::FrozenMcpConnector> connectors,
    std::span<const ResolvedPluginRelease> plugins,
    const std::filesystem::path& working_directory,
    const std::optional<std::filesystem::path>& uv);

}  // namespace velmor::run_loop
