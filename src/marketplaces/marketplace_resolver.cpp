#include "marketplaces/marketplace_resolver.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include "marketplaces/marketplace_fetch.hpp"
#include "marketplaces/marketplace_indexing.hpp"
#include "marketplaces/marketplace_manifest.hpp"
#include "marketplaces/marketplace_tree.hpp"
#include "support/digest.hpp"
#include "support/excerpt.hpp"
#include "support/fs.hpp"
#include "support/uuid.hpp"

namespace velmor::marketplaces {

namespace stdfs = std::filesystem;
using support::Result;
using support::Status;

namespace {

// The staging directory, created exclusively and private; removed unless handed over.
class Staging {
 public:
  static Result<Staging> create(const stdfs::path& root) {
    Staging staging(root / (".stage-" + support::Uuid::v7().to_string()));
    if (::mkdir(staging.path_.c_str(), 0700) != 0) {
      return support::fail(support::system_error(staging.path_.string(), errno));
    }
    staging.owned_ = true;
    return staging;
  }
  Staging(Staging&& other) noexcept
      : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (owned_) (void)support::fs::remove_tree(path_);
  }
  const stdfs::path& path() const { return path_; }
  stdfs::path release() {
    owned_ = false;
    return path_;
  }

 private:
  explicit Staging(stdfs::path path) : path_(std::move(path)) {}
  stdfs::path path_;
  bool owned_ = false;
};

Result<std::string> read_local_manifest(const stdfs::path& path) {
  auto fd = support::fs::open_directory(path.parent_path());
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_tree_file(fd->get(), path.filename().string());
}

Result<stdfs::path> canonical(const std::string& location) {
  std::error_code ec;
  auto path = stdfs::canonical(location, ec);
  if (ec) return support::fail(support::system_error(support::excerpt(location), ec.value()));
  return path;
}

// The tree a local manifest file belongs to.
Result<stdfs::path> manifest_root(const stdfs::path& manifest, MarketplaceManifestFormat format) {
  if (!manifest.has_parent_path() || manifest.parent_path() == manifest) {
    return support::fail("Marketplace manifest has no parent directory");
  }
  auto up = [](stdfs::path p, int levels) -> std::optional<stdfs::path> {
    for (int i = 0; i < levels; ++i) {
      if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
      p = p.parent_path();
    }
    return p;
  };
  const auto manifest_text = manifest.generic_string();
  auto ends_with = [&](std::string_view suffix) {
    return manifest_text.ends_with("/" + std::string(suffix));
  };
  if (format == MarketplaceManifestFormat::claude && ends_with(kClaudeManifestPath)) {
    auto root = up(manifest, 2);
    if (!root) return support::fail("Claude Marketplace manifest has no repository root");
    return *root;
  }
  if (format == MarketplaceManifestFormat::codex && ends_with(kCodexManifestPath)) {
    auto root = up(manifest, 3);
    if (!root) return support::fail("Codex Marketplace manifest has no repository root");
    return *root;
  }
  return manifest.parent_path();
}

}  // namespace

bool needs_fetch(const support::Error& error) { return error.message() == kFetchNeeded; }

bool lies_on_this_host(const MarketplacePluginSource& source) {
  return std::holds_alternative<plugin_source::Relative>(source) ||
         std::holds_alternative<plugin_source::LocalDirectory>(source);
}

