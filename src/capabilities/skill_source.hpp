#pragma once

// Where a skill came from, as the user named it. Shared by skill previews, inspection records and
// release metadata.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol/wire.hpp"
#include "support/error.hpp"

namespace velmor::capabilities {

enum class SkillSourceKind { local_directory, local_archive, git, https };
constexpr auto wire_enum(SkillSourceKind) {
  return protocol::wire::enumeration<SkillSourceKind>("SkillSourceKind", "local_directory",
                                                      "local_archive", "git", "https");
}

// The wire word: "local_directory", "local_archive", "git" or "https".
std::string_view to_string(SkillSourceKind kind);
// The name hashed into direct identities: "LocalDirectory", "LocalArchive", "Git" or "Https".
std::string_view identity_kind_name(SkillSourceKind kind);

struct SkillSource {
  SkillSourceKind kind = SkillSourceKind::local_directory;
  std::string location;                  // a path for the local kinds, a URL for git and https
  std::optional<std::string> reference;  // the Git ref of a git source

  friend bool operator==(const SkillSource&, const SkillSource&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    return wire::record<SkillSource>(
        "SkillSource", wire::required("kind", &SkillSource::kind),
        wire::required("location", &SkillSource::location),
        wire::optional("reference", &SkillSource::reference, wire::Write::null_when_none));
  }
};

// {"kind":..,"location":..,"reference":..|null}, keys in this order, `reference` always written.
nlohmann::ordered_json to_json(const SkillSource& source);

// Reads the object form: `kind` and `location` required, `reference` optional (string or null);
// unknown keys and unknown kinds are refused.
support::Result<SkillSource> skill_source_from_json(const nlohmann::json& value);

}  // namespace velmor::capabilities
