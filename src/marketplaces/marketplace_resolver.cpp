/*
 * Turns one marketplace source into a revision, a name, a plugin list and, unless the source is a
 * remote manifest, a staged tree. Git sources are cloned, remote manifests are downloaded, and
 * local sources go through resolve_local, which reads the manifest once in place to decide whether
 * to go on and again from the copy for the result. Both routes run the same sequence: parse, run
 * the optional check, enrich the entries, then hand over the staging directory. Until that last
 * step a guard object owns the directory, so an error return deletes it. Failures travel as Result
 * values, and two fixed messages tell the caller which wider mode to retry with.
 */
#include "marketplaces/marketplace_resolver.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <variant>

#include "capabilities/source_staging.hpp"
#include "marketplaces/marketplace_fetch.hpp"
#include "marketplaces/marketplace_indexing.hpp"
#include "marketplaces/marketplace_manifest.hpp"
#include "marketplaces/marketplace_tree.hpp"
#include "support/digest.hpp"
#include "support/excerpt.hpp"
#include "support/fs.hpp"
#include "support/fs_tree.hpp"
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
    // The object starts without ownership and gains it only once mkdir has succeeded. If the path
    // already existed, mkdir fails with EEXIST and the destructor leaves that foreign directory
    // alone.
    Staging staging(root / (".stage-" + support::Uuid::v7().to_string()));
    if (::mkdir(staging.path_.c_str(), 0700) != 0) {
      return support::fail(support::system_error(staging.path_.string(), errno));
    }
    staging.owned_ = true;
    return staging;
  }
  // Ownership moves with the path. Returning from create() and filling the optional in resolve()
  // both destroy a moved-from object, which would delete the live tree if its flag stayed set.
  Staging(Staging&& other) noexcept
      : path_(std::move(other.path_)), owned_(std::exchange(other.owned_, false)) {}
  // Without assignment, an owned path cannot be overwritten and its directory left behind. An
  // optional of this type therefore has to be filled with emplace.
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (owned_) (void)support::fs::remove_tree(path_);
  }
  const stdfs::path& path() const { return path_; }
  // Ends the automatic removal. Call it only when nothing after it can fail, since from then on
  // the receiver of the path must delete the tree.
  stdfs::path release() {
    owned_ = false;
    return path_;
  }

 private:
  explicit Staging(stdfs::path path) : path_(std::move(path)) {}
  stdfs::path path_;
  bool owned_ = false;
};

// A manifest is judged by its size before a byte of it is read.
Result<std::string> read_local_manifest(const stdfs::path& path) {
  auto dir = support::fs::open_directory(path.parent_path());
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The file is opened by name relative to the already opened parent directory, and type and size
  // are then taken from the opened entry. A symbolic link in the last position is refused with
  // ELOOP, any other non-regular entry with EINVAL.
  auto file = support::fs::open_tree_file(dir->get(), path.filename().string());
  if (!file) return std::unexpected(std::move(file.error()));
  if (!file->is_regular()) {
    return support::fail(
        support::system_error(path.filename().string(), file->is_link() ? ELOOP : EINVAL));
  }
  if (static_cast<std::uint64_t>(file->info.st_size) > kMarketplaceManifestLimit) {
    return support::fail("Marketplace manifest exceeds its size limit");
  }
  // The bound is passed again because the file can grow between the size check and the read. A
  // file of exactly the limit is still accepted by the check above.
  return support::fs::read_bounded(file->fd.get(), kMarketplaceManifestLimit);
}

// The location must exist, because std::filesystem::canonical fails otherwise. Its result is
// absolute and free of links, so the parent directories derived from it later are the real ones.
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
  // Climbs the given number of levels and yields nothing if the filesystem root is reached first.
  // For /a/b/c/m.json, two levels give /a/b and three give /a.
  auto up = [](stdfs::path p, int levels) -> std::optional<stdfs::path> {
    for (int i = 0; i < levels; ++i) {
      if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
      p = p.parent_path();
    }
    return p;
  };
  const auto manifest_text = manifest.generic_string();
  auto ends_with = [&](std::string_view suffix) {
    // The added slash makes the suffix begin at a whole path component, so a directory whose name
    // merely ends in the same letters does not match.
    return manifest_text.ends_with("/" + std::string(suffix));
  };
  // Both the flavour and the conventional path must match before the root is placed higher up. A
  // manifest of one flavour lying at the other's path falls through to its own directory.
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

