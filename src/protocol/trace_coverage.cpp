/*
 * Reads a coverage from text or from a parsed value and writes it back; one wire description
 * serves both readers and the writer.
 */
#include "protocol/trace_coverage.hpp"

namespace velmor::protocol {

support::Result<TraceCoverage> read_trace_coverage_text(std::string_view text) {
  return wire::read_text<TraceCoverage>(text);
}

support::Result<TraceCoverage> read_trace_coverage_value(const nlohmann::json& value) {
  return wire::read_value<TraceCoverage>(value);
}

nlohmann::json write_trace_coverage_value(const TraceCoverage& coverage) {
  return wire::write_value(coverage);
}

}  // namespace velmor::protocol
