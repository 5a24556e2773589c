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

// What a resolution may do: whatever its source needs, or only work on this host's files (a
// local directory or manifest file whose every entry lies on this host), which needs no turn of
// the source pool and so never waits behind remote fetches.
enum class Fetching { any, local_only };

// The error of a local-only resolution that would have to fetch from elsewhere. It is given
// before anything is fetched or staged.
inline constexpr std::string_view kFetchNeeded = "Marketplace source must be fetched";
bool needs_fetch(const support::Error& error);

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
  // with kFetchNeeded.
  support::Result<ResolvedMarketplace> resolve(const MarketplaceSource& source) const;

 private:
  std::filesystem::path root_;
  ParsedEntriesCheck check_;
  Fetching fetching_;
};

}  // namespace velmor::marketplaces
