#include "capabilities/skill_source.hpp"

namespace velmor::capabilities {

std::string_view to_string(SkillSourceKind kind) {
  return wire_enum(kind).values[static_cast<std::size_t>(kind)];
}

nlohmann::ordered_json to_json(const SkillSource& source) {
  return nlohmann::ordered_json::parse(protocol::wire::write_text(source));
}

support::Result<SkillSource> skill_source_from_json(const nlohmann::json& value) {
  return protocol::wire::read_value<SkillSource>(value);
}

}  // namespace velmor::capabilities
