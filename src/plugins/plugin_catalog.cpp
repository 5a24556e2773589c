/*
 * Answers the capability store's questions about installed plugins by translating the plugin
 * library's records into the store's own types. Only the library's path is held between calls;
 * both queries open the library again, so a change on disk shows in the next answer. One query
 * copies out the whole inventory, the other goes from a release id through one of its components
 * to a directory inside that release's snapshot. Errors from the library are passed on unchanged.
 * The free functions at the end build the catalog and attach it to a store.
 */
#include "plugins/plugin_catalog.hpp"

#include <string>
#include <utility>
#include <vector>

#include "plugins/plugin_library.hpp"
#include "protocol/wire.hpp"

namespace velmor::plugins {

namespace {

namespace caps = capabilities;
namespace stdfs = std::filesystem;

std::vector<caps::ConnectorEnvironmentReference> connector_references(
    const std::vector<PluginEnvironmentReference>& references) {
  std::vector<caps::ConnectorEnvironmentReference> out;
  out.reserve(references.size());
  for (const auto& reference : references) {
    out.push_back({reference.connector_name, reference.host_name});
  }
  return out;
}

// A component path comes from a release record on disk; one that could leave the snapshot is
// refused before anything below it is read.
bool inside_snapshot(const std::string& relative_path) {
  const stdfs::path path(relative_path);
  if (path.is_absolute()) return false;
  // Compares whole path parts, not text: "skills/a..b" passes, while "skills/../x" is refused
  // wherever the ".." stands.
  for (const auto& part : path) {
    if (part == "..") return false;
  }
  return true;
}

class LibraryPluginCatalog final : public caps::PluginCatalog {
 public:
  explicit LibraryPluginCatalog(stdfs::path library) : library_(std::move(library)) {}

  support::Result<std::vector<caps::ContributedPlugin>> installed() const override {
    auto library = PluginLibrary::open(library_);
    if (!library) return std::unexpected(std::move(library.error()));
    auto plugins = library->inventory();
    if (!plugins) return std::unexpected(std::move(plugins.error()));
    std::vector<caps::ContributedPlugin> out;
    out.reserve(plugins->size());
    for (auto& plugin : *plugins) {
      // The initialiser is positional, so its order must follow the fields of ContributedPlugin.
      // Moving is fine because the inventory is local to this call; `plugin.components` is left
      // alone here, as the loop below still reads it.
      caps::ContributedPlugin entry{std::move(plugin.identity),
                                    std::move(plugin.name),
                                    std::move(plugin.description),
                                    std::move(plugin.version),
                                    std::move(plugin.content_digest),
                                    std::move(plugin.manifest_digest),
                                    std::move(plugin.manifest_formats),
                                    std::move(plugin.native_components),
                                    std::move(plugin.resolved_commit),
                                    plugin.enabled,
                                    plugin.security_blocked,
                                    {}};
      for (auto& component : plugin.components) {
        // The kind crosses over as its wire word, not as the enum. `get<std::string>()` throws if
        // a kind is ever written as anything but a JSON string.
        entry.components.push_back({component.id,
                                    protocol::wire::write_value(component.kind).get<std::string>(),
                                    std::move(component.identity), std::move(component.name),
                                    std::move(component.description),
                                    std::move(component.content_digest), component.enabled,
                                    connector_references(component.environment),
                                    std::move(component.tools)});
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  support::Result<caps::PluginSkillDirectory> skill_directory(
      const support::Uuid& plugin_release_id, const support::Uuid& component_id) const override {
    auto library = PluginLibrary::open(library_);
    if (!library) return std::unexpected(std::move(library.error()));
    auto release = library->read_release(plugin_release_id);
    if (!release) return std::unexpected(std::move(release.error()));
    // Points into `release`, which must stay alive and unchanged until the result is built.
    const PluginComponent* found = nullptr;
    for (const auto& component : release->components) {
      if (component.id == component_id) {
        found = &component;
        break;
      }
    }
    if (found == nullptr) return support::fail("Plugin Skill component is unavailable");
    if (found->kind != PluginComponentKind::skill) {
      return support::fail("Plugin component is not a Skill");
    }
    // Must come before the join below: `operator/` drops its left side when the right side is
    // absolute, so the snapshot directory would vanish from the result.
    if (!inside_snapshot(found->relative_path)) {
      return support::fail("Plugin Skill component is unavailable");
    }
    auto snapshot = library->snapshot_path(release->content_digest);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return caps::PluginSkillDirectory{found->name, *snapshot / found->relative_path};
  }

 private:
  stdfs::path library_;
};

}  // namespace

std::shared_ptr<const caps::PluginCatalog> library_plugin_catalog(stdfs::path library) {
  return std::make_shared<const LibraryPluginCatalog>(std::move(library));
}

void attach_plugin_library(caps::HostCapabilities& capabilities) {
  capabilities.attach_plugin_catalog(library_plugin_catalog(capabilities.library()));
}

}  // namespace velmor::plugins
