#pragma once

// The handle on the capability directory: the host's capability library on disk, shared by the
// run loop and the management API. Every operation is synchronous file work that blocks its
// caller; call it from the blocking pool, never from an io thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "capabilities/capability_inventory.hpp"
#include "capabilities/connector_launch.hpp"
#include "capabilities/plugin_catalog.hpp"
#include "capabilities/release_store.hpp"
#include "capabilities/skill_directory.hpp"
#include "capabilities/skill_installation.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::capabilities {

class HostCapabilities {
 public:
  // Creates the capability directory (and missing parents), sets its mode to 0700, then creates
  // `directories`, `library`, `library/releases` and the installation-record store at `library`,
  // and sweeps the temporaries that interrupted writes left in the store's directories. Fails
  // with the system's error for the step that failed.
  static support::Result<std::shared_ptr<HostCapabilities>> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path library() const { return root_ / "library"; }

  // The installed plugins, as the plugin library sees them. Set once, before the handle is
  // shared; a store without one knows no plugins (no plugin entries, no plugin connectors, and
  // plugin skills of a Run are unavailable).
  void attach_plugin_catalog(std::shared_ptr<const PluginCatalog> catalog) {
    plugins_ = std::move(catalog);
  }

  // Where staging directories are made (archives unpacked, repositories cloned, packages and
  // downloads fetched): the daemon's private per-host staging root. Set once, before the handle
  // is shared; empty (the default) stands for the system temporary directory.
  void set_staging_root(std::filesystem::path root) { staging_root_ = std::move(root); }
  const std::filesystem::path& staging_root() const { return staging_root_; }

  // Serialises workspace directory bindings.
  std::mutex& binding_lock() { return binding_lock_; }
  // Serialises release updates, first installations, standalone removals, workspace skill
  // publication and the per-Run skill projection.
  std::mutex& publication_lock() { return publication_lock_; }

  // What this host can offer to Runs now: an object with "directory_bindings", "plugins",
  // "standalone_mcp_connectors" and "standalone_skills", each an array. Writes nothing.
  support::Result<nlohmann::json> capability_report() const;

  // --- Release store ---------------------------------------------------------------------------

  // Writes the content object (once per digest) and the release metadata record; does not
  // verify. Errors: "invalid Release content digest", "content-addressed Capability object
  // collision", "immutable Capability Release identity changed", file-system errors.
  support::Status store_release(const ReleaseInstall& release, std::string_view description,
                                std::string_view identity,
                                const std::optional<SkillReleaseOrigin>& origin) const;
  // First installation: verify, store, then an installation record (enabled, not required,
  // "pinned"). Holds the publication lock, so no removal runs meanwhile. A failure after the
  // store (an identity already installed) leaves the release on disk.
  support::Status install_release_with_metadata(const ReleaseInstall& release,
                                                std::string_view description,
                                                std::string_view identity,
                                                const std::optional<SkillReleaseOrigin>& origin);
  // The verified release, or none when it has no metadata record. A content object that is
  // missing or no longer matches fails (context "stored Capability Release digest mismatch").
  support::Result<std::optional<ReleaseInstall>> load_release(
      const support::Uuid& release_id) const;
  // The metadata record as stored, unverified; a missing record is an error.
  support::Result<StoredReleaseMetadata> read_release_metadata(
      const support::Uuid& release_id) const;
  // Deletes the release and, unless another release names the same digest, its content object.
  // An unknown id changes nothing.
  support::Status remove_release(const support::Uuid& release_id) const;

  // --- Inventory -------------------------------------------------------------------------------

  // The standalone capabilities; a record whose current release metadata cannot be read fails
  // the whole listing.
  support::Result<CapabilityInventory> inventory() const;

  // --- MCP connectors: configurations, launch files, installation -------------------------------

  // The configuration stored under `id`, or none when there is no file. Read and parse errors
  // are returned; unknown or repeated keys are refused.
  support::Result<std::optional<ConnectorConfiguration>> connector_configuration(
      const support::Uuid& id) const;
  // Writes the configuration under its own id, atomically, in a 0700 directory.
  support::Status store_connector_configuration(const ConnectorConfiguration& configuration) const;
  // Error: "connector configuration is unavailable" when none is stored.
  support::Status set_connector_configuration_verified(const support::Uuid& id,
                                                       bool verified) const;
  // Creates the configuration of a plugin connector component when it has none (the references
  // must resolve now); an existing one stays as it is.
  support::Status ensure_contributed_connector_configuration(
      const support::Uuid& component_id,
      std::span<const ConnectorEnvironmentReference> references) const;
  // The stored references and whether they are usable now; none without a configuration.
  support::Result<std::optional<ConnectorConfigurationSummary>> connector_configuration_summary(
      const support::Uuid& id) const;
  // <capability dir>/plugin-data/<sanitised identity>, created when missing (errors ignored).
  std::filesystem::path plugin_data_directory(std::string_view identity) const;
  // Error: "invalid connector launch" for an empty command or one holding NUL.
  support::Status set_connector_launch(const support::Uuid& release_id, std::string_view command,
                                       std::span<const std::string> args) const;
  // The URL must pass validate_http_endpoint.
  support::Status set_connector_http_endpoint(const support::Uuid& release_id,
                                              std::string_view url) const;
  // None when the launch file does not exist.
  support::Result<std::optional<ConnectorLaunch>> load_connector_launch(
      const support::Uuid& release_id) const;

