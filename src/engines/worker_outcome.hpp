#pragma once

// How an engine's run of one Run ended, as the run loop turns it into a terminal record.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/run_failure.hpp"
#include "runs/artifact_store.hpp"

namespace velmor::engines {

namespace worker_outcome {

// The final assistant text, with the artifacts snapshotted for the Run. `snapshot_error` holds
// why declared artifacts could not be taken (the Run still completes, without them).
struct Completed {
  std::string text;
  std::vector<runs::RunArtifactRecord> artifacts;
  std::optional<std::string> snapshot_error;
};

struct StructuredResult {
  std::string name;
  nlohmann::json payload;
  std::optional<std::string> body;
  std::vector<runs::RunArtifactRecord> artifacts;
  std::optional<std::string> snapshot_error;
};

// `message` is diagnostic text for the log only; it never reaches the server.
struct Failed {
  protocol::RunFailureReason reason = protocol::RunFailureReason::engine_failed;
  std::optional<std::string> message;
};

// The heartbeat was lost while the Run executed.
struct HeartbeatLost {};

// The engine's process went away (or could not be written to) during the Run.
struct Exited {};

}  // namespace worker_outcome

using WorkerOutcome =
    std::variant<worker_outcome::Completed, worker_outcome::StructuredResult,
                 worker_outcome::Failed, worker_outcome::HeartbeatLost, worker_outcome::Exited>;

}  // namespace velmor::engines
