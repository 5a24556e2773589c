#pragma once

// The records with which the platform server hands work to this host: the claim request and the
// claimed Run, the active-Runs list read at start-up and the cancellation poll answer.
// A ClaimedRun holds secrets (the provider bearer): never log or show it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/brief_context.hpp"
#include "protocol/capability_install.hpp"
#include "protocol/frozen_capabilities.hpp"
#include "protocol/managed_model.hpp"
#include "protocol/run_input.hpp"
#include "protocol/trace_coverage.hpp"
#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

// How a Run's artifacts reach the server; also stored with each artifact.
enum class ArtifactDelivery { host_local, channel };
constexpr auto wire_enum(ArtifactDelivery) {
  return wire::enumeration<ArtifactDelivery>("ArtifactDelivery", "host_local", "channel");
}

struct ClaimRunRequest {
  support::Uuid host_id;
  support::Uuid request_id;  // the same for every retry of one claim

  friend bool operator==(const ClaimRunRequest&, const ClaimRunRequest&) = default;
  static constexpr auto wire_description() {
    return wire::record<ClaimRunRequest>(
        "ClaimRunRequest", wire::required("host_id", &ClaimRunRequest::host_id),
        wire::required("request_id", &ClaimRunRequest::request_id));
  }
};

// The user, workspace and agent for whom a Run works.
struct SessionScope {
  support::Uuid user_id;
  support::Uuid workspace_id;
  support::Uuid agent_id;

  friend bool operator==(const SessionScope&, const SessionScope&) = default;
  static constexpr auto wire_description() {
    return wire::record<SessionScope>("SessionScope",
                                      wire::required("user_id", &SessionScope::user_id),
                                      wire::required("workspace_id", &SessionScope::workspace_id),
                                      wire::required("agent_id", &SessionScope::agent_id));
  }
};

// Everything the host needs to execute one Run. Values that read but are unusable (an unknown
// engine protocol, an invalid model, a missing provider access) are for the run loop to refuse.
struct ClaimedRun {
  support::Uuid run_id;
  std::optional<SessionScope> session_scope;
  support::Uuid conversation_id;
  std::string engine_protocol;  // "pi", "claude" or "codex"; other texts read without error
  std::optional<std::string> resolved_model_id;
  std::optional<ManagedModelDescriptor> resolved_model;
  std::string instructions;
  RunInput input;
  std::optional<RunBriefContext> brief_context;
  std::optional<ManagedProviderAccess> managed_provider;
  std::vector<EnabledStructuredResult> enabled_structured_results;
  bool task_operations_allowed = false;
  std::optional<TraceCoverage> trace;
  std::optional<support::Uuid> workspace_directory_binding;
  ArtifactDelivery artifact_delivery = ArtifactDelivery::host_local;
  FrozenCapabilities capabilities;
  std::vector<PlatformSkill> platform_skills;
  std::optional<CapabilityInstallAuthorization> capability_install;

  friend bool operator==(const ClaimedRun&, const ClaimedRun&) = default;
  static constexpr auto wire_description() {
    using C = ClaimedRun;
    return wire::record<C>(
        "ClaimedRun", wire::required("run_id", &C::run_id),
        wire::optional("session_scope", &C::session_scope),
        wire::required("conversation_id", &C::conversation_id),
        wire::required("engine_protocol", &C::engine_protocol),
        wire::optional("resolved_model_id", &C::resolved_model_id),
        wire::optional("resolved_model", &C::resolved_model),
        wire::required("instructions", &C::instructions), wire::required("input", &C::input),
        wire::optional("brief_context", &C::brief_context),
        wire::optional("managed_provider", &C::managed_provider),
        wire::defaulted("enabled_structured_results", &C::enabled_structured_results),
        wire::required("task_operations_allowed", &C::task_operations_allowed),
        wire::optional("trace", &C::trace),
        wire::optional("workspace_directory_binding", &C::workspace_directory_binding),
        wire::defaulted("artifact_delivery", &C::artifact_delivery),
        wire::defaulted("capabilities", &C::capabilities),
        wire::defaulted("platform_skills", &C::platform_skills),
        wire::optional("capability_install", &C::capability_install));
  }
};

// The Runs the server believes this host is executing.
struct ActiveRuns {
  std::vector<support::Uuid> run_ids;

  friend bool operator==(const ActiveRuns&, const ActiveRuns&) = default;
  static constexpr auto wire_description() {
    return wire::record<ActiveRuns>("ActiveRuns", wire::required("run_ids", &ActiveRuns::run_ids));
  }
};

struct CancellationStatus {
  bool requested = false;

  friend bool operator==(const CancellationStatus&, const CancellationStatus&) = default;
  static constexpr auto wire_description() {
    return wire::record<CancellationStatus>(
        "CancellationStatus", wire::required("requested", &CancellationStatus::requested));
  }
};

// {"host_id":...,"request_id":...}, compact. Cannot fail.
std::string write_claim_run_request(const support::Uuid& host_id, const support::Uuid& request_id);
// The body of the claim answer; any fault anywhere refuses the whole Run.
support::Result<ClaimedRun> read_claimed_run(std::string_view body);
support::Result<ActiveRuns> read_active_runs(std::string_view body);
support::Result<CancellationStatus> read_cancellation_status(std::string_view body);
// A stored artifact's delivery mode, read from its JSON string value.
support::Result<ArtifactDelivery> read_artifact_delivery(const nlohmann::json& value);
std::string_view artifact_delivery_name(ArtifactDelivery delivery);

}  // namespace velmor::protocol
