#pragma once

// Turning a registered marketplace source into a revision, its indexed entries, a staged copy
// of its tree and the manifest's own name. Synchronous blocking work, never for the io threads.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketplaces/marketplace_records.hpp"
#include "support/error.hpp"

namespace velmor::marketplaces {

struct ResolvedMarketplace {
  std::string revision;
  std::vector<MarketplacePlugin> plugins;
  // `<registry root>/.stage-<uuid>`, owned by the caller from now on; none for a remote manifest.
  std::optional<std::filesystem::path> snapshot;
  std::string name;
};

// What a resolution may do: whatever its source needs; only work on this host's files (a local
// directory or manifest file whose every entry lies on this host), which needs no turn of the
// source pool and so never waits behind remote fetches; or only such work that is small (see
// capabilities::SmallSourceBudget), which never waits behind long local work either. A request
// that only writes a record (a named registration) is done by any attempt.
enum class Fetching { any, local_only, small_local_only };

// The error of a local-only resolution that would have to fetch from elsewhere. It is given
// before anything is fetched or staged.
inline constexpr std::string_view kFetchNeeded = "Marketplace source must be fetched";
// The error of a small-only resolution whose local work is long. It is given before anything
// is copied or staged.
inline constexpr std::string_view kLongLocalWork = "Marketplace source is long local work";
// How an attempt that stopped short must be run again: `any` after kFetchNeeded, `local_only`
// after kLongLocalWork; none for every other error, which is the attempt's answer.
std::optional<Fetching> deferred_to(const support::Error& error);

// Whether an entry's plugin is read from this host's files (the marketplace's own tree or a
// local directory), so that local-only work may stage it.
bool lies_on_this_host(const MarketplacePluginSource& source);

// Runs after the manifest is parsed and before any entry is fetched (the registry's entry
// bound); its error ends the resolution.
using ParsedEntriesCheck = support::Status (*)(const std::vector<MarketplacePlugin>&);

class MarketplaceSourceResolver {
 public:
  explicit MarketplaceSourceResolver(std::filesystem::path registry_root,
                                     ParsedEntriesCheck check = nullptr,
                                     Fetching fetching = Fetching::any)
      : root_(std::move(registry_root)), check_(check), fetching_(fetching) {}

  // Reads `source`'s id, kind, location and reference. A failure after the staging directory
  // was made removes it again. With Fetching::local_only, a source that must be fetched fails
  // with kFetchNeeded; with Fetching::small_local_only, one whose local work is long (after that
  // check) with kLongLocalWork. A local source's tree is copied into the staging directory file
  // by file; its revision, manifest and entries are those of the copy. The daemon's stop ends
  // the copy and the indexing between files and buffers, with the stop's error.
  support::Result<ResolvedMarketplace> resolve(const MarketplaceSource& source) const;

 private:
  support::Result<ResolvedMarketplace> resolve_local(const MarketplaceSource& source) const;

  std::filesystem::path root_;
  ParsedEntriesCheck check_;
  Fetching fetching_;
};

}  // namespace velmor::marketplaces
