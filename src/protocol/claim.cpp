/*
 * Binds the wire layer to the claim exchange: the request goes out as text, and each answer body
 * is parsed whole into its record or yields an error.
 */
#include "protocol/claim.hpp"

namespace velmor::protocol {

std::string write_claim_run_request(const support::Uuid& host_id, const support::Uuid& request_id) {
  return wire::write_text(ClaimRunRequest{host_id, request_id});
}

support::Result<ClaimedRun> read_claimed_run(std::string_view body) {
  return wire::read_text<ClaimedRun>(body);
}

support::Result<ActiveRuns> read_active_runs(std::string_view body) {
  return wire::read_text<ActiveRuns>(body);
}

support::Result<CancellationStatus> read_cancellation_status(std::string_view body) {
  return wire::read_text<CancellationStatus>(body);
}

support::Result<ArtifactDelivery> read_artifact_delivery(const nlohmann::json& value) {
  return wire::read_value<ArtifactDelivery>(value);
}

std::string_view artifact_delivery_name(ArtifactDelivery delivery) {
  // The codec takes its names from `wire_enum`, so ArtifactDelivery::channel gives "channel".
  return wire::Codec<ArtifactDelivery>::name(delivery);
}

}  // namespace velmor::protocol
