/*
 * Gives callers the provenance text and the skill JSON, both taken from the types' wire
 * descriptions.
 */
#include "protocol/frozen_capabilities.hpp"

namespace velmor::protocol {

std::string_view provenance_name(CapabilityProvenance provenance) {
  return wire::Codec<CapabilityProvenance>::name(provenance);
}

nlohmann::json write_frozen_skill_value(const FrozenSkill& skill) {
  return wire::write_value(skill);
}

}  // namespace velmor::protocol
