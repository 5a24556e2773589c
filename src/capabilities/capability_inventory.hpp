#pragma once

// The installed standalone capabilities as the management API lists them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/connector_launch.hpp"
#include "capabilities/skill_source.hpp"
#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

// One installed standalone skill: its installation record joined with its current release's
// metadata. Only written; `source`, `resolved_commit` and `file_count` are left out when absent.
struct InstalledSkill {
  support::Uuid id;  // the current release id
  std::string name;
  std::string identity;
  std::string description;
  std::string version;
  std::string content_digest;
  std::string provenance;
  bool enabled = false;
  bool required = false;
  bool security_blocked = false;
  std::string update_policy;
  std::optional<SkillSource> source;
  std::optional<std::string> resolved_commit;
  std::optional<std::uint64_t> file_count;

  friend bool operator==(const InstalledSkill&, const InstalledSkill&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using S = InstalledSkill;
    return wire::record<S>(
        "InstalledSkill", wire::required("id", &S::id), wire::required("name", &S::name),
        wire::required("identity", &S::identity), wire::required("description", &S::description),
        wire::required("version", &S::version),
        wire::required("content_digest", &S::content_digest),
        wire::required("provenance", &S::provenance), wire::required("enabled", &S::enabled),
        wire::required("required", &S::required),
        wire::required("security_blocked", &S::security_blocked),
        wire::required("update_policy", &S::update_policy), wire::optional("source", &S::source),
        wire::optional("resolved_commit", &S::resolved_commit),
        wire::optional("file_count", &S::file_count));
  }
};

// A tool of an installed connector.
struct InstalledMcpTool {
  std::string id;  // the tool's tool_id
  std::string name;
  std::string description;

  friend bool operator==(const InstalledMcpTool&, const InstalledMcpTool&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using T = InstalledMcpTool;
    return wire::record<T>("InstalledMcpTool", wire::required("id", &T::id),
                           wire::required("name", &T::name),
                           wire::required("description", &T::description));
  }
};

// One installed standalone MCP connector: its installation record joined with its current
// release's metadata, launch file and configuration. Only written; every key always.
struct InstalledMcpConnector {
  support::Uuid id;  // the current release id: the key of its launch file and configuration
  std::string identity;
  std::string name;
  std::string description;
  std::string version;
  std::string content_digest;
  std::string provenance;
  bool enabled = false;
  bool required = false;
  bool security_blocked = false;
  std::string update_policy;
  std::string transport;      // "remote" when the launch file has a URL, else "stdio"
  std::string configuration;  // "configured" or "required"
  bool configuration_ready = false;
  std::vector<ConnectorEnvironmentReference> environment;
  std::string readiness;  // "disabled", "ready" or "degraded"
  std::uint64_t tool_count = 0;
  std::vector<InstalledMcpTool> tools;

  friend bool operator==(const InstalledMcpConnector&, const InstalledMcpConnector&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using C = InstalledMcpConnector;
    return wire::record<C>(
        "InstalledMcpConnector", wire::required("id", &C::id),
        wire::required("identity", &C::identity), wire::required("name", &C::name),
        wire::required("description", &C::description), wire::required("version", &C::version),
        wire::required("content_digest", &C::content_digest),
        wire::required("provenance", &C::provenance), wire::required("enabled", &C::enabled),
        wire::required("required", &C::required),
        wire::required("security_blocked", &C::security_blocked),
        wire::required("update_policy", &C::update_policy),
        wire::required("transport", &C::transport),
        wire::required("configuration", &C::configuration),
        wire::required("configuration_ready", &C::configuration_ready),
        wire::required("environment", &C::environment),
        wire::required("readiness", &C::readiness), wire::required("tool_count", &C::tool_count),
        wire::required("tools", &C::tools));
  }
};

// The standalone inventory. Both lists are sorted by name (bytes), then by id.
struct CapabilityInventory {
  std::filesystem::path library_path;
  std::vector<InstalledSkill> skills;
  std::vector<InstalledMcpConnector> mcp_connectors;
};

}  // namespace velmor::capabilities
