#pragma once

// The derived identity and content digest of a standalone MCP connector. Both depend on their
// arguments alone, so an inspection and the later installation of the same declaration agree.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capabilities/capability_inventory.hpp"
#include "capabilities/release_store.hpp"
#include "support/error.hpp"

namespace velmor::capabilities {

// "direct:" + 16 hex digits + "/" + name. The digits hash the transport with the URL (without
// credentials, query and fragment) or with the npm package of "npx --yes <package>" or else the
// command; other arguments and the name take no part.
support::Result<std::string> direct_mcp_identity(std::string_view name,
                                                 const std::optional<std::string>& command,
                                                 const std::optional<std::string>& url,
                                                 std::span<const std::string> args);

// The connector content object {kind, name, version "local", transport, tools}.
nlohmann::json mcp_connector_content(std::string_view name, bool remote,
                                     std::span<const StoredMcpTool> tools);

// connector_content_digest of mcp_connector_content.
support::Result<std::string> standalone_mcp_content_digest(std::string_view name, bool remote,
                                                           std::span<const StoredMcpTool> tools);

class HostCapabilities;
struct PackageInstallation;

// The inventory entry of a standalone connector's installation record and release metadata.
// Fails when its configuration file cannot be read; a launch file that cannot be read counts
// as a stdio launch.
support::Result<InstalledMcpConnector> installed_mcp_connector(const HostCapabilities& capabilities,
                                                               const PackageInstallation& record,
                                                               StoredReleaseMetadata metadata);

// The capability report's entries for these tools: description, input_schema_digest, name and
// tool_id of each, in order.
nlohmann::json report_tool_entries(std::span<const StoredMcpTool> tools);

// The capability report entry of a standalone connector release; none for a release without a
// tool list or of a provenance that is not offered. Its tools are offered only while its
// configuration is usable.
support::Result<std::optional<nlohmann::json>> standalone_connector_report_entry(
    const HostCapabilities& capabilities, const StoredReleaseMetadata& metadata);

}  // namespace velmor::capabilities
