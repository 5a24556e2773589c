#pragma once

// The two closed vocabularies of Run reporting: why a Run failed and what a running Run is doing.
// In memory each value is one byte holding its index; on the wire each is the text of its name.
// The name tables below are the only lists of these names (the "run_failed" log event uses them
// too), and their order is part of the protocol.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

enum class RunFailureReason : std::uint8_t {
  engine_failed,
  runtime_lost,
  runtime_binding_required,
  workspace_directory_binding_required,
  runtime_capability_unavailable,
  runtime_capability_lost,
  agent_disabled,
  agent_permission_denied,
  managed_provider_unavailable,
  managed_rate_limited,
  managed_limit_exceeded,
  model_access_unavailable,
  provider_outcome_unknown,
};

// Wire names by index.
inline constexpr std::array<std::string_view, 13> kRunFailureReasonNames = {
    "engine_failed",
    "runtime_lost",
    "runtime_binding_required",
    "workspace_directory_binding_required",
    "runtime_capability_unavailable",
    "runtime_capability_lost",
    "agent_disabled",
    "agent_permission_denied",
    "managed_provider_unavailable",
    "managed_rate_limited",
    "managed_limit_exceeded",
    "model_access_unavailable",
    "provider_outcome_unknown",
};

enum class RunProgressStage : std::uint8_t { preparing, generating, thinking, writing, tool };

inline constexpr std::array<std::string_view, 5> kRunProgressStageNames = {
    "preparing", "generating", "thinking", "writing", "tool",
};

// Wire forms: the name as a JSON string; reading also takes {"<name>": null} and {"<name>": {}}.
constexpr auto wire_enum(RunFailureReason) {
  return wire::EnumDescription<RunFailureReason, 13>{"RunFailureReason", kRunFailureReasonNames,
                                                     true};
}
constexpr auto wire_enum(RunProgressStage) {
  return wire::EnumDescription<RunProgressStage, 5>{"RunProgressStage", kRunProgressStageNames,
                                                    true};
}

// The wire name of a value. Never fails.
std::string_view wire_name(RunFailureReason reason);
std::string_view wire_name(RunProgressStage stage);

// The value named exactly (byte for byte) by `name`, or none.
std::optional<RunFailureReason> run_failure_reason_from_name(std::string_view name);
std::optional<RunProgressStage> run_progress_stage_from_name(std::string_view name);

// Writes the error event "run_failed": the six runtime-event fields (reason: the wire name of
// `reason`) and "diagnostic_summary" (the empty text without a summary). Never fails.
void log_failure(const support::Uuid& host_id, const support::Uuid& run_id, RunFailureReason reason,
                 std::optional<std::string_view> diagnostic_summary = std::nullopt);

}  // namespace velmor::protocol
