/*
 * Converts trace events to and from JSON values, with "kind" choosing the variant.
 */
#include "protocol/trace_event.hpp"

namespace velmor::protocol {

support::Result<TraceEvent> read_trace_event(const nlohmann::json& value) {
  return wire::read_value<TraceEvent>(value);
}

nlohmann::json write_trace_event(const TraceEvent& event) { return wire::write_value(event); }

}  // namespace velmor::protocol
