/*
 * Gives a skill source its two sets of names and its JSON form. Both JSON directions use the wire
 * description, which fixes key order and refusals.
 */
#include "capabilities/skill_source.hpp"

namespace velmor::capabilities {

std::string_view to_string(SkillSourceKind kind) {
  // The enumerator's number is the index, so the word list must keep the enum's order.
  return wire_enum(kind).values[static_cast<std::size_t>(kind)];
}

std::string_view identity_kind_name(SkillSourceKind kind) {
  switch (kind) {
    case SkillSourceKind::local_directory:
      return "LocalDirectory";
    case SkillSourceKind::local_archive:
      return "LocalArchive";
    case SkillSourceKind::git:
      return "Git";
    case SkillSourceKind::https:
      return "Https";
  }
  return "";
}

nlohmann::ordered_json to_json(const SkillSource& source) {
  return nlohmann::ordered_json::parse(protocol::wire::write_text(source));
}

support::Result<SkillSource> skill_source_from_json(const nlohmann::json& value) {
  return protocol::wire::read_value<SkillSource>(value);
}

}  // namespace velmor::capabilities
