#pragma once

// The plugin library inside the capability directory: staged inspections, content-addressed
// snapshot objects, immutable release records, and the installation records (kind "plugin")
// shared with standalone capabilities. A handle is cheap; open one where needed. All work is
// synchronous file work on the calling thread.
//
//   <library>/plugins/inspections/<inspection id>/   a staged tree and its inspection record
//   <library>/plugins/objects/<content digest>/      the snapshot of one installed tree
//   <library>/plugins/releases/<release id>.json     one PluginRelease, written once
//   <library>/plugins/native-codex/<key digest>      native engine copies

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/installation_store.hpp"
#include "plugins/plugin_records.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::plugins {

inline constexpr std::string_view kPluginKind = "plugin";

// The source's own default policy, else pinned for local sources, manual for git, auto for
// https and npm.
PluginUpdatePolicy default_policy(std::optional<PluginUpdatePolicy> declared,
                                  PluginSourceKind kind);

// Copies the regular files of `source` (read under the tree reader's rules and bounds) into
// `destination` file by file through a buffer of a fixed size, keeping execute bits. Errors:
// "Plugin source is not a directory", the tree reader's, file-system errors, the daemon's stop
// (files already written stay).
support::Status copy_tree(const std::filesystem::path& source,
                          const std::filesystem::path& destination);

class PluginLibrary {
 public:
  // `library` is <capability dir>/library. Creates plugins/{inspections,objects,releases} and
  // opens the installation store there. The first open of a library in this process removes
  // the staged trees that have no inspection record (left by a process that ended while
  // staging); a later open does not, since a staging of this process may be under way.
  // `staging_root` is where archives are unpacked and packages fetched (empty: the system
  // temporary directory).
  static support::Result<PluginLibrary> open(const std::filesystem::path& library,
                                             std::filesystem::path staging_root = {});

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& staging_root() const { return staging_root_; }
  const capabilities::PackageInstallationStore& installations() const { return installations_; }

  // The process-wide content lock over objects and releases; held by install and remove for
  // their whole run and by whoever lists plugins for a Run.
  static std::unique_lock<std::mutex> lock_content();

  support::Result<PluginRelease> read_release(const support::Uuid& release_id) const;
  // objects/<digest> when it is a directory. Errors: "invalid Plugin digest" (not 64 hex
  // characters), "Plugin snapshot is unavailable".
  support::Result<std::filesystem::path> snapshot_path(std::string_view digest) const;
  // Deletes the release file, then its object when no other readable release names the digest.
  // A missing release is success.
  static support::Status remove_release(const std::filesystem::path& root,
                                        const support::Uuid& release_id);
  std::filesystem::path inspection_path(const support::Uuid& inspection_id) const;
  support::Result<PluginInspection> read_inspection(const support::Uuid& inspection_id) const;
  // A missing staged directory is no error.
  support::Status discard_inspection(const support::Uuid& inspection_id) const;
  std::filesystem::path codex_marketplace_path(std::string_view key) const;
  // The directory that holds every codex_marketplace_path.
  std::filesystem::path codex_marketplaces_root() const;

  // Installed plugins by installation id. Errors: the store's "Package is not installed",
  // "Plugin is not installed" (a record of another kind), release read errors.
  support::Result<InstalledPlugin> detail(const support::Uuid& id) const;
  support::Result<PluginSource> source(const support::Uuid& id) const;
  support::Result<InstalledPlugin> set_enabled(const support::Uuid& id, bool enabled) const;
  support::Result<InstalledPlugin> set_update_policy(const support::Uuid& id,
                                                     PluginUpdatePolicy policy) const;
  // Fails with "Plugin update policy is invalid" for a record's unknown policy word.
  static support::Result<InstalledPlugin> project(const capabilities::PackageInstallation& record,
                                                  const PluginRelease& release);
  // Every installed plugin, by name then installation id.
  support::Result<std::vector<InstalledPlugin>> inventory() const;

  // Stages a copy of `directory` under a new inspection id and inspects it; the staged
  // directory is removed again when the copy or the inspection fails.
  support::Result<PluginInspection> inspect_directory(PluginSource source,
                                                      const std::filesystem::path& directory,
                                                      std::optional<std::string> commit) const;
  // Unpacks the archive (ZIP, gzip tar or tar) open on `archive_fd` (borrowed; read through a
  // buffer, never whole) into a temporary directory and stages its single root. Errors: "Plugin
  // archive exceeds the size limit" (by fstat, before a byte is read), the unpacker's,
  // inspect_directory's.
  support::Result<PluginInspection> inspect_archive(PluginSource source, int archive_fd) const;

  // The stored inspection after re-inspecting its staged tree and checking the installed
  // versions. Errors: "Plugin inspection identity, digest, or compatibility changed", "Plugin
  // source changed after inspection", "Plugin version is already installed with different
  // content", and those of the reads.
  support::Result<PluginInspection> verify_inspection(const support::Uuid& inspection_id,
                                                      std::string_view expected_digest) const;
  // Installs or activates a staged inspection under the content lock.
  support::Result<InstalledPlugin> install(const support::Uuid& inspection_id,
                                           std::string_view expected_digest) const;
  // Removes an installed plugin and its release under the content lock.
  support::Status remove(const support::Uuid& id) const;
  // Whether `staged` may replace the installation's release without asking the user.
  support::Result<bool> automatic_update_is_safe(const support::Uuid& id,
                                                 const PluginInspection& staged) const;

 private:
  PluginLibrary(std::filesystem::path root, std::filesystem::path staging_root,
                capabilities::PackageInstallationStore installations)
      : root_(std::move(root)),
        staging_root_(std::move(staging_root)),
        installations_(std::move(installations)) {}
  support::Result<capabilities::PackageInstallation> plugin_record(const support::Uuid& id) const;
  support::Result<InstalledPlugin> current(const capabilities::PackageInstallation& record) const;

  std::filesystem::path root_;
  std::filesystem::path staging_root_;
  mutable capabilities::PackageInstallationStore installations_;
};

}  // namespace velmor::plugins
