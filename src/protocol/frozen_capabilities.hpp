#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.hpp"

namespace velmor::protocol {

// The platform's word on where a frozen capability comes from; nothing on the host branches on it.
enum class CapabilityProvenance { managed, ambient };
constexpr auto wire_enum(CapabilityProvenance) {
  return wire::enumeration<CapabilityProvenance>("CapabilityProvenance", "managed", "ambient");
}

struct FrozenPlugin {
  std::string identity;

  friend bool operator==(const FrozenPlugin&, const FrozenPlugin&) = default;
  static constexpr auto wire_description() {
    return wire::record<FrozenPlugin>("FrozenPlugin",
                                      wire::required("identity", &FrozenPlugin::identity));
  }
};

struct FrozenSkill {
  std::string identity;
  CapabilityProvenance provenance = CapabilityProvenance::managed;

  friend bool operator==(const FrozenSkill&, const FrozenSkill&) = default;
  static constexpr auto wire_description() {
    return wire::record<FrozenSkill>("FrozenSkill",
                                     wire::required("identity", &FrozenSkill::identity),
                                     wire::required("provenance", &FrozenSkill::provenance));
  }
};

struct FrozenMcpConnector {
  std::string connector_identity;
  CapabilityProvenance provenance = CapabilityProvenance::managed;

  friend bool operator==(const FrozenMcpConnector&, const FrozenMcpConnector&) = default;
  static constexpr auto wire_description() {
    return wire::record<FrozenMcpConnector>(
        "FrozenMcpConnector",
        wire::required("connector_identity", &FrozenMcpConnector::connector_identity),
        wire::required("provenance", &FrozenMcpConnector::provenance));
  }
};

// The capabilities fixed for a Run; lists keep the server's order and are not checked for
// duplicates here.
struct FrozenCapabilities {
  std::vector<FrozenPlugin> plugins;  // absent: empty
  std::vector<FrozenSkill> skills;
  std::vector<FrozenMcpConnector> mcp_connectors;

  friend bool operator==(const FrozenCapabilities&, const FrozenCapabilities&) = default;
  static constexpr auto wire_description() {
    return wire::record<FrozenCapabilities>(
        "FrozenCapabilities", wire::defaulted("plugins", &FrozenCapabilities::plugins),
        wire::required("skills", &FrozenCapabilities::skills),
        wire::required("mcp_connectors", &FrozenCapabilities::mcp_connectors));
  }
};

// A complete skill text handed to a Run by name and content; never installed on the host.
struct PlatformSkill {
  std::string name;
  std::string content;

  friend bool operator==(const PlatformSkill&, const PlatformSkill&) = default;
  static constexpr auto wire_description() {
    return wire::record<PlatformSkill>("PlatformSkill",
                                       wire::required("name", &PlatformSkill::name),
                                       wire::required("content", &PlatformSkill::content));
  }
};

// The wire text of a provenance: "managed" or "ambient".
std::string_view provenance_name(CapabilityProvenance provenance);
// {"identity": ..., "provenance": ...}, both always.
nlohmann::json write_frozen_skill_value(const FrozenSkill& skill);

}  // namespace velmor::protocol
