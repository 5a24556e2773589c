#pragma once

// Hands a finished Run's pending artifacts to the server once its terminal result is accepted:
// host-local artifacts are reported and acknowledged, channel artifacts are uploaded under the
// upload identity the store keeps for them, registered, and deleted locally.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "runs/artifact_store.hpp"
#include "runs/server_config.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace velmor::runs {

// Delivers `pending` (the Run's entry of ArtifactStore::pending). Returns the first error of any
// request or store step; nothing done before it is undone, and a repetition reuses the same upload
// ids and bearers. An empty list sends nothing. Failed requests log their event with the run id.
// No request runs past `deadline` (the caller's bound on the whole delivery attempt).
boost::asio::awaitable<support::Status> register_run_artifacts(
    const support::http::Client& client, const ServerConfig& config, ArtifactStore& store,
    support::Uuid run_id, PendingRunArtifacts pending,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// The time-out of a request that must also end by `deadline`: `own` or what is left, whichever is
// shorter; an error of kind timeout when nothing is left.
support::Result<std::chrono::milliseconds> bounded_timeout(
    std::chrono::milliseconds own, std::optional<std::chrono::steady_clock::time_point> deadline);

// The JSON object of an artifact as the server sees it (keys in byte order).
nlohmann::json artifact_record_json(const RunArtifactRecord& record);

}  // namespace velmor::runs
