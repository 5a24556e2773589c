#pragma once

// How MCP connectors are reached and configured: the launch file of a standalone connector
// release, the environment references that bind a connector's variables to the daemon's own
// environment, and the stored configuration that holds them. Values of host variables are read
// from the daemon's environment when needed and never stored.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/process_spawn.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

// One binding: the connector's server receives the value of the daemon's variable `host_name`
// under `connector_name` (an environment variable, or a header of a remote connector).
struct ConnectorEnvironmentReference {
  std::string connector_name;
  std::string host_name;

  friend bool operator==(const ConnectorEnvironmentReference&,
                         const ConnectorEnvironmentReference&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using R = ConnectorEnvironmentReference;
    return wire::record<R>("ConnectorEnvironmentReference",
                           wire::required("connector_name", &R::connector_name),
                           wire::required("host_name", &R::host_name));
  }
};

// <capability dir>/connector-configurations/<connector_release_id>.json.
struct ConnectorConfiguration {
  support::Uuid connector_release_id;  // a standalone release id or a plugin component id
  std::vector<ConnectorEnvironmentReference> environment;
  bool verified = true;

  friend bool operator==(const ConnectorConfiguration&, const ConnectorConfiguration&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using C = ConnectorConfiguration;
    return wire::record<C>("ConnectorConfiguration",
                           wire::required("connector_release_id", &C::connector_release_id),
                           wire::defaulted("environment", &C::environment),
                           wire::defaulted("verified", &C::verified));
  }
};

// What the management API shows of a configuration.
struct ConnectorConfigurationSummary {
  std::vector<ConnectorEnvironmentReference> environment;
  bool usable = false;

  friend bool operator==(const ConnectorConfigurationSummary&,
                         const ConnectorConfigurationSummary&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using S = ConnectorConfigurationSummary;
    return wire::record<S>("ConnectorConfigurationSummary",
                           wire::required("environment", &S::environment),
                           wire::required("usable", &S::usable));
  }
};

// <capability dir>/connectors/<release id>.json: a command with arguments, or a remote URL.
struct ConnectorLaunch {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> url;  // present exactly for a remote connector

  friend bool operator==(const ConnectorLaunch&, const ConnectorLaunch&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using L = ConnectorLaunch;
    return wire::record<L>("ConnectorLaunch", wire::defaulted("command", &L::command),
                           wire::defaulted("args", &L::args),
                           wire::optional("url", &L::url, wire::Write::null_when_none));
  }
};

// At most 32 references; names of 1 to 128 bytes ([A-Za-z_][A-Za-z0-9_]*), none reserved, no
// connector name twice. Errors: "MCP Connector environment references exceed their bound",
// "MCP Connector environment reference is invalid".
support::Status validate_environment_references(
    std::span<const ConnectorEnvironmentReference> references);

// Whether the name, ASCII letters upper-cased, begins with "VELMOR_".
bool reserved_environment_name(std::string_view name);

// Validates, then reads each host variable from the daemon's environment now: (connector name,
// value) pairs in reference order. An unset variable fails with "Host environment variable <name>
// is not set for this Runtime Host"; the empty value counts as set. The error never holds a value.
support::Result<std::vector<support::process::EnvVar>> resolve_environment_references(
    std::span<const ConnectorEnvironmentReference> references);

// Verified, valid references, and every host variable set now.
bool configuration_usable(const ConnectorConfiguration& configuration);

std::filesystem::path connector_configuration_path(const std::filesystem::path& capability_dir,
                                                   const support::Uuid& id);
std::filesystem::path connector_launch_path(const std::filesystem::path& capability_dir,
                                            const support::Uuid& release_id);

// Removes what interrupted connector installs left in `capability_dir`: temporaries of launch and
// configuration writes, and launch files whose release was never stored. Only safe while no
// install can be at work (when the store opens). What cannot be removed is logged and left; it
// never keeps the store from opening.
void sweep_connector_leftovers(const std::filesystem::path& capability_dir);

// The identity with every character but ASCII letters, digits and "-" replaced by one "_".
std::string sanitised_data_directory_name(std::string_view identity);

}  // namespace velmor::capabilities
