#pragma once

// The marketplace registry kept at `<library>/marketplaces`: one record file per registered
// marketplace source under `sources/`, indexes under `indexes/`, retained trees under
// `snapshots/`. A handle holds only its directory; every operation works on the files, so any
// number of handles may be open at once.
//
// This is the registry's frame: registering, keeping and retiring the official marketplace and
// refreshing a source by id. Fetching and indexing a source's manifest is not part of it yet:
// a refresh leaves the record as it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketplaces/marketplace_records.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::marketplaces {

// The normal form of a marketplace name: trimmed, ASCII letters lower-cased, runs of white
// space joined by one "-"; only ASCII letters, digits, "-", "_" and "." may remain.
support::Result<std::string> registered_source_name(std::string_view name);
// The first 16 bytes of the SHA-256 of the registered name, taken as they are.
support::Uuid stable_source_id(std::string_view registered_name);

class MarketplaceRegistry {
 public:
  // Creates `sources/`, `snapshots/` and `indexes/` under `<library>/marketplaces`.
  static support::Result<MarketplaceRegistry> open(const std::filesystem::path& library);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path source_path(const support::Uuid& id) const;
  std::filesystem::path index_path(const support::Uuid& id) const;

  // The stored record, none when it has no file.
  support::Result<std::optional<MarketplaceSource>> read_source(const support::Uuid& id) const;
  // Every stored record: official before user, then by name.
  support::Result<std::vector<MarketplaceSource>> sources() const;

  // Keeps exactly one official source, named `name`, of `kind` at `location`: an unchanged
  // official record is returned untouched; otherwise it is replaced by a new registration
  // (stored without fetching anything). Every other official source is removed. Only
  // `git` and `remote_manifest` are admitted.
  support::Result<MarketplaceSource> ensure_official(std::string_view name,
                                                     MarketplaceSourceKind kind,
                                                     std::string_view location) const;
  // Removes every official source with its index and retained snapshots; user sources stay.
  support::Status retire_official() const;
  // The refreshed record of `id`; fails with "Marketplace source is not registered" when it
  // has no record.
  support::Result<MarketplaceSource> refresh(const support::Uuid& id) const;

 private:
  explicit MarketplaceRegistry(std::filesystem::path root) : root_(std::move(root)) {}

  support::Result<MarketplaceSource> register_named(std::string_view name,
                                                    MarketplaceSourceKind kind,
                                                    std::string_view location,
                                                    MarketplaceTrust trust, bool removable) const;
  support::Status write_source(const MarketplaceSource& source) const;
  support::Status remove_source_files(const support::Uuid& id) const;

  std::filesystem::path root_;
};

}  // namespace velmor::marketplaces
