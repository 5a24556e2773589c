#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

// Where an inspected capability comes from. `kind` and the form of `location` belong to the
// inspection tool and the management API; they are carried here unchanged.
struct CapabilityInstallSource {
  std::string kind;
  std::string location;
  std::optional<std::string> reference;
  std::optional<std::string> plugin_name;

  friend bool operator==(const CapabilityInstallSource&, const CapabilityInstallSource&) = default;
  static constexpr auto wire_description() {
    return wire::record<CapabilityInstallSource>(
        "CapabilityInstallSource", wire::required("kind", &CapabilityInstallSource::kind),
        wire::required("location", &CapabilityInstallSource::location),
        wire::optional("reference", &CapabilityInstallSource::reference),
        wire::optional("plugin_name", &CapabilityInstallSource::plugin_name));
  }
};

// The platform's grant that lets one Run install one inspected capability. The host never sends
// it, so it has no writer.
struct CapabilityInstallAuthorization {
  std::string kind;  // "skill", "plugin" or "mcp_connector" in practice; not checked here
  CapabilityInstallSource source;
  support::Uuid inspection_id;
  std::string content_digest;  // not checked here
  std::string name;

  friend bool operator==(const CapabilityInstallAuthorization&,
                         const CapabilityInstallAuthorization&) = default;
  static constexpr auto wire_description() {
    return wire::record<CapabilityInstallAuthorization>(
        "CapabilityInstallAuthorization",
        wire::required("kind", &CapabilityInstallAuthorization::kind),
        wire::required("source", &CapabilityInstallAuthorization::source),
        wire::required("inspection_id", &CapabilityInstallAuthorization::inspection_id),
        wire::required("content_digest", &CapabilityInstallAuthorization::content_digest),
        wire::required("name", &CapabilityInstallAuthorization::name));
  }
};

// The whole body of the authorisation answer.
support::Result<CapabilityInstallAuthorization> read_capability_install_authorization(
    std::string_view text);
// The inspection tool's `source` argument.
support::Result<CapabilityInstallSource> read_capability_install_source(
    const nlohmann::json& value);
// `kind`, `location`, then `reference` and `plugin_name` only when present.
nlohmann::json write_capability_install_source_value(const CapabilityInstallSource& source);

}  // namespace velmor::protocol
