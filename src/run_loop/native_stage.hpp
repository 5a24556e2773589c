#pragma once

// The engine stage of a claimed Run on a native command-line engine ("claude", "codex").

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engines/worker_outcome.hpp"
#include "protocol/claim.hpp"
#include "run_loop/run_loop.hpp"
#include "run_loop/run_preparation.hpp"
#include "runs/capability_projection.hpp"
#include "support/retry_gate.hpp"

namespace velmor::run_loop {

// What the engine's turn is given once its Run is prepared; valid until the turn returns.
struct PreparedNativeRun {
  const std::filesystem::path& scratch;
  nlohmann::json& input;                   // the projected worker input; the turn may take it
  runs::CapabilityProjection* projection;  // none: the Run has no projection
  // For the engine's start: waits out a passing shortage as the preparation does.
  support::RetryGate start_gate;
};

using NativeEngineTurn =
    std::function<boost::asio::awaitable<engines::WorkerOutcome>(PreparedNativeRun)>;

// Prepares the Run's scratch directory, input and capability projection (prepare_engine_stage),
// then runs `turn`. With a `span_name` the turn runs inside that engine trace span; an engine
// that records its own span passes none. A failed preparation is the outcome it gives, and so is
// a Run cancelled while its engine waited to start. The scratch directory and the projection
// (with its platform MCP server) are gone when it returns.
boost::asio::awaitable<engines::WorkerOutcome> run_native_engine(
    RunPreparation& preparation, const std::filesystem::path& working_directory,
    std::optional<std::string> span_name, NativeEngineTurn turn);

}  // namespace velmor::run_loop
