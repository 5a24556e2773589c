/*
 * Gets a claimed Run ready for its engine in two steps: the scratch directory with the engine
 * input, then the capability projection, which writes into that directory. Each step gets a gate
 * from RunPreparation, and the gate's callback asks whether the Run is still wanted. A
 * cancellation seen there is kept in the RunPreparation, and the outcome of a failed preparation
 * is chosen from it, so unprepared() has to be called after the failed step, not before.
 */
#include "run_loop/run_preparation.hpp"

#include "run_loop/passing_wait.hpp"
#include "run_loop/run_projection.hpp"
#include "runs/run_input.hpp"
#include "runs/run_requests.hpp"

namespace velmor::run_loop {

namespace asio = boost::asio;
using protocol::RunFailureReason;

namespace {

// Whether the Run is still wanted while it waits: false once its cancellation was requested. A
// check that fails says nothing either way (it fails for the same shortage, most likely), and is
// logged once for the Run, not at every pause.
asio::awaitable<bool> still_wanted(const RunLoop& slot, support::Uuid run_id, bool& cancelled,
                                   bool& check_failure_logged) {
  const auto& args = *slot.args;
  auto checking = runs::cancellation_requested(
      slot.client, args.server, run_id, args.timing.cancellation_bound, &check_failure_logged);
  const auto answer = co_await std::move(checking);
  // Only a check that succeeded and says yes ends the wait. A failed check falls through to true
  // and leaves the flag alone, so a Run is not reported as cancelled on a guess.
  if (answer && *answer) {
    cancelled = true;
    co_return false;
  }
  co_return true;
}

}  // namespace

support::RetryGate RunPreparation::gate(std::string step) {
  const auto& args = *slot_.args;
  return wait_out_passing(args, {.event = "run_preparation_waiting",
                                 .run_id = run_.run_id,
                                 .step = std::move(step),
                                 .go_on = [this] {
                                   // The callback holds a pointer to this object and writes its
                                   // two flags. They are members because the gates of different
                                   // steps share them: a failed check logged during "engine_input"
                                   // is not logged again during "capability_projection".
                                   return still_wanted(slot_, run_.run_id, cancelled_,
                                                       check_failure_logged_);
                                 }});
}

engines::WorkerOutcome RunPreparation::unprepared() const {
  if (cancelled_)
    return engines::worker_outcome::Failed{RunFailureReason::engine_failed, "Run cancelled"};
  return engines::worker_outcome::Failed{RunFailureReason::runtime_capability_unavailable, {}};
}

void RunPreparation::log_dropped(std::string_view step, const support::Error& error,
                                 support::LogLevel level) const {
  auto fields = support::runtime_event_fields(slot_.args->server.host_id, "run_preparation_failed",
                                              run_.run_id, step);
  fields["error"] = error.full();
  support::log_fields(level, fields);
}

asio::awaitable<std::expected<PreparedStage, engines::WorkerOutcome>> prepare_engine_stage(
    RunPreparation& preparation, const std::filesystem::path& working_directory) {
  const auto& slot = preparation.slot();
  const auto& run = preparation.run();
  const auto& args = *slot.args;
  auto preparing = runs::prepare_engine_input(
      slot.client, args.server, run, args.timing.attachments, preparation.gate("engine_input"));
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    preparation.log_dropped("engine_input", prepared.error());
    co_return std::unexpected(preparation.unprepared());
  }

  // The step may run several times, so the scratch directory is lent by reference and moves into
  // the result only after the last try.
  auto projecting = preparation.run_step("capability_projection", [&] {
    return prepare_run_capability_projection(*slot.args, run, prepared->scratch, *slot.capabilities,
                                             working_directory, slot.management);
  });
  auto projection = co_await std::move(projecting);
  if (!projection) {
    preparation.log_dropped("capability_projection", projection.error());
    // The scratch directory exists by now and the caller receives only an outcome on this path, so
    // it is removed here. The branch above has none to remove, since its step returned nothing but
    // an error.
    auto removing = runs::remove_run_scratch_directory(std::move(prepared->scratch));
    co_await std::move(removing);
    co_return std::unexpected(preparation.unprepared());
  }
  co_return PreparedStage{std::move(prepared->scratch), std::move(prepared->input),
                          std::move(*projection)};
}

}  // namespace velmor::run_loop
