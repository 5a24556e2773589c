#pragma once

// What a Run may use of the host's capabilities, built once per Run before its engine starts and
// handed to the engine. Destroying it stops the Run's platform MCP server.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform_mcp/platform_mcp.hpp"

namespace velmor::runs {

struct CapabilityProjection {
  // The Run's read-only skill view; none for "codex" and for Runs without skills.
  std::optional<std::filesystem::path> skill_view;
  // Plugin directories the engine loads by itself.
  std::vector<std::string> plugin_directories;
  // "codex": the content digest of the release resolved for each of plugin_directories, in the
  // same order. Codex loads its own installed copy, which must be of that release.
  std::vector<std::string> plugin_content_digests;
  // MCP servers the engine must have connected ("plugin:<plugin>:<component>" names, then the
  // frozen connectors' keys, then "velmor_platform" when platform tools are required).
  std::vector<std::string> required_mcp_servers;
  // MCP servers the engine may lack.
  std::vector<std::string> optional_mcp_servers;
  // MCP server name -> launch or endpoint object. Holds secrets (tokens): never log it.
  nlohmann::json mcp_servers = nlohmann::json::object();
  // The Run's platform MCP server, when one runs.
  std::optional<platform_mcp::PlatformMcp> platform_mcp;
};

}  // namespace velmor::runs