  // Installs a standalone connector (exactly one of `command` and `url`), or updates the
  // installation of the same identity when its tools changed; an unchanged declaration returns
  // the installed connector and writes nothing.
  support::Result<InstalledMcpConnector> install_standalone_mcp_connector(
      std::string_view name, std::string_view description,
      const std::optional<std::string>& command, const std::optional<std::string>& url,
      std::span<const std::string> args, std::vector<ConnectorEnvironmentReference> environment,
      std::vector<StoredMcpTool> tools);
  // The connector whose configuration key is `id`: a standalone connector (by current release
  // id), else the first MCP connector component of an installed plugin with that id. Error: "MCP
  // Connector is not installed", and those of reading either inventory.
  support::Result<std::variant<InstalledMcpConnector, ContributedComponent>> connector_for_id(
      const support::Uuid& id) const;
  // Replaces the references of an installed connector, marked verified; the host variables
  // must be set now.
  support::Status update_connector_configuration(
      const support::Uuid& id, std::vector<ConnectorEnvironmentReference> references) const;
  // Whether the connector of `identity` (standalone first, else a plugin's MCP connector
  // component) is enabled, not blocked and usably configured; false when nothing installs it or
  // an inventory cannot be read. Fails only when its configuration file cannot be read.
  support::Result<bool> connector_requirement_ready(std::string_view identity) const;

  // --- Skill inspections and installation ------------------------------------------------------

  // Reads the skill in `directory`, stores an inspection record for it and returns its preview
  // (identity from the source, new inspection id). For a local_directory source the location's
  // last component must be the skill's name. Nothing is written on error.
  support::Result<SkillInspection> inspect_skill_source(
      const SkillSource& source, const std::filesystem::path& directory,
      const std::optional<std::string>& resolved_commit) const;
  // Installs (or updates to) the inspected skill when its digest is the expected one, deletes the
  // inspection record and returns the installed skill. Errors: "Skill inspection is
  // unavailable", "Skill inspection identity or expected digest does not match", "Installed
  // Skill is missing from the Capability Library", and those of the store.
  support::Result<InstalledSkill> install_skill_inspection(const support::Uuid& inspection_id,
                                                           std::string_view expected_digest);
  // One answer per identity, in order. Fails as a whole with "Standalone Skill preflight
  // identity is invalid" on a malformed or repeated identity.
  support::Result<std::vector<StandaloneSkillReadiness>> standalone_skill_readiness(
      std::span<const std::string> identities) const;

  // --- Workspace publication and the Run skill view --------------------------------------------

  // Publishes the installed skill of each entry ({"identity": ...}) into the working directory,
  // stopping at the first error. Holds the publication lock.
  support::Status publish_workspace_skills(const std::filesystem::path& working_directory,
                                           std::span<const nlohmann::json> entries);
  // Replaces (`content` set) or withdraws (`content` null) the copy of skill `name` in every
  // bound working directory whose marker names `identity`. The caller holds the publication
  // lock.
  support::Status update_published_skill(std::string_view identity, std::string_view name,
                                         const nlohmann::json* content) const;
  // Writes the Run's skills into <run directory>/capabilities/skills/<name>, read-only, and
  // returns that view's path. `capabilities` must not exist yet. Holds the publication lock.
  support::Result<std::filesystem::path> project_run_skills(
      const std::filesystem::path& run_directory, std::span<const nlohmann::json> entries);

  // --- Standalone lifecycle (ids: installation ids or current release ids) ---------------------

  // Errors: "Package is not installed", "standalone Capability is not installed" (a plugin),
  // "required Capability cannot be disabled".
  support::Status set_enabled(const support::Uuid& id, bool enabled);
  // Any installation record, plugins included.
  support::Status set_security_blocked(const support::Uuid& id, bool blocked);
  // `policy` is "auto", "manual" or "pinned" ("Capability update policy is invalid", checked
  // first); a required record only takes "pinned" ("required Capability update policy is
  // fixed").
  support::Status set_release_update_policy(const support::Uuid& id, std::string_view policy);
  // Withdraws a skill's workspace copies, then deletes the record, the connector's configuration
  // and launch file, and the current release. Holds the publication lock. Errors: "standalone
  // Capability is not installed", "required Capability cannot be removed", and those of the
  // steps; a failure stops where it happened.
  support::Status remove(const support::Uuid& id);
  // Moves an installation to a new release: verify, check kind and identity ("Capability update
  // identity changed"), store, refresh published copies of a skill, point the installation at
  // the release and remove the previous one. Holds the publication lock.
  support::Status activate_release_update(const support::Uuid& id, const ReleaseInstall& release,
                                          std::string_view description, std::string_view identity,
                                          const std::optional<SkillReleaseOrigin>& origin);

  explicit HostCapabilities(std::filesystem::path root) : root_(std::move(root)) {}

 private:
  std::filesystem::path releases_dir() const { return library() / "releases"; }
  std::filesystem::path objects_dir() const { return library() / "objects"; }
  std::filesystem::path inspections_dir() const { return library() / "inspections"; }

  // The installed plugins; none without an attached catalog.
  support::Result<std::vector<ContributedPlugin>> installed_plugins() const;

  std::filesystem::path root_;
  std::filesystem::path staging_root_;
  std::shared_ptr<const PluginCatalog> plugins_;
  std::mutex binding_lock_;
  std::mutex publication_lock_;
};

}  // namespace velmor::capabilities
