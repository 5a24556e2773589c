#pragma once

// Preparing a claimed Run for its engine. A step that meets the host out of descriptors or memory
// for a moment waits for that to pass and runs again, instead of failing the Run; the wait ends
// when the Run is cancelled or the daemon stops. A failure that the Run's failure reason does not
// carry is logged with its cause, so that a missing binding can be told from a failed read.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engines/worker_outcome.hpp"
#include "protocol/claim.hpp"
#include "run_loop/run_loop.hpp"
#include "runs/capability_projection.hpp"
#include "runs/run_scratch.hpp"
#include "support/error.hpp"
#include "support/log.hpp"
#include "support/retry_gate.hpp"

namespace velmor::run_loop {

// Tests only: when set, asked before each try of a preparation step run through
// RunPreparation::run_step, with the step's name; an error it returns is that try's failure and
// the step does not run.
inline std::function<std::optional<support::Error>(std::string_view step)>
    preparation_fault_for_testing;

// One Run's preparation on its slot. `slot` and `run` outlive it; it outlives every gate it gives.
class RunPreparation {
 public:
  RunPreparation(RunLoop& slot, const protocol::ClaimedRun& run) : slot_(slot), run_(run) {}
  RunPreparation(const RunPreparation&) = delete;
  RunPreparation& operator=(const RunPreparation&) = delete;

  RunLoop& slot() const { return slot_; }
  const protocol::ClaimedRun& run() const { return run_; }

  // A gate (see retry_through) for `step`: a failure of kind `exhausted` waits the slot's idle
  // pause and runs the step again, with one warning "run_preparation_waiting" that names the
  // step and the cause. Before each pause the Run's cancellation is checked (a check that fails
  // does not end the wait, and is logged once for the Run); a cancelled Run, or a daemon that is
  // stopping, keeps the failure.
  support::RetryGate gate(std::string step);

  // Runs `attempt` (see retry_through) through the gate of `step`.
  template <typename Attempt>
  boost::asio::awaitable<support::detail::attempt_result_t<Attempt>> run_step(std::string step,
                                                                              Attempt attempt);

  // Whether a wait ended because the Run was cancelled: the Run then ends as cancelled.
  bool cancelled() const { return cancelled_; }

  // The outcome of a Run whose engine stage could not be prepared: cancelled (engine_failed,
  // "Run cancelled") when a wait ended that way, else runtime_capability_unavailable.
  engines::WorkerOutcome unprepared() const;

  // Logs a failure of `step` that the Run's failure reason hides: "run_preparation_failed" with
  // the step as its reason and the error's chain.
  void log_dropped(std::string_view step, const support::Error& error,
                   support::LogLevel level = support::LogLevel::warn) const;

 private:
  RunLoop& slot_;
  const protocol::ClaimedRun& run_;
  bool cancelled_ = false;
  bool check_failure_logged_ = false;
};

template <typename Attempt>
boost::asio::awaitable<support::detail::attempt_result_t<Attempt>> RunPreparation::run_step(
    std::string step, Attempt attempt) {
  using Result = support::detail::attempt_result_t<Attempt>;
  auto tried = [&]() -> boost::asio::awaitable<Result> {
    if (preparation_fault_for_testing) {
      if (auto fault = preparation_fault_for_testing(step)) co_return std::unexpected(*fault);
    }
    auto running = support::detail::run_attempt(attempt);
    co_return co_await std::move(running);
  };
  auto trying = support::retry_through(gate(step), tried);
  co_return co_await std::move(trying);
}

struct PreparedStage {
  runs::RunScratchDirectory scratch;
  nlohmann::json input;
  std::optional<runs::CapabilityProjection> projection;  // none: nothing to project
};

// The Run's scratch directory, engine input and capability projection, each step waiting out a
// passing shortage. On failure: the outcome the Run ends with (see unprepared), its scratch
// directory gone and the failure logged.
boost::asio::awaitable<std::expected<PreparedStage, engines::WorkerOutcome>> prepare_engine_stage(
    RunPreparation& preparation, const std::filesystem::path& working_directory);

}  // namespace velmor::run_loop