Result<ResolvedMarketplace> MarketplaceSourceResolver::resolve(
    const MarketplaceSource& source) const {
  ResolvedMarketplace resolved;
  std::string bytes;
  MarketplaceManifestFormat format = MarketplaceManifestFormat::claude;
  std::optional<Staging> staging;
  // The tree of a local source, copied into the staging directory once its manifest has parsed.
  std::optional<stdfs::path> local_tree;
  const bool local = source.kind == MarketplaceSourceKind::local_directory ||
                     source.kind == MarketplaceSourceKind::local_manifest;
  if (!local && fetching_ == Fetching::local_only) return support::fail(std::string(kFetchNeeded));
  switch (source.kind) {
    case MarketplaceSourceKind::github:
    case MarketplaceSourceKind::git: {
      std::string address = source.location;
      if (source.kind == MarketplaceSourceKind::github) {
        auto url = github_url(source.location);
        if (!url) return std::unexpected(std::move(url.error()));
        address = std::move(*url);
      }
      auto made = Staging::create(root_);
      if (!made) return std::unexpected(std::move(made.error()));
      staging.emplace(std::move(*made));
      auto commit = clone_git(address, source.reference, staging->path());
      if (!commit) return std::unexpected(std::move(commit.error()));
      resolved.revision = std::move(*commit);
      auto manifest = conventional_marketplace_manifest(staging->path());
      if (!manifest) return std::unexpected(std::move(manifest.error()));
      auto read = read_local_manifest(manifest->path);
      if (!read) return std::unexpected(std::move(read.error()));
      bytes = std::move(*read);
      format = manifest->format;
      break;
    }
    case MarketplaceSourceKind::remote_manifest: {
      auto body = fetch_https(source.location, kMarketplaceManifestLimit,
                              "Marketplace manifest exceeds its size limit");
      if (!body) return std::unexpected(std::move(body.error()));
      bytes = std::move(*body);
      resolved.revision = support::sha256_hex(bytes);
      auto flavour = marketplace_manifest_format("marketplace.json", bytes);
      if (!flavour) return std::unexpected(std::move(flavour.error()));
      format = *flavour;
      break;
    }
    case MarketplaceSourceKind::local_directory:
    case MarketplaceSourceKind::local_manifest: {
      stdfs::path tree;
      if (source.kind == MarketplaceSourceKind::local_directory) {
        auto directory = canonical(source.location);
        if (!directory) return std::unexpected(std::move(directory.error()));
        tree = std::move(*directory);
        auto manifest = conventional_marketplace_manifest(tree);
        if (!manifest) return std::unexpected(std::move(manifest.error()));
        auto read = read_local_manifest(manifest->path);
        if (!read) return std::unexpected(std::move(read.error()));
        bytes = std::move(*read);
        format = manifest->format;
      } else {
        auto file = canonical(source.location);
        if (!file) return std::unexpected(std::move(file.error()));
        auto read = read_local_manifest(*file);
        if (!read) return std::unexpected(std::move(read.error()));
        bytes = std::move(*read);
        auto flavour = marketplace_manifest_format(*file, bytes);
        if (!flavour) return std::unexpected(std::move(flavour.error()));
        format = *flavour;
        auto root = manifest_root(*file, format);
        if (!root) return std::unexpected(std::move(root.error()));
        tree = std::move(*root);
      }
      local_tree = std::move(tree);
      break;
    }
  }
  // A local tree's revision is the hash of all of it: the entries are parsed and checked first,
  // so that a local-only attempt that must hand over to fetching has not read the tree for it.
  auto parsed = parse_marketplace_manifest(format, source.id, resolved.revision, bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (check_) {
    if (auto checked = check_(parsed->plugins); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  if (fetching_ == Fetching::local_only) {
    for (const auto& plugin : parsed->plugins) {
      if (!lies_on_this_host(plugin.source)) return support::fail(std::string(kFetchNeeded));
    }
  }
  if (local_tree) {
    auto revision = directory_revision(*local_tree);
    if (!revision) return std::unexpected(std::move(revision.error()));
    resolved.revision = std::move(*revision);
    for (auto& plugin : parsed->plugins) plugin.marketplace_revision = resolved.revision;
    auto made = Staging::create(root_);
    if (!made) return std::unexpected(std::move(made.error()));
    staging.emplace(std::move(*made));
    if (auto copied = copy_tree(*local_tree, staging->path()); !copied) {
      return std::unexpected(std::move(copied.error()));
    }
  }
  std::optional<stdfs::path> snapshot;
  if (staging) snapshot = staging->path();
  if (auto indexed = enrich_plugins(snapshot, parsed->plugins); !indexed) {
    return std::unexpected(std::move(indexed.error()));
  }
  resolved.plugins = std::move(parsed->plugins);
  resolved.name = std::move(parsed->name);
  if (staging) resolved.snapshot = staging->release();
  return resolved;
}

}  // namespace velmor::marketplaces
