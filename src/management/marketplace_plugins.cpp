/*
 * Connects the marketplaces' plugin interface to the plugin library, translating between the two
 * sides' types. Sources go in through library_source, and inspections come back through staged as
 * text fields plus a JSON record. marketplace_plugin_services bundles this into callbacks: one
 * opens a library behind a port object, the others inspect a snapshot, fetch an npm archive or
 * digest a directory without opening one. Failures travel as results, with the library's own error
 * passed on.
 */
#include "management/marketplace_plugins.hpp"

#include <utility>

#include "plugins/plugin_library.hpp"
#include "plugins/plugin_manifest.hpp"
#include "plugins/plugin_staging.hpp"
#include "protocol/wire.hpp"

namespace velmor::management {

namespace mk = marketplaces;
using plugins::PluginInspection;
using plugins::PluginLibrary;
using support::Result;

namespace {

// The marketplaces' view of an inspection; one that cannot be shown is discarded from
// `library` (when staged there) rather than left behind.
Result<mk::StagedPluginInspection> staged(Result<PluginInspection> inspection,
                                          const PluginLibrary* library = nullptr) {
  if (!inspection) return std::unexpected(std::move(inspection.error()));
  mk::StagedPluginInspection out;
  out.inspection_id = inspection->inspection_id.to_string();
  out.name = inspection->name;
  out.version = inspection->version;
  out.publisher = inspection->publisher;
  out.manifest_formats = inspection->manifest_formats;
  out.content_digest = inspection->content_digest;
  out.resolved_commit = inspection->resolved_commit;
  // The inspection is written in its wire form and read back, so the record has the wire's fields
  // in their written order. The last argument turns off parse exceptions: bad text gives a
  // discarded value, tested below.
  out.record = nlohmann::ordered_json::parse(protocol::wire::write_text(*inspection), nullptr,
                                             false);
  if (out.record.is_discarded()) {
    // The caller gets an error and so never learns the inspection id; without this call it could
    // not discard the staged inspection itself. The outcome is ignored because the unreadable
    // record is the error to report.
    if (library != nullptr) (void)library->discard_inspection(inspection->inspection_id);
    return support::fail("Plugin inspection record is unreadable");
  }
  return out;
}

// Owns its library, so the port stays usable after the callback that opened it has returned. Both
// inspect methods hand that library to staged, which needs it to undo a staging whose record
// cannot be shown.
class LibraryPort final : public mk::PluginLibraryPort {
 public:
  explicit LibraryPort(PluginLibrary library) : library_(std::move(library)) {}

  Result<mk::StagedPluginInspection> inspect_directory(
      const mk::LibraryPluginSource& source, const std::filesystem::path& directory,
      const std::optional<std::string>& resolved_commit) override {
    return staged(library_.inspect_directory(library_source(source), directory, resolved_commit),
                  &library_);
  }
  Result<mk::StagedPluginInspection> inspect_archive(const mk::LibraryPluginSource& source,
                                                     int archive_fd) override {
    return staged(library_.inspect_archive(library_source(source), archive_fd), &library_);
  }
  // Ids cross the port as text, as staged wrote them. One that does not parse as a UUID fails
  // here, before the library is asked.
  support::Status discard_inspection(const std::string& inspection_id) override {
    const auto id = support::Uuid::parse(inspection_id);
    if (!id) return support::fail("Plugin inspection id is invalid");
    return library_.discard_inspection(*id);
  }
  std::filesystem::path staging_root() const override { return library_.staging_root(); }

 private:
  PluginLibrary library_;
};

// There is no default label, so a compiler can warn when a new kind is left out. local_directory
// leaves the switch and shares the final return, which also gives any unlisted value a result.
plugins::PluginSourceKind library_kind(mk::LibraryPluginSource::Kind kind) {
  using K = mk::LibraryPluginSource::Kind;
  switch (kind) {
    case K::git:
      return plugins::PluginSourceKind::git;
    case K::npm:
      return plugins::PluginSourceKind::npm;
    case K::https:
      return plugins::PluginSourceKind::https;
    case K::local_directory:
      break;
  }
  return plugins::PluginSourceKind::local_directory;
}

}  // namespace

plugins::PluginSource library_source(const mk::LibraryPluginSource& source) {
  plugins::PluginSource out;
  out.kind = library_kind(source.kind);
  out.location = source.location;
  out.reference = source.reference;
  out.installation_identity = source.installation_identity;
  // Without a policy word the field keeps the value a new PluginSource starts with.
  if (source.default_update_policy) {
    out.default_update_policy = plugins::parse_policy_word(*source.default_update_policy);
  }
  return out;
}

mk::PluginServices marketplace_plugin_services(const std::filesystem::path& staging_root) {
  mk::PluginServices services;
  services.staging_root = staging_root;
  // The root is captured by value: the callbacks may run long after the reference passed to this
  // function has ended.
  services.open_library = [staging_root](const std::filesystem::path& directory)
      -> Result<std::unique_ptr<mk::PluginLibraryPort>> {
    auto library = PluginLibrary::open(directory, staging_root);
    if (!library) return std::unexpected(std::move(library.error()));
    return std::make_unique<LibraryPort>(std::move(*library));
  };
  services.inspect_snapshot = [](const std::filesystem::path& directory,
                                 const mk::LibraryPluginSource& source) {
    // Called without a library, so an unreadable record only fails and nothing is discarded.
    return staged(plugins::inspect_snapshot(directory, library_source(source), std::nullopt));
  };
  services.npm_package_archive = [staging_root](std::string_view package,
                                                const std::optional<std::string>& version) {
    return plugins::npm_package_archive(package, version, staging_root);
  };
  services.content_digest = [](const std::filesystem::path& directory) -> Result<std::string> {
    auto tree = plugins::read_tree(directory, true);
    // A tree that cannot be read gives its error, never a digest.
    if (!tree) return std::unexpected(std::move(tree.error()));
    return plugins::tree_digest(*tree);
  };
  return services;
}

}  // namespace velmor::management
