#include "engines/engine_start.hpp"

#include "support/excerpt.hpp"

namespace velmor::engines {

std::string start_failure_summary(std::string_view code, const support::Error& cause) {
  std::string summary(code);
  summary += ": ";
  summary += cause.full();
  if (summary.size() <= START_FAILURE_SUMMARY_LIMIT) return summary;
  // The mark the excerpt ends with takes three bytes of the limit.
  return support::excerpt(summary, START_FAILURE_SUMMARY_LIMIT - std::string_view("\u2026").size());
}

support::Status start_step_fault(std::string_view step) {
  if (!start_fault_for_testing) return {};
  if (auto fault = start_fault_for_testing(step)) return support::fail(std::move(*fault));
  return {};
}

}  // namespace velmor::engines
