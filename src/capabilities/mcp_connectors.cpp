/*
 * Installs standalone MCP connectors, finds connectors by id or identity, and builds the views of
 * them that listings and reports show. An installation checks the whole declaration first, derives
 * an identity from the transport source and a digest from the content, and compares both with the
 * inventory to choose between returning, creating and updating. Launch file and configuration are
 * keyed by release id and written before the release that uses them, so an update writes new files
 * under a new id and then drops the old ones. Readiness is computed from the stored configuration
 * each time it is asked for and is not saved.
 */
#include "capabilities/mcp_connectors.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include "capabilities/canonical_json.hpp"
#include "capabilities/host_capabilities.hpp"
#include "capabilities/installation_store.hpp"
#include "capabilities/mcp_endpoint.hpp"
#include "support/digest.hpp"
#include "support/utf8.hpp"
#include "support/whatwg_url.hpp"

namespace velmor::capabilities {

namespace {

// Sizes are in bytes, not characters. The name and description limits apply to the connector and
// to each of its tools, and the command limit also covers a URL.
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxDescriptionBytes = 2048;
constexpr std::size_t kMaxCommandBytes = 4096;
constexpr std::size_t kMaxArguments = 64;
constexpr std::size_t kMaxArgumentBytes = 4096;
constexpr std::size_t kMaxSchemaBytes = 16384;

// Explicit ASCII ranges keep the answer independent of the locale. A slash is refused, so the one
// that direct_mcp_identity() puts before the name is the last in the identity.
bool valid_connector_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The npm package of "npx --yes <package>[@version] ...": the package name without its version.
std::optional<std::string> npx_package(const std::optional<std::string>& command,
                                       std::span<const std::string> args) {
  if (!command || (*command != "npx" && *command != "npx.cmd")) return std::nullopt;
  if (args.size() < 2 || args[0] != "--yes") return std::nullopt;
  const std::string& argument = args[1];
  if (argument.starts_with('@')) {
    const auto at = argument.rfind('@');
    if (at > 0 && argument.substr(0, at).find('/') != std::string::npos) {
      return argument.substr(0, at);
    }
    return argument;
  }
  return argument.substr(0, argument.find('@'));
}

// The URL without credentials, query and fragment; the text itself when it does not parse.
std::string identity_url(const std::string& text) {
  auto url = support::whatwg_url::parse(text);
  if (!url) return text;
  url->username.clear();
  url->password.clear();
  url->query.reset();
  url->fragment.reset();
  return support::whatwg_url::serialize(*url);
}

// Tool ids must equal their names, and names must be unique within the connector. The set holds
// views into `tools`, which outlives it.
support::Status check_tools(std::span<const StoredMcpTool> tools) {
  const auto invalid = [] { return support::fail("MCP Connector Tool declaration is invalid"); };
  std::set<std::string_view> names;
  for (const auto& tool : tools) {
    if (tool.tool_id != tool.name) return invalid();
    if (tool.name.empty() || tool.name.size() > kMaxNameBytes) return invalid();
    if (!names.insert(tool.name).second) return invalid();
    if (tool.description.size() > kMaxDescriptionBytes) return invalid();
    // Size and digest are both taken from the canonical bytes, so key order or spacing in the
    // caller's JSON does not matter, but the declared digest must have been computed over the same
    // canonical form.
    std::string schema;
    canonical_json_bytes(tool.input_schema, schema);
    if (schema.size() > kMaxSchemaBytes || !tool.input_schema.is_object()) return invalid();
    if (tool.input_schema_digest != support::sha256_hex(schema)) return invalid();
  }
  return {};
}

// Steps that refuse a declaration before anything is looked up or written.
support::Status check_declaration(std::string_view name, std::string_view description,
                                  const std::optional<std::string>& command,
                                  const std::optional<std::string>& url,
                                  std::span<const std::string> args,
                                  std::span<const ConnectorEnvironmentReference> environment,
                                  std::span<const StoredMcpTool> tools) {
  // With a command, a URL is refused and arguments are allowed. Without one, a URL is required and
  // arguments are refused, so giving both or neither fails here. This also makes the later
  // dereference of either `*command` or `*url` valid.
  const bool one_transport = command ? !url : (url && args.empty());
  if (!one_transport) return support::fail("MCP Connector must declare exactly one supported transport");
  if (url) {
    if (auto valid = validate_http_endpoint(*url); !valid) return valid;
  }
  if (!valid_connector_name(name)) return support::fail("MCP Connector name is invalid");
  // The size limit counts surrounding whitespace, while a description of whitespace alone counts
  // as empty.
  if (description.size() > kMaxDescriptionBytes || support::utf8::trim(description).empty()) {
    return support::fail("MCP Connector description is invalid");
  }
  const std::string& target = command ? *command : *url;
  if (target.empty() || target.size() > kMaxCommandBytes ||
      !support::refuse_nul("command", target)) {
    return support::fail("MCP Connector command is invalid");
  }
  if (args.size() > kMaxArguments) return support::fail("MCP Connector arguments are invalid");
  for (const auto& arg : args) {
    if (arg.size() > kMaxArgumentBytes || !support::refuse_nul("argument", arg)) {
      return support::fail("MCP Connector arguments are invalid");
    }
  }
  if (auto valid = validate_environment_references(environment); !valid) return valid;
  return check_tools(tools);
}

// A file that is already gone counts as removed, so cleanup can run without knowing which files
// were written.
support::Status remove_if_present(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return support::fail(support::system_error("remove " + file.string(), errno));
  }
  return {};
}

// Keeps a failed inventory apart from an empty answer: the first is an error, the second means
// that no connector has this identity.
support::Result<std::optional<InstalledMcpConnector>> find_installed(
    const HostCapabilities& capabilities, std::string_view identity) {
  auto inventory = capabilities.inventory();
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  for (auto& connector : inventory->mcp_connectors) {
    if (connector.identity == identity) return std::optional(std::move(connector));
  }
  return std::optional<InstalledMcpConnector>();
}

}  // namespace

