#pragma once

// The records the marketplace registry stores and the management API returns unchanged: a
// registered source, the entries of its index and where each entry's plugin files come from.
// Read strictly (unknown, repeated or missing keys, wrong types and values outside their sets are
// refused with the reader's message and position); also read as a JSON array of their values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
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
    return wire::record_or_sequence<S>(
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

// Where an indexed plugin's files come from; stored as an object tagged by "kind".
inline constexpr protocol::wire::UnionInfo kPluginSourceUnion{"MarketplacePluginSource", "kind"};

namespace plugin_source {

namespace wire = protocol::wire;

// A path inside the marketplace's retained snapshot.
struct Relative {
  std::string path;
  friend bool operator==(const Relative&, const Relative&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Relative>(kPluginSourceUnion, "Relative", "relative",
                                   wire::required("path", &Relative::path));
  }
};
struct Github {
  std::string repository;
  std::optional<std::string> reference;
  friend bool operator==(const Github&, const Github&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Github>(
        kPluginSourceUnion, "Github", "github", wire::required("repository", &Github::repository),
        wire::optional("reference", &Github::reference, wire::Write::null_when_none));
  }
};
struct Git {
  std::string url;
  std::optional<std::string> reference;
  friend bool operator==(const Git&, const Git&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Git>(
        kPluginSourceUnion, "Git", "git", wire::required("url", &Git::url),
        wire::optional("reference", &Git::reference, wire::Write::null_when_none));
  }
};
struct GitSubdirectory {
  std::string url;
  std::optional<std::string> reference;
  std::string path;
  friend bool operator==(const GitSubdirectory&, const GitSubdirectory&) = default;
  static constexpr auto wire_description() {
    using G = GitSubdirectory;
    return wire::variant<G>(kPluginSourceUnion, "GitSubdirectory", "git_subdirectory",
                            wire::required("url", &G::url),
                            wire::optional("reference", &G::reference, wire::Write::null_when_none),
                            wire::required("path", &G::path));
  }
};
struct Npm {
  std::string package;
  std::optional<std::string> version;
  friend bool operator==(const Npm&, const Npm&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Npm>(
        kPluginSourceUnion, "Npm", "npm", wire::required("package", &Npm::package),
        wire::optional("version", &Npm::version, wire::Write::null_when_none));
  }
};
struct HttpsArchive {
  std::string url;
  friend bool operator==(const HttpsArchive&, const HttpsArchive&) = default;
  static constexpr auto wire_description() {
    return wire::variant<HttpsArchive>(kPluginSourceUnion, "HttpsArchive", "https_archive",
                                       wire::required("url", &HttpsArchive::url));
  }
};
// A directory path exactly as the manifest wrote it.
struct LocalDirectory {
  std::string path;
  friend bool operator==(const LocalDirectory&, const LocalDirectory&) = default;
  static constexpr auto wire_description() {
    return wire::variant<LocalDirectory>(kPluginSourceUnion, "LocalDirectory", "local_directory",
                                         wire::required("path", &LocalDirectory::path));
  }
};

}  // namespace plugin_source

using MarketplacePluginSource =
    std::variant<plugin_source::Relative, plugin_source::Github, plugin_source::Git,
                 plugin_source::GitSubdirectory, plugin_source::Npm, plugin_source::HttpsArchive,
                 plugin_source::LocalDirectory>;

// One entry of a source's index.
struct MarketplacePlugin {
  support::Uuid source_id;
  std::string name;
  std::string description;
  std::string version;
  std::string publisher;
  std::vector<std::string> manifest_formats;
  std::string content_digest;
  std::string category;
  std::vector<std::string> keywords;
  MarketplacePluginSource source;
  std::string marketplace_revision;
  // The Claude entry's own keys, kept in memory for indexing only: never stored nor sent.
  std::optional<nlohmann::json> entry_manifest;

  friend bool operator==(const MarketplacePlugin&, const MarketplacePlugin&) = default;
  static constexpr auto wire_description() {
    namespace wire = protocol::wire;
    using P = MarketplacePlugin;
    return wire::record_or_sequence<P>(
        "MarketplacePlugin", wire::required("source_id", &P::source_id),
        wire::required("name", &P::name), wire::required("description", &P::description),
        wire::required("version", &P::version), wire::required("publisher", &P::publisher),
        wire::required("manifest_formats", &P::manifest_formats),
        wire::required("content_digest", &P::content_digest),
        wire::defaulted("category", &P::category), wire::defaulted("keywords", &P::keywords),
        wire::required("source", &P::source),
        wire::required("marketplace_revision", &P::marketplace_revision));
  }
};

// Compact JSON with every key in the stored order; absent values as null.
std::string write_marketplace_source(const MarketplaceSource& source);
support::Result<MarketplaceSource> read_marketplace_source(std::string_view text);

// An index file: a JSON array of entries (empty is valid).
std::string write_marketplace_index(const std::vector<MarketplacePlugin>& plugins);
support::Result<std::vector<MarketplacePlugin>> read_marketplace_index(std::string_view text);

}  // namespace velmor::marketplaces
