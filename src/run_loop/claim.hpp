#pragma once

// The claim exchange with the platform server, its failure classification and the slot's
// back-off.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "protocol/claim.hpp"
#include "runs/server_config.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/uuid.hpp"

namespace velmor::run_loop {

struct NoWork {};
using ClaimAnswer = std::variant<NoWork, protocol::ClaimedRun>;

// One claim: POST <server>/runtime/v1/runs/claim with {host_id, request_id}, bounded by
// `timeout`. 204, and 409 with {"code":"claim_run_terminal"}, are no work; another 409 is
// "Claim conflict"; any other status of 400 or more is a status error; a body that is not a
// ClaimedRun (or a 409 body that is not JSON) is a decode error. Never logs the answer.
boost::asio::awaitable<support::Result<ClaimAnswer>> claim_or_recover(
    const support::http::Client& client, const runs::ServerConfig& config,
    const support::Uuid& request_id, std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct ClaimFailure {
  std::string_view reason;  // "claim_conflict", "timeout", "connection_failed",
                            // "invalid_claim_response", "http_status", "transport_failed" or
                            // "resources_exhausted"
  std::optional<int> http_status;
};

// Classifies a claim error by its first cause that the HTTP client (or the claim's decoding)
// raised; a host out of descriptors or memory is "resources_exhausted"; an error without any of
// these is the claim conflict.
ClaimFailure claim_failure_reason(const support::Error& error);

// The wait in whole seconds after `attempts` consecutive failed claims (0 after an answer):
// 1, 1, 2, 4, 8, then 15.
std::chrono::seconds claim_backoff(std::uint32_t attempts);

}  // namespace velmor::run_loop