support::Result<std::string> direct_mcp_identity(std::string_view name,
                                                 const std::optional<std::string>& command,
                                                 const std::optional<std::string>& url,
                                                 std::span<const std::string> args) {
  const auto package = npx_package(command, args);
  nlohmann::json source = {
      {"command", command && !package ? nlohmann::json(*command) : nlohmann::json(nullptr)},
      {"package", package ? nlohmann::json(*package) : nlohmann::json(nullptr)},
      {"transport", url ? "streamable_http" : "stdio"},
      {"url", url ? nlohmann::json(identity_url(*url)) : nlohmann::json(nullptr)}};
  std::string text;
  // dump() throws on text that is not valid UTF-8; callers of this function expect an error value
  // instead.
  try {
    text = source.dump();
  } catch (const nlohmann::json::exception& e) {
    return support::fail(e.what());
  }
  return "direct:" + support::sha256_hex(text).substr(0, 16) + "/" + std::string(name);
}

// The same object feeds the digest and the stored release content, so both must be built from the
// same name, transport and tools. The command, the URL and the description are not part of it.
nlohmann::json mcp_connector_content(std::string_view name, bool remote,
                                     std::span<const StoredMcpTool> tools) {
  return {{"kind", kConnectorReleaseKind},
          {"name", name},
          {"version", "local"},
          {"transport", remote ? "streamable_http" : "stdio"},
          {"tools", protocol::wire::write_value(std::vector(tools.begin(), tools.end()))}};
}

support::Result<std::string> standalone_mcp_content_digest(std::string_view name, bool remote,
                                                           std::span<const StoredMcpTool> tools) {
  try {
    return connector_content_digest(mcp_connector_content(name, remote, tools));
  } catch (const nlohmann::json::exception& e) {
    return support::fail(e.what());
  }
}

