/*
 * Prepares the capability directory for use and builds the JSON report of what this host offers.
 * Opening creates the directories, checks that the installation store opens and clears what
 * interrupted writes left, before it hands out the shared object. The report is built from disk on
 * each call: installed releases become skills or connectors, plugins come from the plugin source
 * if one is set, and workspace bindings are added last. Disabled and blocked items are left out,
 * while a failed read of the store, the plugins or the bindings ends the whole report.
 */
#include "capabilities/host_capabilities.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "capabilities/directory_bindings.hpp"
#include "capabilities/installation_store.hpp"
#include "capabilities/mcp_connectors.hpp"
#include "capabilities/store_files.hpp"
#include "support/fs.hpp"

namespace velmor::capabilities {

namespace fs = std::filesystem;

namespace {

// Makes one level only, so the parent must exist; a directory that is already there is no error.
support::Status make_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (ec) return support::fail(support::system_error(dir.string(), ec.value()));
  return {};
}

// An enabled, unblocked plugin with its enabled components. A connector that takes nothing
// from the host is ready as it is; one with references needs a usable configuration.
support::Result<nlohmann::json> plugin_report_entry(const HostCapabilities& capabilities,
                                                    const ContributedPlugin& plugin) {
  nlohmann::json components = nlohmann::json::array();
  for (const auto& component : plugin.components) {
    if (!component.enabled) continue;
    bool ready = false;
    if (component.kind == kMcpConnectorComponent) {
      // Only a connector can become ready. One without references skips the lookup, so it needs no
      // stored configuration.
      ready = component.environment.empty();
      if (!ready) {
        auto configuration = capabilities.connector_configuration(component.id);
        if (!configuration) return std::unexpected(std::move(configuration.error()));
        // No stored configuration means not ready, not an error. Host variables are looked up at
        // this moment, so the answer can differ between two reports.
        ready = *configuration && configuration_usable(**configuration);
      }
    }
    // Other kinds need no configuration: they keep `configuration_ready` false and still list
    // their tools. A connector that is not ready stays in the report, but with an empty
    // `ready_tools`.
    const bool offers_tools = ready || component.kind != kMcpConnectorComponent;
    components.push_back(
        {{"configuration_ready", ready},
         {"content_digest", component.content_digest},
         {"description", component.description},
         {"id", component.id.to_string()},
         {"identity", component.identity},
         {"kind", component.kind},
         {"name", component.name},
         {"ready_tools",
          offers_tools ? report_tool_entries(component.tools) : nlohmann::json::array()}});
  }
  return nlohmann::json{
      {"components", std::move(components)},
      {"content_digest", plugin.content_digest},
      {"description", plugin.description},
      {"identity", plugin.identity},
      {"manifest_digest", plugin.manifest_digest},
      {"manifest_formats", plugin.manifest_formats},
      {"name", plugin.name},
      {"native_components", plugin.native_components},
      {"resolved_commit",
       plugin.resolved_commit ? nlohmann::json(*plugin.resolved_commit) : nlohmann::json()},
      {"version", plugin.version}};
}

}  // namespace

support::Result<std::shared_ptr<HostCapabilities>> HostCapabilities::open(const fs::path& root) {
  if (auto created = support::fs::create_directories(root); !created) {
    return std::unexpected(created.error());
  }
  // Set on every open, so a root that already existed with wider permissions is also narrowed to
  // its owner, whatever the umask was.
  if (::chmod(root.c_str(), 0700) != 0) {
    return support::fail(support::system_error(root.string(), errno));
  }
  // Parents stand before children, as make_directory does not create missing parents: "library"
  // has to come before "library/releases".
  for (const auto& dir : {root / "directories", root / "library", root / "library" / "releases"}) {
    if (auto created = make_directory(dir); !created) return std::unexpected(created.error());
  }
  // Opened only to see that it succeeds; the handle ends with this statement and capability_report
  // opens its own. It precedes the sweep, which also visits library directories that the loop
  // above does not create.
  if (auto store = PackageInstallationStore::open(root / "library"); !store) {
    return std::unexpected(store.error());
  }
  // Nothing writes here yet: what an interrupted write left behind can go.
  for (const auto& dir :
       {root / "directories", root / "library" / "releases", root / "library" / "objects",
        root / "library" / "installations", root / "library" / "inspections"}) {
    if (auto swept = sweep_temporary_files(dir); !swept) return std::unexpected(swept.error());
  }
  // Returns no status, so unlike the sweeps above it cannot make opening fail. It must run before
  // the object is handed out, while no install can be at work.
  sweep_connector_leftovers(root);
  return std::make_shared<HostCapabilities>(root);
}

