/*
 * Builds one JSON object that maps server names to the entries an engine uses to reach its MCP
 * connectors. Each frozen connector is looked up among the Run's plugin components first and in
 * the host's inventory second. Either way the result is a remote entry (url and headers) or a
 * local one (command, args, env and cwd), with the user's configured values laid over it. An error
 * from any step is passed straight up, so the caller gets the full object or none.
 */
#include "run_loop/connector_projection.hpp"

#include <algorithm>
#include <utility>

#include "plugins/plugin_mcp.hpp"
#include "support/url_target.hpp"
#include "support/utf8.hpp"

namespace velmor::run_loop {

namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

using ConfiguredValues = std::vector<std::pair<std::string, std::string>>;

// The values of a connector's verified configuration, read from the daemon's environment now.
// None when there is no usable configuration and none is needed.
support::Result<ConfiguredValues> configured_values(
    const capabilities::HostCapabilities& capabilities, const support::Uuid& id,
    bool configuration_needed) {
  // Three results are kept apart: a failed lookup is an error, a missing or unverified record is
  // an error only when configuration is needed, and otherwise it counts as an empty list.
  auto record = capabilities.connector_configuration(id);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record || !(*record)->verified) {
    if (configuration_needed) return support::fail("connector configuration unavailable");
    return ConfiguredValues{};
  }
  auto pairs = capabilities::resolve_environment_references((*record)->environment);
  if (!pairs) return std::unexpected(std::move(pairs.error()));
  ConfiguredValues values;
  values.reserve(pairs->size());
  for (auto& pair : *pairs) {
    // These strings end up in JSON, and nlohmann::json throws when it serializes a string that is
    // not valid UTF-8. Checking here turns that into an ordinary error, whose text names neither
    // the variable nor its value.
    if (!support::utf8::is_valid(pair.name)) return support::fail("invalid environment name");
    if (!support::utf8::is_valid(pair.value)) return support::fail("invalid environment value");
    values.emplace_back(std::move(pair.name), std::move(pair.value));
  }
  return values;
}

// Configured values become headers and replace those already present. HTTP header names ignore
// case but JSON keys do not, so every spelling is erased before the insert: a configured
// "authorization" removes an existing "Authorization" instead of being sent beside it.
json remote_entry(std::string url, json headers, const ConfiguredValues& values) {
  for (const auto& [name, value] : values) {
    for (auto it = headers.begin(); it != headers.end();) {
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      it = support::iequals(it.key(), name) ? headers.erase(it) : std::next(it);
    }
    headers[name] = value;
  }
  return {{"url", std::move(url)}, {"headers", std::move(headers)}};
}

// Unlike headers, environment names are matched exactly, so "Path" and "PATH" stay two variables.
// A configured value replaces one of the same name in `env`.
json local_entry(std::string command, std::vector<std::string> args, json env,
                 const ConfiguredValues& values, const stdfs::path& cwd) {
  for (const auto& [name, value] : values) env[name] = value;
  return {{"command", std::move(command)},
          {"args", std::move(args)},
          {"env", std::move(env)},
          {"cwd", support::utf8::lossy(cwd.native())}};
}

// The first match in plugin order wins. `owner` and the result point into `plugins`, so they are
// valid only as long as that span's elements; without a match `owner` is left untouched.
const plugins::PluginComponent* find_component(std::span<const ResolvedPluginRelease> plugins,
                                               std::string_view identity,
                                               const ResolvedPluginRelease** owner) {
  for (const auto& plugin : plugins) {
    for (const auto& component : plugin.release.components) {
      if (component.identity == identity) {
        *owner = &plugin;
        return &component;
      }
    }
  }
  return nullptr;
}

// A component with a url becomes a remote entry and returns before any of the launch steps, so
// `uv` and the library matter only to local ones.
support::Result<json> plugin_connector_entry(const capabilities::HostCapabilities& capabilities,
                                             const plugins::PluginLibrary& library,
                                             const ResolvedPluginRelease& plugin,
                                             const plugins::PluginComponent& component,
                                             const std::optional<stdfs::path>& uv) {
  if (component.kind != plugins::PluginComponentKind::mcp_connector) {
    return support::fail("Plugin component is not an MCP Connector");
  }
  const std::string root = support::utf8::lossy(plugin.directory.native());
  const stdfs::path data_directory = capabilities.plugin_data_directory(component.identity);
  const std::string data = support::utf8::lossy(data_directory.native());
  // A plugin component needs a verified configuration only if it declares environment entries; one
  // that declares none still gets the configured values if a verified record exists.
  const bool configuration_needed = !component.environment.empty();

  if (component.url) {
    auto values = configured_values(capabilities, component.id, configuration_needed);
    if (!values) return std::unexpected(std::move(values.error()));
    std::string url = plugins::plugin_mcp::expand_plugin_placeholders(*component.url, root, data);
    json headers = json::object();
    for (const auto& [name, value] : component.headers) headers[name] = value;
    return remote_entry(std::move(url), std::move(headers), *values);
  }

  // Only the failure matters here: the path is not used, because the launch below runs from the
  // Run's projected directory.
  if (auto snapshot = library.snapshot_path(plugin.release.content_digest); !snapshot) {
    return std::unexpected(std::move(snapshot.error()));
  }
  auto launch = plugins::plugin_mcp::resolve_stdio(component, plugin.directory, data_directory, uv);
  if (!launch) return std::unexpected(std::move(launch.error()));
  auto values = configured_values(capabilities, component.id, configuration_needed);
  if (!values) return std::unexpected(std::move(values.error()));
  json env = json::object();
  for (const auto& [name, value] : launch->env) env[name] = value;
  // The launch's environment goes in first and the configured values over it, so a user can
  // override the plugin's own variables, except the names restored below.
  json entry = local_entry(std::move(launch->command), std::move(launch->args), std::move(env),
                           *values, launch->cwd);
  // Where the plugin and its data are, and uv's own places, are the launch's, whatever the
  // user configured.
  std::vector<std::string_view> kept = {"PLUGIN_ROOT", "PLUGIN_DATA"};
  if (component.command == plugins::plugin_mcp::kUvConnectorCommand) {
    kept.insert(kept.end(), {"UV_PROJECT_ENVIRONMENT", "UV_CACHE_DIR"});
  }
  // Example: a configured PLUGIN_ROOT of "/x" has just replaced the launch's value in the entry,
  // and this loop writes the launch's value back. A kept name that the launch does not set is
  // skipped, so a configured value for it stays.
  for (const auto name : kept) {
    const auto it = launch->env.find(std::string(name));
    if (it != launch->env.end()) entry["env"][it->first] = it->second;
  }
  return entry;
}

