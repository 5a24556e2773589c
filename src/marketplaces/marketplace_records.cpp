/*
 * Text round trip for one source record and for an index array: both directions go through the
 * wire layer and its strict reader, so the fields are set by the records' wire_description alone.
 */
#include "marketplaces/marketplace_records.hpp"

namespace velmor::marketplaces {

std::string write_marketplace_source(const MarketplaceSource& source) {
  return protocol::wire::write_text(source);
}

support::Result<MarketplaceSource> read_marketplace_source(std::string_view text) {
  return protocol::wire::read_text<MarketplaceSource>(text);
}

std::string write_marketplace_index(const std::vector<MarketplacePlugin>& plugins) {
  return protocol::wire::write_text(plugins);
}

support::Result<std::vector<MarketplacePlugin>> read_marketplace_index(std::string_view text) {
  return protocol::wire::read_text<std::vector<MarketplacePlugin>>(text);
}

}  // namespace velmor::marketplaces
