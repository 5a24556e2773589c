#pragma once

// Models reports: the server asks, through a heartbeat reply, for the model list of a native
// engine; each request is discovered and reported once.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/http.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// What the heartbeat and the models reports need of the daemon's configuration.
struct HeartbeatConfig {
  std::string server_url;
  support::Uuid host_id;
  std::string bearer;
  // The display name already resolved from the configured name (host_name); none omits it.
  std::optional<std::string> display_name;
};

// One request for a model list, from a heartbeat reply.
struct RuntimeHostModelClaim {
  support::Uuid request_id;
  std::string engine_protocol;
};

// What the Codex adapter's discovery gives: its list, and whether it is its built-in fallback.
struct CodexModelList {
  std::vector<nlohmann::json> models;
  bool fallback = false;
};

// The model discovery of the command-line engines the engine registry holds, copied out of it.
// An empty member means the registry holds no such adapter.
struct NativeModelDiscovery {
  // Claude Code's built-in model list; never fails.
  std::function<std::vector<nlohmann::json>()> claude;
  // Codex's discovery (bounded by the adapter itself); never fails.
  std::function<boost::asio::awaitable<CodexModelList>()> codex;
};

// Copies the native engines' discovery out of the engine registry (holding its read lock only
// while copying). Until the registry exists, `no_native_engines` stands in.
using NativeEngineLookup = std::function<boost::asio::awaitable<NativeModelDiscovery>()>;

// A lookup that finds no command-line engine.
NativeEngineLookup no_native_engines();

// The body of POST /runtime/v1/models/{request_id}/report for `claim`, discovering through
// `engines`: keys host_id, engine_protocol, models, supported, then fallback (only when true) and
// error (only when there is one). Never fails.
boost::asio::awaitable<nlohmann::ordered_json> models_report_body(const support::Uuid& host_id,
                                                                  const RuntimeHostModelClaim& claim,
                                                                  const NativeModelDiscovery& engines);

// Discovers the models of the claim's engine and posts the report (logged as
// "runtime_host_models_report_failed" on failure). The request is bounded by `timeout`.
boost::asio::awaitable<support::Status> report_model_request(
    HeartbeatConfig config, support::http::Client client, NativeEngineLookup engines,
    RuntimeHostModelClaim claim, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace velmor::runs
