/*
 * Builds and sends GET requests about a single Run, and reads their answers. run_request supplies
 * the address and bearer, and each caller then sets its own time and size limits before sending.
 * Both fetches turn a non-2xx status into an error before the body is parsed, but only the
 * cancellation check writes to the log.
 */
#include "runs/run_requests.hpp"

#include <fmt/format.h>

#include <utility>

#include "support/log.hpp"
#include "support/send_logged.hpp"

namespace velmor::runs {

namespace {

// Ties the two JSON keys to the members they fill; read_credits_access parses into this record and
// then moves the strings into the protocol's type.
struct CreditsAccess {
  std::string base_url;
  std::string api_key;

  static constexpr auto wire_description() {
    return protocol::wire::record<CreditsAccess>(
        "Access", protocol::wire::required("baseUrl", &CreditsAccess::base_url),
        protocol::wire::required("apiKey", &CreditsAccess::api_key));
  }
};

}  // namespace

// Shortens only the view, so the text is copied once, at the end. Input made up of slashes alone
// gives an empty string.
std::string trimmed_server_url(std::string_view server_url) {
  while (!server_url.empty() && server_url.back() == '/') server_url.remove_suffix(1);
  return std::string(server_url);
}

support::http::Request run_request(const RunServerConfig& config, const support::Uuid& run_id,
                                   std::string_view tail) {
  support::http::Request request;
  request.method = support::http::Method::get;
  // The tail is inserted as it stands and may hold several path segments, as in
  // "attachments/<id>". The query follows it, so a tail must not bring a "?" of its own.
  request.url =
      fmt::format("{}/runtime/v1/runs/{}/{}?host_id={}", trimmed_server_url(config.server_url),
                  run_id.to_string(), tail, config.host_id.to_string());
  request.bearer(config.bearer);
  return request;
}

boost::asio::awaitable<support::Result<bool>> cancellation_requested(
    const support::http::Client& client, const RunServerConfig& config, support::Uuid run_id,
    std::chrono::milliseconds bound, bool* failure_logged) {
  auto request = run_request(config, run_id, "cancellation");
  // The client's own bound is the check's bound: it covers the answer's body too.
  request.timeout = bound;
  request.max_response_bytes = 64 * 1024;
  auto response = co_await client.send(std::move(request));
  // Tested before the logging below, so a timeout neither logs nor sets the caller's flag.
  if (!response && response.error().kind() == support::ErrorKind::timeout) {
    co_return support::fail("cancellation check timed out");
  }
  // Recasting an error status as a failed result lets it share the logging path of transport
  // failures.
  if (response && !response->success()) {
    response = support::fail(support::http::status_error(response->status));
  }
  if (!response) {
    // A null pointer logs every failure. Otherwise exchange stores true and yields the old value,
    // so the first failure logs and later ones stay silent until the caller resets the flag.
    if (!failure_logged || !std::exchange(*failure_logged, true)) {
      support::log_event(config.host_id, "cancellation_check_failed", "error", run_id,
                         support::classify_request_error(response.error()));
    }
    co_return support::fail(std::move(response.error()));
  }
  // An unreadable answer is returned past the logging step, so it leaves no log entry and the flag
  // untouched.
  auto status = protocol::read_cancellation_status(response->body);
  if (!status) co_return support::fail(std::move(status.error()));
  co_return status->requested;
}

support::Result<protocol::ManagedProviderAccess> read_credits_access(std::string_view body) {
  auto access = protocol::wire::read_text<CreditsAccess>(body);
  if (!access) return support::fail(std::move(access.error()));
  return protocol::ManagedProviderAccess{std::move(access->base_url), std::move(access->api_key)};
}

boost::asio::awaitable<support::Status> fetch_managed_provider_access(
    const support::http::Client& client, const RunServerConfig& config, protocol::ClaimedRun& run,
    std::chrono::milliseconds timeout) {
  auto request = run_request(config, run.run_id, "credits-access");
  request.timeout = timeout;
  request.max_response_bytes = 1024 * 1024;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return support::fail(std::move(response.error()));
  if (!response->success()) co_return support::fail(support::http::status_error(response->status));
  auto access = read_credits_access(response->body);
  if (!access) co_return support::fail(std::move(access.error()).context("read credits access"));
  // Assigned only after every check has passed, which is what keeps the Run unchanged on failure.
  // The Run is held by reference across the await, so it must outlive this coroutine.
  run.managed_provider = std::move(*access);
  co_return support::Status{};
}

}  // namespace velmor::runs