support::Result<std::vector<ContributedPlugin>> HostCapabilities::installed_plugins() const {
  // Without a plugin source the answer is an empty list, and the report then carries an empty
  // `plugins` array.
  if (!plugins_) return std::vector<ContributedPlugin>();
  return plugins_->installed();
}

support::Result<nlohmann::json> HostCapabilities::capability_report() const {
  auto store = PackageInstallationStore::open(library());
  if (!store) return std::unexpected(store.error());
  auto records = store->all();
  if (!records) return std::unexpected(records.error());
  // Started as arrays because a default json value is null, which is what the report would show
  // when nothing is added.
  nlohmann::json skills = nlohmann::json::array();
  nlohmann::json connectors = nlohmann::json::array();
  for (auto& record : *records) {
    // Plugin records are passed over here, since plugins are reported from installed_plugins()
    // further down.
    if (record.kind == "plugin" || !record.enabled || record.security_blocked) continue;
    // The callback takes the release id from the record it is given, not from the loop's own,
    // because the installation may change while the list is worked through. For the same reason
    // the flags are tested again afterwards.
    auto listed = read_through_listed(*store, record, [&](const PackageInstallation& r) {
      return read_release_metadata(r.current_release_id);
    });
    if (!listed) return std::unexpected(std::move(listed.error()));
    // Gone, or disabled or blocked by the change that ran beside the listing.
    if (!*listed || !record.enabled || record.security_blocked) continue;
    auto& metadata = *listed;
    if (metadata->kind == kConnectorReleaseKind) {
      auto entry = standalone_connector_report_entry(*this, *metadata);
      if (!entry) return std::unexpected(entry.error());
      // An empty entry leaves the connector out of the report without failing it.
      if (*entry) connectors.push_back(std::move(**entry));
      continue;
    }
    // A skill of another provenance is skipped silently, as is a release that is neither a
    // connector nor a skill.
    const bool offered = metadata->provenance == "official" || metadata->provenance == "direct";
    if (metadata->kind != kSkillReleaseKind || !offered) continue;
    skills.push_back({{"content_digest", metadata->content_digest},
                      {"description", metadata->description},
                      {"identity", metadata->identity},
                      {"name", metadata->name},
                      {"provenance", metadata->provenance},
                      {"version", metadata->version}});
  }
  auto installed = installed_plugins();
  if (!installed) return std::unexpected(std::move(installed.error()));
  nlohmann::json plugins = nlohmann::json::array();
  for (const auto& plugin : *installed) {
    if (!plugin.enabled || plugin.security_blocked) continue;
    auto entry = plugin_report_entry(*this, plugin);
    if (!entry) return std::unexpected(std::move(entry.error()));
    plugins.push_back(std::move(*entry));
  }
  auto bindings = DirectoryBindings(root_).list_directory_bindings();
  if (!bindings) return std::unexpected(bindings.error());
  nlohmann::json bound = nlohmann::json::array();
  for (const auto& binding : *bindings) {
    // A record whose workspace is null belongs to no workspace and is not reported.
    if (!binding.workspace_id) continue;
    std::error_code ec;
    // With `ec` the check does not throw: a path that is missing or cannot be examined is reported
    // with `ready` false, and the other bindings still follow.
    const bool ready = std::filesystem::is_directory(binding.path, ec);
    bound.push_back({{"directory_binding_id", binding.directory_binding_id.to_string()},
                     {"ready", ready}});
  }
  return nlohmann::json{{"directory_bindings", std::move(bound)},
                        {"plugins", std::move(plugins)},
                        {"standalone_mcp_connectors", std::move(connectors)},
                        {"standalone_skills", std::move(skills)}};
}

}  // namespace velmor::capabilities
