#pragma once

// What the marketplaces need of the plugin library: staging a fetched plugin as an inspection,
// reading a plugin directory in place, and fetching an npm package. The plugin library implements
// this (an adapter over `PluginLibrary`); marketplaces never inspect a plugin on their own, so an
// indexed entry always carries the values the library reports when it is staged later.

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/source_staging.hpp"
#include "support/error.hpp"

namespace velmor::marketplaces {

// The plugin source handed to the library with each inspection.
struct LibraryPluginSource {
  enum class Kind { git, npm, https, local_directory };
  Kind kind = Kind::local_directory;
  std::string location;
  std::optional<std::string> reference;
  std::optional<std::string> installation_identity;
  // "auto" for plugins of the official marketplace; none lets the library pick its default.
  std::optional<std::string> default_update_policy;
};

// The members of a staged inspection that marketplaces compare, and the whole record as the
// management API returns it.
struct StagedPluginInspection {
  std::string inspection_id;
  std::string name;
  std::string version;
  std::string publisher;
  std::vector<std::string> manifest_formats;
  std::string content_digest;
  std::optional<std::string> resolved_commit;
  nlohmann::ordered_json record;
};

// One open plugin library (the daemon's own, or a throw-away one during indexing).
class PluginLibraryPort {
 public:
  virtual ~PluginLibraryPort() = default;
  // Copies `directory` into the library's inspection area and inspects it.
  virtual support::Result<StagedPluginInspection> inspect_directory(
      const LibraryPluginSource& source, const std::filesystem::path& directory,
      const std::optional<std::string>& resolved_commit) = 0;
  // Unpacks and inspects the plugin archive open on `archive_fd` (borrowed; read through a
  // buffer, never whole).
  virtual support::Result<StagedPluginInspection> inspect_archive(const LibraryPluginSource& source,
                                                                  int archive_fd) = 0;
  virtual support::Status discard_inspection(const std::string& inspection_id) = 0;
  // Where fetching for this library makes its temporary directories (git clones); empty: the
  // system temporary directory.
  virtual std::filesystem::path staging_root() const = 0;
};

// Library-wide services, independent of an open library.
struct PluginServices {
  // Where indexing makes its temporary directories (and the libraries opened here stage);
  // empty: the system temporary directory.
  std::filesystem::path staging_root;
  // Opens a plugin library on a directory.
  std::function<support::Result<std::unique_ptr<PluginLibraryPort>>(const std::filesystem::path&)>
      open_library;
  // Reads a plugin directory in place (agent-plugins format, no staging). Only the comparable
  // members of the result are meaningful.
  std::function<support::Result<StagedPluginInspection>(const std::filesystem::path& directory,
                                                        const LibraryPluginSource& source)>
      inspect_snapshot;
  // The tarball of an npm package at `version` (the registry's latest when none), on disk.
  std::function<support::Result<capabilities::StagingFile>(
      std::string_view package, const std::optional<std::string>& version)>
      npm_package_archive;
  // The content digest the library computes for a plugin directory (its tree rules: which files
  // count and how their paths are written), so an indexed digest always matches a staging.
  // Indexing falls back to its own listing when none is installed.
  std::function<support::Result<std::string>(const std::filesystem::path& directory)>
      content_digest;
};

// The services installed by the daemon (empty members until the plugin library is linked in).
PluginServices plugin_services();
void install_plugin_services(PluginServices services);

}  // namespace velmor::marketplaces
