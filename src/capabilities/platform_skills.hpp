#pragma once

// Skills the platform hands a Run by name and content: written as files for the Run's engine,
// announced by an instruction appendix, and digested as a set.

#include <filesystem>
#include <span>
#include <string>

#include "protocol/frozen_capabilities.hpp"
#include "support/error.hpp"

namespace velmor::capabilities::platform_skills {

// Checks every skill first (its content must parse as a SKILL.md whose name equals the skill's
// name, starts with "velmor-" and is not repeated; else "Invalid or duplicate Platform Skill
// name" or the parse error), then writes each content byte for byte to a new file
// <directory>/<name>/SKILL.md and returns the appendix naming those files. An empty list returns
// "" and touches nothing. A write failure stops at that skill; earlier files stay.
support::Result<std::string> prepare(std::span<const protocol::PlatformSkill> skills,
                                     const std::filesystem::path& directory);

// SHA-256 (lower-case hex) of the set: independent of the list's order, sensitive to every name
// and content byte. Never fails.
std::string digest(std::span<const protocol::PlatformSkill> skills);

}  // namespace velmor::capabilities::platform_skills
