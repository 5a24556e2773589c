#pragma once

// The front matter of a skill's SKILL.md and the skill-name rules. Nothing here touches the file
// system: callers hand in text and paths.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace velmor::capabilities {

struct SkillManifest {
  std::string name;
  std::string description;
  // Any YAML values, as JSON values; empty when the front matter has no `metadata`.
  std::map<std::string, nlohmann::json> metadata;
  std::optional<std::string> compatibility;
};

namespace skill_manifest {

// Limits on the YAML text between the delimiters, which comes from outside. They are checked
// while it is read, before any alias could be expanded or any value built past them.
inline constexpr std::size_t kMaxFrontMatterBytes = 64 * 1024;
inline constexpr std::size_t kMaxNestingDepth = 32;

// Extracts the front matter of a whole SKILL.md text, reads it (YAML 1.2 core schema, no
// aliases, limits above) and validates it. Errors: "SKILL.md has no YAML frontmatter",
// "SKILL.md frontmatter is not closed", the context "Invalid SKILL.md YAML frontmatter" over the
// reader's error, or the name, description and compatibility errors.
support::Result<SkillManifest> parse(std::string_view skill_md);

// The skill-name grammar: 1 to 64 characters, lower-case letters or digits (Unicode sense)
// separated by single hyphens.
support::Status validate_name(std::string_view name);

// The last component of `directory` must be exactly `name`; fails with
// "Skill directory name must match its SKILL.md name: <name>".
support::Status validate_directory(std::string_view name, const std::filesystem::path& directory);

}  // namespace skill_manifest
}  // namespace velmor::capabilities
