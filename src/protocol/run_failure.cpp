/*
 * Converts failure reasons and progress stages to and from their wire names, and logs failed Runs.
 * Both directions treat the table index as the enum value, so a name and its enumerator must keep
 * the same position.
 */
#include "protocol/run_failure.hpp"

#include "support/log.hpp"

namespace velmor::protocol {

namespace {

template <typename Enum, std::size_t N>
std::optional<Enum> from_name(const std::array<std::string_view, N>& names, std::string_view name) {
  // For example, "runtime_lost" is found at i = 1 and becomes RunFailureReason::runtime_lost,
  // whose value is 1.
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<Enum>(i);
  return std::nullopt;
}

}  // namespace

std::string_view wire_name(RunFailureReason reason) {
  // at() checks the index, so a value without a name throws instead of reading past the table.
  return kRunFailureReasonNames.at(static_cast<std::size_t>(reason));
}

std::string_view wire_name(RunProgressStage stage) {
  return kRunProgressStageNames.at(static_cast<std::size_t>(stage));
}

std::optional<RunFailureReason> run_failure_reason_from_name(std::string_view name) {
  return from_name<RunFailureReason>(kRunFailureReasonNames, name);
}

std::optional<RunProgressStage> run_progress_stage_from_name(std::string_view name) {
  return from_name<RunProgressStage>(kRunProgressStageNames, name);
}

void log_failure(const support::Uuid& host_id, const support::Uuid& run_id, RunFailureReason reason,
                 std::optional<std::string_view> diagnostic_summary) {
  auto fields = support::runtime_event_fields(host_id, "run_failed", run_id, wire_name(reason));
  fields["diagnostic_summary"] = std::string(diagnostic_summary.value_or(std::string_view()));
  support::log_fields(support::LogLevel::error, fields);
}

}  // namespace velmor::protocol
