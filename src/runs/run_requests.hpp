#pragma once

// Requests the run loop makes to the platform server on a Run's behalf before and while its
// engine runs: the cancellation poll and the managed provider access of Pi Runs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "protocol/claim.hpp"
#include "runs/server_config.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// What these requests need of the daemon's configuration: the same record as the delivery's.
using RunServerConfig = ServerConfig;

// The server URL with every trailing "/" removed.
std::string trimmed_server_url(std::string_view server_url);

// GET request for <server>/runtime/v1/runs/<run>/<tail>?host_id=<host>, with the host bearer.
support::http::Request run_request(const RunServerConfig& config, const support::Uuid& run_id,
                                   std::string_view tail);

// Whether cancellation of the Run was requested (GET .../cancellation). A transport failure or
// a non-2xx status is logged as "cancellation_check_failed" and returned; the whole exchange is
// bounded by `bound`, reaching it is the error "cancellation check timed out" (not logged).
// An unreadable answer is an error. A caller that checks again and again (a Run waiting out a
// shortage) passes `failure_logged`: a failure is then logged only while it is false, and
// logging one sets it.
boost::asio::awaitable<support::Result<bool>> cancellation_requested(
    const support::http::Client& client, const RunServerConfig& config, support::Uuid run_id,
    std::chrono::milliseconds bound = std::chrono::seconds(5), bool* failure_logged = nullptr);

// The answer of the credits-access request: exactly {"baseUrl", "apiKey"}, as the Run's
// provider access. Unknown, duplicate or missing keys are refused.
support::Result<protocol::ManagedProviderAccess> read_credits_access(std::string_view body);

// Fetches the Run's managed provider access (GET .../credits-access, bounded by `timeout`) and
// puts it in place of the claimed one. Any failure leaves the Run unchanged and is returned
// without being logged (the access is a per-Run secret; the caller fails the Run).
boost::asio::awaitable<support::Status> fetch_managed_provider_access(
    const support::http::Client& client, const RunServerConfig& config, protocol::ClaimedRun& run,
    std::chrono::milliseconds timeout = std::chrono::seconds(25));

}  // namespace velmor::runs
