#pragma once

// The plugin routes of the management API: staging a plugin from its source, installing,
// reading, enabling, re-policing, updating and removing it, around the plugin library.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "management/management_error.hpp"
#include "management/management_state.hpp"
#include "plugins/plugin_library.hpp"
#include "support/http_server.hpp"
#include "support/uuid.hpp"

namespace velmor::management {

using RouteAnswer = std::expected<support::http::ServerResponse, ManagementError>;

// The plugin library under <capability dir>/library; 500 "plugin_library_unavailable".
std::expected<plugins::PluginLibrary, ManagementError> plugin_library(const ManagementState& state);

// How long an https plugin download may take in all, and without a byte arriving.
struct PluginDownloadLimits {
  std::chrono::milliseconds total{std::chrono::seconds(300)};
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
};

// Fetches what `source` names and stages it in `library`. Failures are the answers of the
// inspection route (413, 422 and 500 codes of the plugin staging). A local location holding a
// NUL is refused as one that cannot be read.
boost::asio::awaitable<std::expected<plugins::PluginInspection, ManagementError>>
inspect_plugin_source(plugins::PluginSource source, const plugins::PluginLibrary& library,
                      PluginDownloadLimits limits = {});

// Checks the staged plugin's MCP connectors against this host before it is installed: every
// host variable a connector takes must be set. 422 "plugin_inspection_unavailable" or
// "plugin_mcp_environment_unavailable".
std::expected<void, ManagementError> register_plugin_connector_configs(
    const ManagementState& state, const plugins::PluginLibrary& library,
    const support::Uuid& inspection_id);

// Where the Codex-native copy is made among the activation steps: the install and update
// routes make it first, so that Codex's refusal leaves nothing behind; an automatic update
// makes it once the connector configurations are in place.
enum class NativeStep { before_connectors, after_connectors };

// Activates the staged inspection `inspection_id` of `digest`: the Codex-native copy (when Codex
// is on this host; 422 "plugin_native_install_failed"), the plugin's connector configurations,
// then the library install (422 `install_failure_code`). When the connector step or the library
// install fails after Codex's part and the library does not hold the new release, Codex's
// previous installed copy, manifest and receipt are put back before the answer (see
// engines::NativeInstall); the connector configurations registered stay. The Codex projection
// lock is held for writing from the Codex-native copy until that has ended, so Codex Runs with
// plugins are refused meanwhile, and a cancellation does not cut any of it short.
boost::asio::awaitable<std::expected<plugins::InstalledPlugin, ManagementError>>
activate_plugin_inspection(const ManagementState& state, const plugins::PluginLibrary& library,
                           const support::Uuid& inspection_id, const std::string& digest,
                           NativeStep native_step, std::string install_failure_code);

// Handlers: the path's plugin id (when the route has one) and the body read by its record.
boost::asio::awaitable<RouteAnswer> inspect_plugin(ManagementState state,
                                                   std::optional<support::Uuid> id,
                                                   nlohmann::json body);
boost::asio::awaitable<RouteAnswer> install_plugin(ManagementState state,
                                                   std::optional<support::Uuid> id,
                                                   nlohmann::json body);
boost::asio::awaitable<RouteAnswer> read_plugin(ManagementState state,
                                                std::optional<support::Uuid> id,
                                                nlohmann::json body);
boost::asio::awaitable<RouteAnswer> remove_plugin(ManagementState state,
                                                  std::optional<support::Uuid> id,
                                                  nlohmann::json body);
boost::asio::awaitable<RouteAnswer> set_plugin_enabled(ManagementState state,
                                                       std::optional<support::Uuid> id,
                                                       nlohmann::json body);
boost::asio::awaitable<RouteAnswer> set_plugin_update_policy(ManagementState state,
                                                             std::optional<support::Uuid> id,
                                                             nlohmann::json body);
boost::asio::awaitable<RouteAnswer> update_plugin(ManagementState state,
                                                  std::optional<support::Uuid> id,
                                                  nlohmann::json body);

}  // namespace velmor::management