bool lies_on_this_host(const MarketplacePluginSource& source) {
  return std::holds_alternative<plugin_source::Relative>(source) ||
         std::holds_alternative<plugin_source::LocalDirectory>(source);
}

namespace {

// Where a local source's tree and manifest are: the tree to copy and the manifest's path inside
// it, with the manifest's bytes and flavour as the tree holds them now.
struct LocalManifest {
  stdfs::path tree;
  stdfs::path relative;  // the manifest's path below `tree`
  MarketplaceManifestFormat format = MarketplaceManifestFormat::claude;
  std::string bytes;
};

Result<LocalManifest> find_local_manifest(const MarketplaceSource& source) {
  LocalManifest found;
  stdfs::path manifest;
  if (source.kind == MarketplaceSourceKind::local_directory) {
    auto directory = canonical(source.location);
    if (!directory) return std::unexpected(std::move(directory.error()));
    found.tree = std::move(*directory);
    auto conventional = conventional_marketplace_manifest(found.tree);
    if (!conventional) return std::unexpected(std::move(conventional.error()));
    manifest = conventional->path;
    found.format = conventional->format;
    auto read = read_local_manifest(manifest);
    if (!read) return std::unexpected(std::move(read.error()));
    found.bytes = std::move(*read);
  } else {
    auto file = canonical(source.location);
    if (!file) return std::unexpected(std::move(file.error()));
    manifest = std::move(*file);
    auto read = read_local_manifest(manifest);
    if (!read) return std::unexpected(std::move(read.error()));
    found.bytes = std::move(*read);
    // The flavour has to be known before the tree, because manifest_root climbs a different number
    // of levels for each one.
    auto flavour = marketplace_manifest_format(manifest, found.bytes);
    if (!flavour) return std::unexpected(std::move(flavour.error()));
    found.format = *flavour;
    auto root = manifest_root(manifest, found.format);
    if (!root) return std::unexpected(std::move(root.error()));
    found.tree = std::move(*root);
  }
  // Computed from paths alone, without touching the disk. read_copied_manifest appends this to the
  // staging directory to find the same file in the copy.
  found.relative = manifest.lexically_relative(found.tree);
  return found;
}

// The same manifest as the copy in `staged` holds it: what the revision was hashed from.
Result<LocalManifest> read_copied_manifest(const LocalManifest& local, const stdfs::path& staged,
                                           MarketplaceSourceKind kind) {
  LocalManifest copied;
  copied.tree = staged;
  copied.relative = local.relative;
  const auto path = staged / local.relative;
  auto read = read_local_manifest(path);
  if (!read) return std::unexpected(std::move(read.error()));
  copied.bytes = std::move(*read);
  // For a directory the flavour came from which conventional file was found, so it carries over.
  // For a single manifest file it was judged from the contents, which may have changed by the time
  // of the copy, so it is judged again.
  if (kind == MarketplaceSourceKind::local_directory) {
    copied.format = local.format;
  } else {
    auto flavour = marketplace_manifest_format(path, copied.bytes);
    if (!flavour) return std::unexpected(std::move(flavour.error()));
    copied.format = *flavour;
  }
  // Another flavour would have named another tree.
  if (copied.format != local.format) {
    return support::fail("Marketplace source changed while it was copied");
  }
  return copied;
}

// Whether the tree and every local directory the entries name fit one small source's budget.
bool small_local_source(const stdfs::path& tree, const std::vector<MarketplacePlugin>& plugins) {
  // One budget object is passed through every call, so the tree and the named directories draw on
  // the same allowance instead of each getting a fresh one.
  capabilities::SmallSourceBudget budget;
  if (!budget.admit_directory(tree)) return false;
  for (const auto& plugin : plugins) {
    // Entries of other kinds add nothing here: relative ones belong to the marketplace's own tree,
    // and the small-only mode has already refused those that are not on this host.
    const auto* local = std::get_if<plugin_source::LocalDirectory>(&plugin.source);
    if (local != nullptr && !budget.admit_directory(local->path)) return false;
  }
  return true;
}

}  // namespace

