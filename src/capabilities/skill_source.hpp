#pragma once

// Where a skill came from, as the user named it. Shared by skill previews, inspection records and
// release metadata.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmor::capabilities {

enum class SkillSourceKind { local_directory, local_archive, git, https };

// The wire word: "local_directory", "local_archive", "git" or "https".
std::string_view to_string(SkillSourceKind kind);
// Reads a wire word; any other text is an unknown variant (none).
std::optional<SkillSourceKind> skill_source_kind(std::string_view word);

struct SkillSource {
  SkillSourceKind kind = SkillSourceKind::local_directory;
  std::string location;                  // a path for the local kinds, a URL for git and https
  std::optional<std::string> reference;  // the Git ref of a git source

  friend bool operator==(const SkillSource&, const SkillSource&) = default;
};

// {"kind":..,"location":..,"reference":..|null}, keys in this order, `reference` always written.
nlohmann::ordered_json to_json(const SkillSource& source);

// Reads the object form: `kind` and `location` required, `reference` optional (string or null);
// any other key, or a value of the wrong type, is refused.
support::Result<SkillSource> skill_source_from_json(const nlohmann::json& value);

}  // namespace velmor::capabilities
