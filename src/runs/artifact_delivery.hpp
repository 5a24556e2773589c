#pragma once

// Hands a finished Run's pending artifacts to the server once its terminal result is accepted:
// host-local artifacts are reported and acknowledged, channel artifacts are uploaded under the
// upload identity the store keeps for them, registered, and deleted locally.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "runs/artifact_store.hpp"
#include "runs/server_config.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace velmor::runs {

// Delivers `pending` (the Run's entry of ArtifactStore::pending). Returns the first error of any
// request or store step; nothing done before it is undone, and a repetition reuses the same upload
// ids and bearers. An empty list sends nothing. Failed requests log their event with the run id.
boost::asio::awaitable<support::Status> register_run_artifacts(const support::http::Client& client,
                                                               const ServerConfig& config,
                                                               ArtifactStore& store,
                                                               support::Uuid run_id,
                                                               PendingRunArtifacts pending);

// The JSON object of an artifact as the server sees it (keys in byte order).
nlohmann::json artifact_record_json(const RunArtifactRecord& record);

}  // namespace velmor::runs
