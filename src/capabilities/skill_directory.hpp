#pragma once

// Reading a skill directory from the file system into a skill content object and a preview.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "capabilities/skill_source.hpp"
#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

// The preview of an inspected skill, shown to the user and kept in inspection records.
struct SkillInspection {
  support::Uuid inspection_id;
  std::string identity;
  std::string name;
  std::string description;
  std::string version;  // the string `version` of the manifest's metadata, else "local"
  std::string content_digest;
  std::uint64_t file_count = 0;
  SkillSource source;
  std::optional<std::string> resolved_commit;

  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using S = SkillInspection;
    return wire::record<S>(
        "SkillInspection", wire::required("inspection_id", &S::inspection_id),
        wire::required("identity", &S::identity), wire::required("name", &S::name),
        wire::required("description", &S::description), wire::required("version", &S::version),
        wire::required("content_digest", &S::content_digest),
        wire::required("file_count", &S::file_count), wire::required("source", &S::source),
        wire::optional("resolved_commit", &S::resolved_commit, wire::Write::null_when_none));
  }
};

// Keys in declaration order; `resolved_commit` always written (null when absent).
nlohmann::ordered_json to_json(const SkillInspection& preview);

// Every key but `resolved_commit` required; unknown keys ignored.
support::Result<SkillInspection> skill_inspection_from_json(const nlohmann::json& value);

// Bounds on a skill directory, which comes from outside.
inline constexpr std::size_t kMaxSkillFiles = 128;
inline constexpr std::size_t kMaxSkillBytes = 2 * 1024 * 1024;

struct SkillSourceRead {
  // {"files":[{"content"|"content_base64":..,"path":..},...]} in ascending path order.
  nlohmann::json content;
  // Identity "velmor/local/<name>", nil inspection id, source {local_directory, canonical path}.
  SkillInspection preview;
};

// Reads the skill at `directory` (a link at `directory` itself is followed; none below it is).
// Each file's size is checked against the remaining budget before it is read, and every file is
// opened through directory descriptors. Writes nothing. Errors: "Skill source is not a
// directory", "Skill source contains a symbolic link", "Skill source contains an unsupported
// file", "Skill source exceeds bounded file limits", "Skill source has no root SKILL.md",
// "SKILL.md must be UTF-8" (context), the errors of skill_manifest::parse, file-system errors.
support::Result<SkillSourceRead> read_skill_source(const std::filesystem::path& directory);

// As read_skill_source, for the open directory `directory_fd` (borrowed; nothing in it is
// followed). The preview's source location is empty.
support::Result<SkillSourceRead> read_skill_source_at(int directory_fd);

}  // namespace velmor::capabilities