// The id travels with the entry because the caller knows only the connector's identity, while the
// server name is made from the id.
struct StandaloneConnector {
  support::Uuid id;
  json entry;
};

support::Result<StandaloneConnector> standalone_connector_entry(
    const capabilities::HostCapabilities& capabilities,
    std::optional<capabilities::CapabilityInventory>& inventory, std::string_view identity,
    const stdfs::path& working_directory) {
  // The inventory is listed at the first standalone connector and kept by the caller for the next
  // ones, so a Run whose connectors all come from plugins never asks for it.
  if (!inventory) {
    auto listed = capabilities.inventory();
    if (!listed) return std::unexpected(std::move(listed.error()));
    inventory.emplace(std::move(*listed));
  }
  const auto& connectors = inventory->mcp_connectors;
  // A disabled or blocked installation is passed over like an absent one, and all three give the
  // same error.
  const auto found = std::ranges::find_if(connectors, [&](const auto& connector) {
    return connector.identity == identity && connector.enabled && !connector.security_blocked;
  });
  if (found == connectors.end()) return support::fail("MCP Connector is unavailable");
  const support::Uuid id = found->id;
  // The release is loaded only to establish that its content is there; the entry is built from the
  // launch.
  auto release = capabilities.load_release(id);
  if (!release) return std::unexpected(std::move(release.error()));
  if (!*release) return support::fail("MCP Connector content is unavailable");
  auto launch = capabilities.load_connector_launch(id);
  if (!launch) return std::unexpected(std::move(launch.error()));
  if (!*launch) return support::fail("connector launch unavailable");
  // Configuration is always needed here, so a standalone connector without a verified record fails
  // even if it would have no values to set.
  auto values = configured_values(capabilities, id, true);
  if (!values) return std::unexpected(std::move(values.error()));
  if ((*launch)->url) {
    return StandaloneConnector{id, remote_entry(*(*launch)->url, json::object(), *values)};
  }
  // A standalone connector starts in the Run's working directory, whereas a plugin's starts where
  // its launch says. Its environment holds the configured values alone.
  return StandaloneConnector{id, local_entry((*launch)->command, (*launch)->args, json::object(),
                                             *values, working_directory)};
}

}  // namespace

// Example: 123e4567-e89b-12d3-a456-426614174000 gives "velmor_123e4567e89b12d3a456426614174000".
// The name depends on the id alone, so a connector keeps it from one Run to the next.
std::string connector_server_name(const support::Uuid& id) {
  std::string hex = id.to_string();
  std::erase(hex, '-');
  return "velmor_" + hex;
}

support::Result<json> project_mcp_connectors(
    const capabilities::HostCapabilities& capabilities, const plugins::PluginLibrary& library,
    std::span<const protocol::FrozenMcpConnector> connectors,
    std::span<const ResolvedPluginRelease> plugins, const stdfs::path& working_directory,
    const std::optional<stdfs::path>& uv) {
  json servers = json::object();
  std::optional<capabilities::CapabilityInventory> inventory;
  for (const auto& frozen : connectors) {
    const ResolvedPluginRelease* owner = nullptr;
    if (const auto* component = find_component(plugins, frozen.connector_identity, &owner)) {
      auto entry = plugin_connector_entry(capabilities, library, *owner, *component, uv);
      if (!entry) return std::unexpected(std::move(entry.error()));
      // Assigning by key means that a connector frozen twice is resolved twice but appears once,
      // with the later entry.
      servers[connector_server_name(component->id)] = std::move(*entry);
      continue;
    }
    auto standalone = standalone_connector_entry(capabilities, inventory,
                                                 frozen.connector_identity, working_directory);
    if (!standalone) return std::unexpected(std::move(standalone.error()));
    servers[connector_server_name(standalone->id)] = std::move(standalone->entry);
  }
  return servers;
}

}  // namespace velmor::run_loop
