#pragma once

// Records of the skill inspection and installation: the stored inspection a user confirms, and
// the readiness answer of the preflight.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "capabilities/capability_inventory.hpp"
#include "capabilities/skill_directory.hpp"
#include "protocol/wire.hpp"
#include "support/error.hpp"

namespace velmor::capabilities {

// <library>/inspections/skill-<inspection id>.json. Unknown keys refuse the record; the preview
// itself ignores keys it does not know.
struct StoredSkillInspection {
  SkillInspection preview;
  nlohmann::json content;                  // the skill content object
  std::optional<std::string> source_path;  // the canonical directory that was read
};

support::Result<StoredSkillInspection> read_stored_skill_inspection(std::string_view text);
// Compact: preview (keys in its order), content, source_path (null when absent).
std::string write_stored_skill_inspection(const StoredSkillInspection& record);

enum class SkillReadiness { missing, ready, disabled, security_blocked };
constexpr auto wire_enum(SkillReadiness) {
  return protocol::wire::enumeration<SkillReadiness>("SkillReadiness", "missing", "ready",
                                                     "disabled", "security_blocked");
}

// The preflight answer for one identity; `release` is always written (null when missing).
struct StandaloneSkillReadiness {
  std::string identity;
  SkillReadiness status = SkillReadiness::missing;
  std::optional<InstalledSkill> release;

  friend bool operator==(const StandaloneSkillReadiness&,
                         const StandaloneSkillReadiness&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using R = StandaloneSkillReadiness;
    return wire::record<R>("StandaloneSkillReadiness", wire::required("identity", &R::identity),
                           wire::required("status", &R::status),
                           wire::optional("release", &R::release, wire::Write::null_when_none));
  }
};

}  // namespace velmor::capabilities
