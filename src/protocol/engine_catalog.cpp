/*
 * Turns catalogue entries into JSON by handing them to the wire writer, which follows their wire
 * descriptions.
 */
#include "protocol/engine_catalog.hpp"

namespace velmor::protocol {

nlohmann::json write_catalog_entry(const WorkerCatalogEntry& entry) {
  return wire::write_value(entry);
}

nlohmann::json engine_catalog(const std::vector<WorkerCatalogEntry>& entries) {
  return wire::write_value(entries);
}

}  // namespace velmor::protocol
