// Feeds arbitrary bytes to marketplace manifest parsing, as a remote manifest body is read: the
// flavour from the body, then both flavours' readers. Besides the sanitizers' checks: an accepted
// manifest's entries satisfy the checks the parser promises, and their index form reads back.

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "marketplaces/marketplace_manifest.hpp"

namespace mk = velmor::marketplaces;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const velmor::support::Uuid id{};
  (void)mk::marketplace_manifest_format("marketplace.json", body);
  for (auto format : {mk::MarketplaceManifestFormat::claude, mk::MarketplaceManifestFormat::codex}) {
    auto parsed = mk::parse_marketplace_manifest(format, id, "rev", body);
    if (!parsed) continue;
    if (size > mk::kMarketplaceManifestLimit || parsed->name.size() > 128) std::abort();
    std::unordered_set<std::string> names;
    for (const auto& plugin : parsed->plugins) {
      if (!names.insert(plugin.name).second || plugin.name.size() > 128) std::abort();
      if (auto* relative = std::get_if<mk::plugin_source::Relative>(&plugin.source)) {
        if (!mk::safe_relative(relative->path)) std::abort();
      }
    }
    auto index = mk::read_marketplace_index(mk::write_marketplace_index(parsed->plugins));
    if (!index || index->size() != parsed->plugins.size()) std::abort();
  }
  return 0;
}
