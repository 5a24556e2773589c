/*
 * Binds the generic wire functions to the install records: the authorization is parsed from text,
 * while a source on its own is read from and written to JSON values.
 */
#include "protocol/capability_install.hpp"

namespace velmor::protocol {

support::Result<CapabilityInstallAuthorization> read_capability_install_authorization(
    std::string_view text) {
  return wire::read_text<CapabilityInstallAuthorization>(text);
}

support::Result<CapabilityInstallSource> read_capability_install_source(
    const nlohmann::json& value) {
  return wire::read_value<CapabilityInstallSource>(value);
}

nlohmann::json write_capability_install_source_value(const CapabilityInstallSource& source) {
  return wire::write_value(source);
}

}  // namespace velmor::protocol
