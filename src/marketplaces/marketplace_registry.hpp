#pragma once

// The marketplace registry kept at `<library>/marketplaces`: one record file per registered
// marketplace source under `sources/`, one index per source under `indexes/`, retained trees
// under `snapshots/<id>-<revision>`. A handle holds only its directory; every operation works on
// the files, replacing them whole by rename, so any number of handles may be open at once.
// Read-modify-write sequences of one registry directory are serialised within the process, so
// a refresh never undoes a concurrent enable or disable.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketplaces/marketplace_records.hpp"
#include "marketplaces/marketplace_resolver.hpp"
#include "marketplaces/plugin_library_port.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::marketplaces {

// A source indexes at most this many plugins.
inline constexpr std::size_t kMarketplacePluginLimit = 2048;

// The normal form of a marketplace name: trimmed, ASCII letters lower-cased, runs of white
// space joined by one "-"; only ASCII letters, digits, "-", "_" and "." may remain.
support::Result<std::string> registered_source_name(std::string_view name);
// The first 16 bytes of the SHA-256 of the registered name, taken as they are.
support::Uuid stable_source_id(std::string_view registered_name);

// The checks of a registration's texts that need no file: a blank location or one holding a NUL
// ("Marketplace location is invalid"), a remote manifest not on "https://" ("Remote Marketplace
// manifest must use HTTPS"), a reference holding a NUL ("Marketplace reference is invalid"), a
// non-blank name over 128 bytes or holding a NUL ("Marketplace name is invalid"). A NUL would
// cut a path, a git argument or a URL short of what the record names.
support::Status check_registration(std::string_view name, MarketplaceSourceKind kind,
                                   std::string_view location,
                                   const std::optional<std::string>& reference);

class MarketplaceRegistry {
 public:
  // Creates `sources/`, `snapshots/` and `indexes/` under `<library>/marketplaces`.
  static support::Result<MarketplaceRegistry> open(const std::filesystem::path& library);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path source_path(const support::Uuid& id) const;
  std::filesystem::path index_path(const support::Uuid& id) const;
  std::filesystem::path snapshot_path(const support::Uuid& id, std::string_view revision) const;

  // The stored record, none when it has no file.
  support::Result<std::optional<MarketplaceSource>> read_source(const support::Uuid& id) const;
  // Every stored record: official before user, then by name.
  support::Result<std::vector<MarketplaceSource>> sources() const;
  // The index entries of enabled sources, by name then source id.
  support::Result<std::vector<MarketplacePlugin>> browse() const;

  // Registers a source. With a non-blank `name` it is stored unresolved; with a blank one it is
  // resolved and indexed now and named after its manifest. `fetching` as for the resolver: an
  // attempt that stops short (kFetchNeeded, kLongLocalWork) stores nothing.
  support::Result<MarketplaceSource> register_source(std::string_view name,
                                                     MarketplaceSourceKind kind,
                                                     std::string_view location,
                                                     std::optional<std::string> reference,
                                                     MarketplaceTrust trust, bool removable,
                                                     Fetching fetching = Fetching::any) const;
  // Resolves the source again and replaces its index. A failed resolution is kept as the
  // source's refresh error and returned, except an attempt that stopped short (deferred_to: a
  // local-only one that must fetch, a small-only one whose work is long), which changes nothing.
  support::Result<MarketplaceSource> refresh(const support::Uuid& id,
                                             Fetching fetching = Fetching::any) const;
  support::Result<MarketplaceSource> set_enabled(const support::Uuid& id, bool enabled) const;
  // Deletes the record and the index; retained snapshots stay.
  support::Status remove(const support::Uuid& id) const;

  // "<registered name>/<plugin name>", the identity an installed marketplace plugin carries.
  support::Result<std::string> plugin_identity(const support::Uuid& id,
                                               std::string_view plugin_name) const;
  // Stages an indexed plugin of an enabled source in `library` and checks that it still is what
  // the index recorded; an inspection that fails the check is discarded again. With
  // Fetching::local_only, an entry that does not lie on this host (neither in the source's
  // snapshot nor in a local directory) fails with kFetchNeeded before anything is staged; with
  // Fetching::small_local_only, so does such an entry, and one whose directory is not small
  // fails with kLongLocalWork.
  support::Result<StagedPluginInspection> inspect_plugin(const support::Uuid& id,
                                                         std::string_view plugin_name,
                                                         PluginLibraryPort& library,
                                                         Fetching fetching = Fetching::any) const;

  // Keeps exactly one official source, named `name`, of `kind` at `location`: an unchanged
  // official record is returned untouched; otherwise it is replaced by a new registration
  // (stored without fetching anything). Every other official source is removed. Only
  // `git` and `remote_manifest` are admitted.
  support::Result<MarketplaceSource> ensure_official(std::string_view name,
                                                     MarketplaceSourceKind kind,
                                                     std::string_view location) const;
  // Removes every official source with its index and retained snapshots; user sources stay.
  support::Status retire_official() const;
  // Deletes the record, the index and every retained snapshot of a source.
  support::Status remove_source_files(const support::Uuid& id) const;

  // Removes what interrupted work left behind: staging trees of resolutions and temporary
  // record files. Only while no other operation on this registry can run (daemon start-up).
  support::Status sweep_leftovers() const;

  // Tests only: when set, read_source calls it with the source id just before it reads the
  // record, so that a removal can land between an operation's start and its read.
  static inline std::function<void(const support::Uuid& id)> before_source_read_for_testing;

 private:
  explicit MarketplaceRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  support::Status write_source(const MarketplaceSource& source) const;
  support::Status write_index(const support::Uuid& id,
                              const std::vector<MarketplacePlugin>& plugins) const;
  support::Result<std::vector<MarketplacePlugin>> read_index(
      const std::filesystem::path& path) const;
  // Moves a staged tree to the snapshot of `revision` unless that one exists already.
  support::Status adopt_snapshot(const support::Uuid& id, const std::string& revision,
                                 const std::filesystem::path& staged) const;

  std::filesystem::path root_;
  // Serialises the changes of source records in this directory among every registry opened on
  // it; held here so that the mutex lives while anyone may lock it.
  std::shared_ptr<std::mutex> records_lock_;
};

}  // namespace velmor::marketplaces
