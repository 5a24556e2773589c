#pragma once

// Engine catalogue entries: what each execution engine offers to the platform. The Pi worker
// declares them in its ready message; the host writes them back out as the engine catalogue.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/trace_coverage.hpp"
#include "protocol/wire.hpp"

namespace velmor::protocol {

struct StructuredResultSupport {
  std::uint8_t max_enabled = 0;

  friend bool operator==(const StructuredResultSupport&, const StructuredResultSupport&) = default;
  static constexpr auto wire_description() {
    return wire::record<StructuredResultSupport>(
        "StructuredResultSupport",
        wire::required("max_enabled", &StructuredResultSupport::max_enabled));
  }
};

struct LiveTextSupport {
  bool structured_results = false;

  friend bool operator==(const LiveTextSupport&, const LiveTextSupport&) = default;
  static constexpr auto wire_description() {
    return wire::record<LiveTextSupport>(
        "LiveTextSupport",
        wire::required("structured_results", &LiveTextSupport::structured_results));
  }
};

struct AgentCapabilitySupport {
  bool plugins = false;
  bool skills = false;
  bool mcp_tools = false;

  friend bool operator==(const AgentCapabilitySupport&, const AgentCapabilitySupport&) = default;
  static constexpr auto wire_description() {
    return wire::record<AgentCapabilitySupport>(
        "AgentCapabilitySupport", wire::defaulted("plugins", &AgentCapabilitySupport::plugins),
        wire::required("skills", &AgentCapabilitySupport::skills),
        wire::required("mcp_tools", &AgentCapabilitySupport::mcp_tools));
  }
};

struct WorkerCatalogEntry {
  std::string engine_protocol;
  std::string display_name;
  bool is_default = false;  // "default" on the wire
  std::optional<StructuredResultSupport> structured_results;
  std::optional<LiveTextSupport> live_text;
  bool artifact_outputs = false;
  std::optional<AgentCapabilitySupport> agent_capabilities;
  std::optional<TraceCoverage> trace;

  friend bool operator==(const WorkerCatalogEntry&, const WorkerCatalogEntry&) = default;
  static constexpr auto wire_description() {
    return wire::record<WorkerCatalogEntry>(
        "WorkerCatalogEntry",
        wire::required("engine_protocol", &WorkerCatalogEntry::engine_protocol),
        wire::required("display_name", &WorkerCatalogEntry::display_name),
        wire::defaulted("default", &WorkerCatalogEntry::is_default),
        wire::optional("structured_results", &WorkerCatalogEntry::structured_results),
        wire::optional("live_text", &WorkerCatalogEntry::live_text),
        wire::defaulted("artifact_outputs", &WorkerCatalogEntry::artifact_outputs,
                        wire::Write::omit_default),
        wire::optional("agent_capabilities", &WorkerCatalogEntry::agent_capabilities),
        wire::optional("trace", &WorkerCatalogEntry::trace));
  }
};

// One entry as a JSON object: `default` always, `artifact_outputs` only when true, optional
// records only when present. Never fails.
nlohmann::json write_catalog_entry(const WorkerCatalogEntry& entry);

// The engine catalogue: the written entries, in order, as a JSON array. Never fails.
nlohmann::json engine_catalog(const std::vector<WorkerCatalogEntry>& entries);

}  // namespace velmor::protocol
