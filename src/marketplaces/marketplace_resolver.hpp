#pragma once

// Turning a registered marketplace source into a revision, its indexed entries, a staged copy
// of its tree and the manifest's own name. Synchronous blocking work for the blocking pool.

#include <filesystem>
#include <optional>
#include <string>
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

// Runs after the manifest is parsed and before any entry is fetched (the registry's entry
// bound); its error ends the resolution.
using ParsedEntriesCheck = support::Status (*)(const std::vector<MarketplacePlugin>&);

class MarketplaceSourceResolver {
 public:
  explicit MarketplaceSourceResolver(std::filesystem::path registry_root,
                                     ParsedEntriesCheck check = nullptr)
      : root_(std::move(registry_root)), check_(check) {}

  // Reads `source`'s id, kind, location and reference. A failure after the staging directory
  // was made removes it again.
  support::Result<ResolvedMarketplace> resolve(const MarketplaceSource& source) const;

 private:
  std::filesystem::path root_;
  ParsedEntriesCheck check_;
};

}  // namespace velmor::marketplaces
