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

#include "protocol/wire.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::marketplaces {

enum class MarketplaceSourceKind { github, git, remote_manifest, local_directory, local_manifest };
enum class MarketplaceTrust { official, user };

constexpr auto wire_enum(MarketplaceSourceKind) {
  return protocol::wire::enumeration<MarketplaceSourceKind>("MarketplaceSourceKind", "github",
                                                            "git", "remote_manifest",
                                                            "local_directory", "local_manifest");
}
constexpr auto wire_enum(MarketplaceTrust) {
  return protocol::wire::enumeration<MarketplaceTrust>("MarketplaceTrust", "official", "user");
}

// One registered marketplace source, as stored in `sources/<id>.json`.
struct MarketplaceSource {
  support::Uuid id;
  std::string name;
  MarketplaceSourceKind kind = MarketplaceSourceKind::git;
  std::string location;
  std::optional<std::string> reference;
  MarketplaceTrust trust = MarketplaceTrust::user;
  bool removable = true;
  bool enabled = true;
  std::optional<std::string> revision;
  std::optional<std::string> refreshed_at;
  std::optional<std::string> refresh_error;
  std::uint64_t plugin_count = 0;
  std::vector<std::string> withdrawn_plugins;

  friend bool operator==(const MarketplaceSource&, const MarketplaceSource&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using S = MarketplaceSource;
    return wire::record<S>(
        "MarketplaceSource", wire::required("id", &S::id), wire::required("name", &S::name),
        wire::required("kind", &S::kind), wire::required("location", &S::location),
        wire::optional("reference", &S::reference, wire::Write::null_when_none),
        wire::required("trust", &S::trust), wire::required("removable", &S::removable),
        wire::required("enabled", &S::enabled),
        wire::optional("revision", &S::revision, wire::Write::null_when_none),
        wire::optional("refreshed_at", &S::refreshed_at, wire::Write::null_when_none),
        wire::optional("refresh_error", &S::refresh_error, wire::Write::null_when_none),
        wire::defaulted("plugin_count", &S::plugin_count),
        wire::defaulted("withdrawn_plugins", &S::withdrawn_plugins));
  }
};

// Compact JSON with every key, in the stored order; absent values as null.
std::string write_marketplace_source(const MarketplaceSource& source);
// Reads a stored record; refuses unknown, repeated or missing keys, wrong types and values
// outside their sets.
support::Result<MarketplaceSource> read_marketplace_source(std::string_view text);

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
