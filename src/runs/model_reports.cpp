/*
 * Turns one model claim into one POST. report_model_request awaits the lookup for a set of engine
 * callbacks, lets models_report_body run the one that the claim's protocol selects, and sends the
 * resulting JSON. A missing or unknown engine still produces a report, with supported false and an
 * error text, so the server gets an answer in those cases too.
 */
#include "runs/model_reports.hpp"

#include "support/send_logged.hpp"

namespace velmor::runs {

namespace asio = boost::asio;

namespace {

// Paths appended to the result begin with "/", so trailing slashes must go first: "host//" becomes
// "host". A string of slashes alone becomes empty.
std::string trimmed_base(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

NativeEngineLookup no_native_engines() {
  // Both callbacks of a default-built discovery are empty, which sends models_report_body into its
  // "unavailable" branches.
  return []() -> asio::awaitable<NativeModelDiscovery> { co_return NativeModelDiscovery{}; };
}

asio::awaitable<nlohmann::ordered_json> models_report_body(const support::Uuid& host_id,
                                                           const RuntimeHostModelClaim& claim,
                                                           const NativeModelDiscovery& engines) {
  std::vector<nlohmann::json> models;
  bool supported = false;
  bool fallback = false;
  std::optional<std::string> error;
  if (claim.engine_protocol == "claude") {
    // An empty std::function tests false; calling it without this check would throw.
    if (engines.claude) {
      models = engines.claude();
      supported = true;
    } else {
      error = "Claude Code is unavailable";
    }
  } else if (claim.engine_protocol == "codex") {
    if (engines.codex) {
      auto list = co_await engines.codex();
      models = std::move(list.models);
      fallback = list.fallback;
      supported = true;
    } else {
      error = "Codex is unavailable";
    }
  } else {
    error = "unsupported native engine";
  }

  nlohmann::ordered_json body;
  body["host_id"] = host_id.to_string();
  body["engine_protocol"] = claim.engine_protocol;
  // Created as an array up front, so that an empty list is written as [] and not left out. The
  // ordered type writes keys in the order they are assigned here.
  body["models"] = nlohmann::ordered_json::array();
  for (auto& model : models) body["models"].push_back(nlohmann::ordered_json(std::move(model)));
  body["supported"] = supported;
  if (fallback) body["fallback"] = true;
  if (error) body["error"] = *error;
  co_return body;
}

asio::awaitable<support::Status> report_model_request(HeartbeatConfig config,
                                                      support::http::Client client,
                                                      NativeEngineLookup engines,
                                                      RuntimeHostModelClaim claim,
                                                      std::chrono::milliseconds timeout) {
  // The registry is consulted only to copy the adapters; discovery runs without its lock.
  const auto discovery = co_await engines();
  // The callee takes its arguments by reference; they live in this coroutine's frame, which
  // outlasts the awaited call.
  const auto body = co_await models_report_body(config.host_id, claim, discovery);

  support::http::Request request;
  request.method = support::http::Method::post;
  request.url = trimmed_base(config.server_url) + "/runtime/v1/models/" +
                claim.request_id.to_string() + "/report";
  request.timeout = timeout;
  request.bearer(config.bearer);
  // Model entries come from engine output: never let invalid UTF-8 throw here.
  request.json(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  auto response = co_await support::send_logged(client, std::move(request), config.host_id,
                                                "runtime_host_models_report_failed");
  if (!response) co_return support::fail(std::move(response.error()));
  co_return support::Status{};
}

}  // namespace velmor::runs
