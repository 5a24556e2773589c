#pragma once

// What the capability store needs to know of the installed plugins, whose library sits above it:
// the plugins with their components (for the capability report, connector lookups and
// readiness) and where a plugin skill's files are (for the Run skill view). The plugin library
// provides the implementation and attaches it to the store at start-up.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/connector_launch.hpp"
#include "capabilities/release_store.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

inline constexpr std::string_view kMcpConnectorComponent = "mcp_connector";

struct ContributedComponent {
  support::Uuid id;  // the configuration key of a connector component
  std::string kind;  // "skill", "mcp_connector" or "display_asset"
  std::string identity;
  std::string name;
  std::string description;
  std::string content_digest;
  bool enabled = false;  // its plugin is enabled and not security-blocked
  std::vector<ConnectorEnvironmentReference> environment;
  std::vector<StoredMcpTool> tools;
};

struct ContributedPlugin {
  std::string identity;
  std::string name;
  std::string description;
  std::string version;
  std::string content_digest;
  std::string manifest_digest;
  std::vector<std::string> manifest_formats;
  std::vector<std::string> native_components;
  std::optional<std::string> resolved_commit;
  bool enabled = false;
  bool security_blocked = false;
  std::vector<ContributedComponent> components;
};

// A skill component of a plugin release: its name and the directory in the release's snapshot
// that holds its files.
struct PluginSkillDirectory {
  std::string name;
  std::filesystem::path directory;
};

class PluginCatalog {
 public:
  virtual ~PluginCatalog() = default;
  // Every installed plugin, enabled or not, by name then installation id. Fails when the
  // library cannot be opened or one installation or release cannot be read.
  virtual support::Result<std::vector<ContributedPlugin>> installed() const = 0;
  // Errors: "Plugin Skill component is unavailable", "Plugin component is not a Skill", and
  // those of reading the release and finding its snapshot. Takes no lock: the caller holds the
  // plugin library's content lock.
  virtual support::Result<PluginSkillDirectory> skill_directory(
      const support::Uuid& plugin_release_id, const support::Uuid& component_id) const = 0;
};

}  // namespace velmor::capabilities