support::Result<InstalledMcpConnector> HostCapabilities::install_standalone_mcp_connector(
    std::string_view name, std::string_view description, const std::optional<std::string>& command,
    const std::optional<std::string>& url, std::span<const std::string> args,
    std::vector<ConnectorEnvironmentReference> environment, std::vector<StoredMcpTool> tools) {
  // Nothing is written until the declaration, the environment and the comparison with the
  // installed connector have all succeeded.
  if (auto valid = check_declaration(name, description, command, url, args, environment, tools);
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // The references must resolve on every call, even when the connector turns out to be unchanged
  // or is updated and keeps its stored references.
  if (auto resolved = resolve_environment_references(environment); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  auto identity = direct_mcp_identity(name, command, url, args);
  if (!identity) return std::unexpected(std::move(identity.error()));
  auto previous = find_installed(*this, *identity);
  if (!previous) return std::unexpected(std::move(previous.error()));
  const bool remote = url.has_value();
  auto digest = standalone_mcp_content_digest(name, remote, tools);
  if (!digest) return std::unexpected(std::move(digest.error()));
  // The digest covers name, transport kind and tools, so a declaration that differs only in its
  // description or arguments ends here when its identity is the same.
  if (*previous && (*previous)->content_digest == *digest) return std::move(**previous);

  // Each new content gets a fresh release id, which also keys the launch file and the
  // configuration. The content is built from `tools` before the vector is moved into the release
  // below.
  ReleaseInstall release{std::string(kConnectorReleaseKind),
                         std::string(name),
                         "local",
                         *digest,
                         "direct",
                         std::nullopt,
                         mcp_connector_content(name, remote, tools),
                         support::Uuid::v7()};
  release.tools = std::move(tools);
  const auto& id = release.release_id;

  // The launch file, the configuration and the release, in this order: the release is what makes
  // the other two used.
  const auto publish = [&]() -> support::Status {
    auto launched =
        remote ? set_connector_http_endpoint(id, *url) : set_connector_launch(id, *command, args);
    if (!launched) {
      return std::unexpected(
          std::move(launched.error()).context("persist Connector Definition launch"));
    }
    std::optional<ConnectorConfiguration> configuration;
    // A first installation stores the references just resolved and marks them verified.
    if (!*previous) {
      configuration = ConnectorConfiguration{id, std::move(environment), true};
    } else {
      // An update keeps what the user configured; the references of this declaration are not
      // used.
      auto stored = connector_configuration((*previous)->id);
      if (!stored) return std::unexpected(std::move(stored.error()));
      // With no stored configuration, none is written for the new id either, and the connector is
      // then listed with configuration "required".
      if (*stored) {
        configuration =
            ConnectorConfiguration{id, std::move((*stored)->environment), (*stored)->verified};
      }
    }
    if (configuration) {
      if (auto stored = store_connector_configuration(*configuration); !stored) {
        return std::unexpected(
            std::move(stored.error()).context("persist connector configuration"));
      }
    }
    if (!*previous) {
      return install_release_with_metadata(release, description, *identity, std::nullopt);
    }
    // The previous release id serves as the handle of the installation here, and it still names
    // the old files once the update has moved on to the new id.
    const auto previous_id = (*previous)->id;
    if (auto updated =
            activate_release_update(previous_id, release, description, *identity, std::nullopt);
        !updated) {
      return updated;
    }
    // By now the new release is current, so a failure here is reported to the caller although the
    // update itself has taken effect.
    if (auto gone = remove_if_present(connector_launch_path(root_, previous_id)); !gone) {
      return gone;
    }
    // Nothing reads the superseded configuration any more.
    (void)remove_if_present(connector_configuration_path(root_, previous_id));
    return {};
  };
  // Until its release is installed or activated nothing uses what was written under the new id:
  // a failure before that takes it away again, so a failed install leaves no launch file. Once
  // the release may be current (or that cannot be told), the files stay.
  const auto release_may_be_current = [&] {
    struct stat st {};
    const auto record = releases_dir() / (id.to_string() + ".json");
    // Without a metadata record the release was never stored, so it cannot be current. Any other
    // stat failure proves nothing, and the inventory decides.
    if (::stat(record.c_str(), &st) != 0 && errno == ENOENT) return false;
    auto now = find_installed(*this, *identity);
    // An inventory that cannot be read counts as "may be current", because deleting the files of a
    // release in use would be worse than leaving unused ones. For example, if activation switches
    // the installation and then fails to remove the old release, the new id is current and its
    // files stay.
    return !now || (*now && (*now)->id == id);
  };
  if (auto published = publish(); !published) {
    if (!release_may_be_current()) {
      (void)remove_if_present(connector_launch_path(root_, id));
      (void)remove_if_present(connector_configuration_path(root_, id));
    }
    return std::unexpected(std::move(published.error()));
  }
  // Read back from the inventory so that the caller gets the connector as stored. It can be
  // missing if a removal ran after publishing, since the publication lock is not held here.
  auto installed = find_installed(*this, *identity);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!*installed) return support::fail("installed MCP Connector disappeared");
  return std::move(**installed);
}

support::Result<std::variant<InstalledMcpConnector, ContributedComponent>>
HostCapabilities::connector_for_id(const support::Uuid& id) const {
  using Found = std::variant<InstalledMcpConnector, ContributedComponent>;
  auto listed = inventory();
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (auto& connector : listed->mcp_connectors) {
    if (connector.id == id) return Found(std::move(connector));
  }
  // Plugins are read only when no standalone connector matched, so a failing plugin catalog does
  // not affect the lookup of a standalone one.
  auto plugins = installed_plugins();
  if (!plugins) return std::unexpected(std::move(plugins.error()));
  for (auto& plugin : *plugins) {
    for (auto& component : plugin.components) {
      if (component.kind == kMcpConnectorComponent && component.id == id) {
        return Found(std::move(component));
      }
    }
  }
  return support::fail("MCP Connector is not installed");
}

support::Status HostCapabilities::update_connector_configuration(
    const support::Uuid& id, std::vector<ConnectorEnvironmentReference> references) const {
  // Resolving comes first, so unset host variables are reported before an unknown id. The store
  // below replaces the whole configuration, so references left out of the new list are dropped.
  if (auto resolved = resolve_environment_references(references); !resolved) {
    return std::unexpected(std::move(resolved.error()));
  }
  if (auto found = connector_for_id(id); !found) return std::unexpected(std::move(found.error()));
  return store_connector_configuration({id, std::move(references), true});
}

support::Result<bool> HostCapabilities::connector_requirement_ready(std::string_view identity) const {
  // The candidate: whether its gate is open, and its configuration key.
  std::optional<std::pair<bool, support::Uuid>> candidate;
  if (auto listed = inventory(); listed) {
    for (const auto& connector : listed->mcp_connectors) {
      if (connector.identity != identity) continue;
      candidate.emplace(connector.enabled && !connector.security_blocked, connector.id);
      break;
    }
  } else {
    return false;
  }
  // A standalone connector with this identity settles the matter even when it is disabled or
  // blocked: plugins are not asked for a substitute.
  if (!candidate) {
    auto plugins = installed_plugins();
    if (!plugins) return false;
    for (const auto& plugin : *plugins) {
      for (const auto& component : plugin.components) {
        if (component.kind != kMcpConnectorComponent || component.identity != identity) continue;
        candidate.emplace(component.enabled, component.id);
        break;
      }
      // The inner break leaves only the component loop; this one stops the search at the first
      // match across plugins.
      if (candidate) break;
    }
  }
  if (!candidate || !candidate->first) return false;
  // Inventory failures above count as not ready, but from here on a configuration that cannot be
  // read is an error. A missing one is simply not ready.
  auto configuration = connector_configuration(candidate->second);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  return *configuration && configuration_usable(**configuration);
}

// Joins the installation record, which gives the flags and the update policy, with the release
// metadata, which gives the rest. `metadata` is taken by value so that its strings can be moved
// out, which is why both lookups by release_id come first.
support::Result<InstalledMcpConnector> installed_mcp_connector(const HostCapabilities& capabilities,
                                                               const PackageInstallation& record,
                                                               StoredReleaseMetadata metadata) {
  auto configuration = capabilities.connector_configuration(metadata.release_id);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  // A launch file that is missing or cannot be read does not fail the listing; the transport is
  // then given as "stdio".
  const auto launch = capabilities.load_connector_launch(metadata.release_id);
  const bool remote = launch && *launch && (*launch)->url;
  const bool ready = *configuration && configuration_usable(**configuration);
  InstalledMcpConnector out;
  out.id = metadata.release_id;
  out.identity = std::move(metadata.identity);
  out.name = std::move(metadata.name);
  out.description = std::move(metadata.description);
  out.version = std::move(metadata.version);
  out.content_digest = std::move(metadata.content_digest);
  out.provenance = std::move(metadata.provenance);
  out.enabled = record.enabled;
  out.required = record.required;
  out.security_blocked = record.security_blocked;
  out.update_policy = record.update_policy;
  out.transport = remote ? "remote" : "stdio";
  out.configuration = ready ? "configured" : "required";
  out.configuration_ready = ready;
  if (*configuration) out.environment = std::move((*configuration)->environment);
  // Disabled wins over the configuration state: a disabled connector with a usable configuration
  // is "disabled", an enabled one without it "degraded". A security block does not change this
  // value and shows only in its own field.
  out.readiness = !record.enabled ? "disabled" : ready ? "ready" : "degraded";
  for (auto& tool : metadata.tools.value_or(std::vector<StoredMcpTool>{})) {
    out.tools.push_back({std::move(tool.tool_id), std::move(tool.name), std::move(tool.description)});
  }
  out.tool_count = out.tools.size();
  return out;
}

// Entries carry the digest of the input schema instead of the schema itself.
nlohmann::json report_tool_entries(std::span<const StoredMcpTool> tools) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& tool : tools) {
    entries.push_back({{"description", tool.description},
                       {"input_schema_digest", tool.input_schema_digest},
                       {"name", tool.name},
                       {"tool_id", tool.tool_id}});
  }
  return entries;
}

