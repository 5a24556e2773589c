/*
 * Asks the server for a Run and turns its HTTP answer into a claimed Run, no work or an Error. The
 * error kind chosen there drives claim_failure_reason, which reduces it to a short reason with an
 * optional HTTP status. The backoff depends on the attempt count alone.
 */
#include "run_loop/claim.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "protocol/wire.hpp"

namespace velmor::run_loop {

using support::Error;
using support::ErrorKind;

// The coroutine keeps references to client, config and request_id, so the caller must keep them
// alive until the awaitable finishes.
boost::asio::awaitable<support::Result<ClaimAnswer>> claim_or_recover(
    const support::http::Client& client, const runs::ServerConfig& config,
    const support::Uuid& request_id, std::chrono::milliseconds timeout) {
  support::http::Request request{.method = support::http::Method::post,
                                 .url = runs::server_endpoint(config, "/runtime/v1/runs/claim"),
                                 .timeout = timeout};
  request.bearer(config.bearer);
  request.json(protocol::write_claim_run_request(config.host_id, request_id));
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return support::fail(std::move(response.error()));

  // Tested before success(), since 204 is itself a 2xx status and would otherwise reach the Run
  // reader.
  if (response->status == 204) co_return ClaimAnswer{NoWork{}};
  if (response->status == 409) {
    auto read = protocol::wire::parse_value(response->body);
    if (!read) {
      co_return support::fail(Error("claim conflict answer is not JSON", ErrorKind::decode));
    }
    const auto& body = *read;
    const auto code = body.is_object() ? body.find("code") : body.end();
    // A conflict over an already ended Run counts as no work; any other code, or a body that is
    // not an object, is an error.
    if (body.is_object() && code != body.end() && *code == "claim_run_terminal") {
      co_return ClaimAnswer{NoWork{}};
    }
    co_return support::fail("Claim conflict");
  }
  // Only 2xx answers carry a Run; a redirect is never followed nor read as one.
  if (!response->success()) co_return support::fail(support::http::status_error(response->status));

  auto run = protocol::read_claimed_run(response->body);
  if (!run) {
    // Keep the reader's text (it never quotes secrets whole) under a decoding error.
    co_return support::fail(
        Error(run.error().full(), ErrorKind::decode).context("decode claimed Run"));
  }
  co_return ClaimAnswer{std::move(*run)};
}

ClaimFailure claim_failure_reason(const Error& error) {
  // Out of descriptors or memory on this host: neither the server's nor the network's doing.
  if (const auto reason = support::resources_exhausted(error)) return {*reason, std::nullopt};
  switch (error.kind()) {
    case ErrorKind::timeout:
      // Status 0 means that no HTTP status is known, so it is left out.
      return {"timeout", error.status() != 0 ? std::optional<int>(error.status()) : std::nullopt};
    case ErrorKind::connect: return {"connection_failed", std::nullopt};
    case ErrorKind::decode: return {"invalid_claim_response", std::nullopt};
    case ErrorKind::http_status: return {"http_status", error.status()};
    case ErrorKind::transport: return {"transport_failed", std::nullopt};
    case ErrorKind::exhausted:
    case ErrorKind::library:
    case ErrorKind::stopped:
    case ErrorKind::other: break;
  }
  // Kinds that break out of the switch share this reason.
  return {"claim_conflict", std::nullopt};
}

std::chrono::seconds claim_backoff(std::uint32_t attempts) {
  // Attempts 0 and 1 both give 1 s, then 2, 4 and 8; from the fifth on, 1 << 4 = 16 is cut to 15.
  // Testing for 0 prevents unsigned wraparound, which would yield the longest wait.
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 4);
  return std::chrono::seconds(std::min<std::uint32_t>(1u << exponent, 15));
}

}  // namespace velmor::run_loop
