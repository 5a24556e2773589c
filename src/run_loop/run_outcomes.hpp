#pragma once

// Turning an engine's outcome into the Run's one durable terminal record.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "engines/worker_outcome.hpp"
#include "protocol/claim.hpp"
#include "protocol/run_failure.hpp"
#include "protocol/terminal_records.hpp"
#include "run_loop/run_loop.hpp"
#include "support/error.hpp"

namespace velmor::run_loop {

// Stores `candidate` for the Run through the terminal delivery, on the blocking pool; a condition
// of the moment (see handle_outcome) is waited out, and for a failed candidate so is the
// file-size limit, since nothing smaller could take its place. Without a terminal delivery:
// "terminal delivery is not initialized".
boost::asio::awaitable<support::Status> enqueue_candidate(const RunLoopArgs& args,
                                                          const support::Uuid& run_id,
                                                          protocol::TerminalCandidate candidate);

// Stores a failed candidate with `reason`; logs nothing.
boost::asio::awaitable<support::Status> fail_run(const RunLoopArgs& args,
                                                 const support::Uuid& run_id,
                                                 protocol::RunFailureReason reason);

// Saves the failed `runtime_lost` record of each of `run_ids` in order: the lost Runs whose records
// the start-up's reconciliation could not save yet, held in the delivery's unsaved results. A
// condition of the moment is waited out at each idle pause, with one warning
// "terminal_store_unavailable" for them all; "run_failed" is logged for each once it is saved.
// Any other failure is the daemon's: logged ("claim_recovery_failed") and recorded beside the stop
// flag. Ends when all are saved, or on the daemon's stop, when what is left stays held. `args`
// must outlive it.
boost::asio::awaitable<void> fail_lost_runs(const RunLoopArgs& args,
                                            std::vector<support::Uuid> run_ids);

// Stores the terminal record for `outcome` and logs what happened. A result its record cannot
// hold fails the Run instead (engine_failed): a structured payload nested deeper than the record
// can read back ("terminal_result_too_deep"), a record larger than the file-size limit lets the
// process write ("terminal_result_too_large"). A save that meets a condition of the moment (out
// of descriptors or memory, a full, over-quota or read-only file system) waits for it to pass at
// each idle pause. Sets `restart_worker` when a
// lost or exited Pi Run leaves the worker to be replaced. `worker_ended` says whether the slot's
// worker ended on its own; none when the slot has not stopped it, so it is checked here. Errors
// end the slot: storing failed, pending artifacts could not be read or discarded, the worker
// could not be checked, or a reported artifact is not pending ("terminal Artifact manifest
// missing").
boost::asio::awaitable<support::Status> handle_outcome(RunLoop& slot, bool& restart_worker,
                                                       const protocol::ClaimedRun& run,
                                                       engines::WorkerOutcome outcome,
                                                       std::optional<bool> worker_ended);

}  // namespace velmor::run_loop
