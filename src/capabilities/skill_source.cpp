#include "capabilities/skill_source.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace velmor::capabilities {
namespace {

struct KindNames {
  SkillSourceKind kind;
  std::string_view word;
};

constexpr std::array<KindNames, 4> kKinds{{
    {SkillSourceKind::local_directory, "local_directory"},
    {SkillSourceKind::local_archive, "local_archive"},
    {SkillSourceKind::git, "git"},
    {SkillSourceKind::https, "https"},
}};

const KindNames& names_of(SkillSourceKind kind) {
  for (const auto& names : kKinds) {
    if (names.kind == kind) return names;
  }
  return kKinds[0];
}

}  // namespace

std::string_view to_string(SkillSourceKind kind) { return names_of(kind).word; }

std::optional<SkillSourceKind> skill_source_kind(std::string_view word) {
  for (const auto& names : kKinds) {
    if (names.word == word) return names.kind;
  }
  return std::nullopt;
}

nlohmann::ordered_json to_json(const SkillSource& source) {
  nlohmann::ordered_json out;
  out["kind"] = to_string(source.kind);
  out["location"] = source.location;
  out["reference"] = source.reference ? nlohmann::ordered_json(*source.reference) : nullptr;
  return out;
}

support::Result<SkillSource> skill_source_from_json(const nlohmann::json& value) {
  using support::fail;
  if (!value.is_object()) return fail("Skill source must be a JSON object");
  SkillSource source;
  bool have_kind = false;
  bool have_location = false;
  for (const auto& [key, member] : value.items()) {
    if (key == "kind") {
      if (!member.is_string()) return fail("Skill source `kind` must be a string");
      const auto kind = skill_source_kind(member.get_ref<const std::string&>());
      if (!kind) {
        return fail(
            fmt::format("unknown Skill source kind \"{}\"", member.get_ref<const std::string&>()));
      }
      source.kind = *kind;
      have_kind = true;
    } else if (key == "location") {
      if (!member.is_string()) return fail("Skill source `location` must be a string");
      source.location = member.get<std::string>();
      have_location = true;
    } else if (key == "reference") {
      if (member.is_string()) {
        source.reference = member.get<std::string>();
      } else if (!member.is_null()) {
        return fail("Skill source `reference` must be a string or null");
      }
    } else {
      return fail(fmt::format("unknown Skill source key `{}`", key));
    }
  }
  if (!have_kind) return fail("missing Skill source key `kind`");
  if (!have_location) return fail("missing Skill source key `location`");
  return source;
}

}  // namespace velmor::capabilities