Result<ResolvedMarketplace> MarketplaceSourceResolver::resolve(
    const MarketplaceSource& source) const {
  const bool local = source.kind == MarketplaceSourceKind::local_directory ||
                     source.kind == MarketplaceSourceKind::local_manifest;
  // Decided from the kind alone, so a restricted attempt on a git or remote source ends before any
  // network access or directory creation.
  if (!local && fetching_ != Fetching::any) return support::fail(std::string(kFetchNeeded));
  if (local) return resolve_local(source);
  ResolvedMarketplace resolved;
  std::string bytes;
  MarketplaceManifestFormat format = MarketplaceManifestFormat::claude;
  // Declared outside the switch so that the clone outlives its case and is still there for
  // enrichment. It stays empty for a remote manifest, which then yields no snapshot.
  std::optional<Staging> staging;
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
    case MarketplaceSourceKind::remote_manifest:
    default: {
      auto body = fetch_https(source.location, kMarketplaceManifestLimit,
                              "Marketplace manifest exceeds its size limit");
      if (!body) return std::unexpected(std::move(body.error()));
      bytes = std::move(*body);
      // A lone manifest has no commit to name it, so the hash of its bytes serves as the revision:
      // identical bytes give the same revision, even from another address.
      resolved.revision = support::sha256_hex(bytes);
      auto flavour = marketplace_manifest_format("marketplace.json", bytes);
      if (!flavour) return std::unexpected(std::move(flavour.error()));
      format = *flavour;
      break;
    }
  }
  auto parsed = parse_marketplace_manifest(format, source.id, resolved.revision, bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Runs before enrichment so that a list the check refuses costs no work on its entries.
  if (check_) {
    if (auto checked = check_(parsed->plugins); !checked) {
      return std::unexpected(std::move(checked.error()));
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

Result<ResolvedMarketplace> MarketplaceSourceResolver::resolve_local(
    const MarketplaceSource& source) const {
  // The manifest as the tree holds it only decides, before anything is copied, whether this
  // attempt may go on: its entries within their bound, all of them on this host for a
  // local-only attempt, everything small for a small-only one.
  auto local = find_local_manifest(source);
  if (!local) return std::unexpected(std::move(local.error()));
  // Applied twice, to the manifest in place and to its copy. The second pass matters because the
  // source may be edited in between: an entry that now needs fetching still stops a restricted
  // attempt.
  const auto admitted = [&](const LocalManifest& manifest,
                            std::string_view revision) -> Result<ParsedMarketplaceManifest> {
    auto parsed = parse_marketplace_manifest(manifest.format, source.id, revision, manifest.bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (check_) {
      if (auto checked = check_(parsed->plugins); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    if (fetching_ != Fetching::any) {
      for (const auto& plugin : parsed->plugins) {
        if (!lies_on_this_host(plugin.source)) return support::fail(std::string(kFetchNeeded));
      }
    }
    return parsed;
  };
  // The revision is not known until the tree is copied, so an empty one is passed. The entries
  // parsed here serve only the decision and never reach the result.
  auto planned = admitted(*local, "");
  if (!planned) return std::unexpected(std::move(planned.error()));
  // Comes after the host check, so a source that both needs fetching and is large reports
  // kFetchNeeded and is retried with `any` directly.
  if (fetching_ == Fetching::small_local_only &&
      !small_local_source(local->tree, planned->plugins)) {
    return support::fail(std::string(kLongLocalWork));
  }

  // What is hashed is what is installed: the revision is the copy's, and the manifest and the
  // entries are read from the copy too.
  auto made = Staging::create(root_);
  if (!made) return std::unexpected(std::move(made.error()));
  Staging staging(std::move(*made));
  ResolvedMarketplace resolved;
  auto revision = copy_tree(local->tree, staging.path());
  if (!revision) return std::unexpected(std::move(revision.error()));
  resolved.revision = std::move(*revision);
  auto copied = read_copied_manifest(*local, staging.path(), source.kind);
  if (!copied) return std::unexpected(std::move(copied.error()));
  // These entries carry the copy's real revision, unlike the planned ones, and are the ones
  // enriched and returned.
  auto parsed = admitted(*copied, resolved.revision);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (auto indexed = enrich_plugins(staging.path(), parsed->plugins); !indexed) {
    return std::unexpected(std::move(indexed.error()));
  }
  resolved.plugins = std::move(parsed->plugins);
  resolved.name = std::move(parsed->name);
  resolved.snapshot = staging.release();
  return resolved;
}

std::optional<Fetching> deferred_to(const support::Error& error) {
  // The match is on the exact message text, so adding context to either error on its way up would
  // turn a deferral into a final failure.
  if (error.message() == kFetchNeeded) return Fetching::any;
  if (error.message() == kLongLocalWork) return Fetching::local_only;
  return std::nullopt;
}

}  // namespace velmor::marketplaces
