#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/wire.hpp"

namespace velmor::protocol {

// Which trace a Run asks for, or which trace an engine can produce. The texts are free; the
// trace buffer decides what they mean.
struct TraceCoverage {
  std::string level;
  std::vector<std::string> span_kinds;    // absent: empty; null is refused
  std::vector<std::string> detail_kinds;  // absent: empty; null is refused

  friend bool operator==(const TraceCoverage&, const TraceCoverage&) = default;
  static constexpr auto wire_description() {
    return wire::record<TraceCoverage>(
        "TraceCoverage", wire::required("level", &TraceCoverage::level),
        wire::defaulted("span_kinds", &TraceCoverage::span_kinds),
        wire::defaulted("detail_kinds", &TraceCoverage::detail_kinds));
  }
};

// Reads a coverage from JSON text or from a value nested in a larger message.
support::Result<TraceCoverage> read_trace_coverage_text(std::string_view text);
support::Result<TraceCoverage> read_trace_coverage_value(const nlohmann::json& value);
// Always all three keys; both lists as arrays, an empty list as [].
nlohmann::json write_trace_coverage_value(const TraceCoverage& coverage);

}  // namespace velmor::protocol
