#pragma once

// The installed standalone capabilities as the management API lists them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

// The standalone inventory. Both lists are sorted by name (bytes), then by id. MCP connectors
// are not listed here yet: records of that kind are read and left out.
struct CapabilityInventory {
  std::filesystem::path library_path;
  std::vector<InstalledSkill> skills;
};

}  // namespace velmor::capabilities