// An empty answer means that the release has no place in the report, either because it declares no
// tools field or because of its provenance; it is not an error.
support::Result<std::optional<nlohmann::json>> standalone_connector_report_entry(
    const HostCapabilities& capabilities, const StoredReleaseMetadata& metadata) {
  if (!metadata.tools) return std::optional<nlohmann::json>();
  // Read before the provenance check, so an unreadable configuration fails the call even for a
  // release that would be left out.
  auto configuration = capabilities.connector_configuration(metadata.release_id);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  if (metadata.provenance != "official" && metadata.provenance != "direct") {
    return std::optional<nlohmann::json>();
  }
  const bool ready = *configuration && configuration_usable(**configuration);
  // A connector that is not ready stays in the report with an empty tool list.
  nlohmann::json tools = ready ? report_tool_entries(*metadata.tools) : nlohmann::json::array();
  return std::optional<nlohmann::json>(nlohmann::json{{"configuration_ready", ready},
                                                      {"content_digest", metadata.content_digest},
                                                      {"description", metadata.description},
                                                      {"identity", metadata.identity},
                                                      {"name", metadata.name},
                                                      {"provenance", metadata.provenance},
                                                      {"ready_tools", std::move(tools)},
                                                      {"version", metadata.version}});
}

}  // namespace velmor::capabilities
