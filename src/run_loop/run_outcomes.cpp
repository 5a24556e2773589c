#include "run_loop/run_outcomes.hpp"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "run_loop/passing_wait.hpp"
#include "runs/terminal_store.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmor::run_loop {

namespace tc = protocol::terminal_candidate;
namespace wo = engines::worker_outcome;

namespace {

// One try of `save`, which writes its fate into the delivery's unsaved results: the result stays
// held until its record is on disk. Owns what it uses: a slot dropped meanwhile no longer waits
// for the job, which runs to its end all the same.
template <typename Save>
auto noted_save(std::shared_ptr<runs::TerminalDelivery> delivery, const support::Uuid& run_id,
                Save save) {
  return [delivery = std::move(delivery), run_id, save = std::move(save)]() -> support::Status {
    auto saved = save();
    if (saved) {
      delivery->unsaved().saved(run_id);
    } else {
      delivery->unsaved().failed(run_id, saved.error());
    }
    return saved;
  };
}

// The gate of terminal saves: a condition of the moment is waited out at each idle pause, with
// one warning naming its cause; a daemon that is stopping takes the failure. A record that is
// the smallest a Run can leave (`small`) waits out a file-size limit too; a larger one fails.
support::RetryGate terminal_save_gate(const RunLoopArgs& args, const support::Uuid& run_id,
                                      bool small) {
  return wait_out_passing(args, {.event = "terminal_store_unavailable",
                                 .run_id = run_id,
                                 .passing = [small](const support::Error& error) {
                                   return runs::passing_save_failure(error, small);
                                 }});
}

// Runs `save` on the blocking pool (a synced write stays off the io threads) through `gate`
// until it succeeds or fails for good, noting each try in the delivery's unsaved results.
template <typename Save>
boost::asio::awaitable<support::Status> save_through(const RunLoopArgs& args,
                                                     support::RetryGate gate,
                                                     const support::Uuid& run_id, Save save) {
  auto saving = support::retry_through(std::move(gate), [&] {
    return support::await_blocking(noted_save(args.terminal_delivery, run_id, save));
  });
  co_return co_await std::move(saving);
}

// Saves the Run's record: its result is held here meanwhile, instead of being lost with the
// slot.
template <typename Save>
boost::asio::awaitable<support::Status> save_terminal(const RunLoopArgs& args,
                                                      const support::Uuid& run_id, bool small,
                                                      Save save) {
  args.terminal_delivery->unsaved().hold(run_id);
  auto saving = save_through(args, terminal_save_gate(args, run_id, small), run_id, save);
  co_return co_await std::move(saving);
}

}  // namespace

boost::asio::awaitable<support::Status> enqueue_candidate(const RunLoopArgs& args,
                                                          const support::Uuid& run_id,
                                                          protocol::TerminalCandidate candidate) {
  if (!args.terminal_delivery) co_return support::fail("terminal delivery is not initialized");
  // Failed candidates are the smallest record a Run leaves: nothing smaller could take its place.
  const bool small = std::holds_alternative<tc::Failed>(candidate);
  auto saving =
      save_terminal(args, run_id, small,
                    [delivery = args.terminal_delivery, run_id, candidate = std::move(candidate)] {
                      return delivery->enqueue(run_id, candidate);
                    });
  co_return co_await std::move(saving);
}

boost::asio::awaitable<support::Status> fail_run(const RunLoopArgs& args,
                                                 const support::Uuid& run_id,
                                                 protocol::RunFailureReason reason) {
  auto storing = enqueue_candidate(args, run_id, tc::Failed{reason});
  co_return co_await std::move(storing);
}

boost::asio::awaitable<void> fail_lost_runs(const RunLoopArgs& args,
                                            std::vector<support::Uuid> run_ids) {
  if (run_ids.empty() || !args.terminal_delivery) co_return;
  const auto& host_id = args.server.host_id;
  // One gate for them all: they wait for the same space, and say so once.
  const auto gate = terminal_save_gate(args, run_ids.front(), true);
  for (const auto& run_id : run_ids) {
    auto save = [delivery = args.terminal_delivery, run_id] {
      return delivery->enqueue(run_id, tc::Failed{protocol::RunFailureReason::runtime_lost});
    };
    auto saving = save_through(args, gate, run_id, std::move(save));
    auto saved = co_await std::move(saving);
    if (!saved) {
      if (args.shutdown->is_set()) co_return;
      auto fields = support::runtime_event_fields(host_id, "claim_recovery_failed", run_id,
                                                  "local_storage_failed");
      fields["error"] = saved.error().full();
      support::log_fields(support::LogLevel::error, fields);
      args.shutdown->set_with_error(std::move(saved.error()));
      co_return;
    }
    support::log_event(host_id, "run_failed", "error", run_id, "runtime_lost");
  }
}

namespace {

// Every artifact the engine reported must still be pending for the Run.
support::Status check_reported_artifacts(
    const std::map<support::Uuid, runs::PendingRunArtifacts>& pending,
    const support::Uuid& run_id, const std::vector<runs::RunArtifactRecord>& reported) {
  const auto found = pending.find(run_id);
  for (const auto& record : reported) {
    const bool listed =
        found != pending.end() &&
        std::ranges::any_of(found->second.artifacts,
                            [&](const auto& artifact) { return artifact.id == record.id; });
    if (!listed) return support::fail("terminal Artifact manifest missing");
  }
  return {};
}

// A text or structured result: its artifacts must still be pending, then it is stored.
boost::asio::awaitable<support::Status> store_result(
    RunLoop& slot, const protocol::ClaimedRun& run, std::vector<runs::RunArtifactRecord> artifacts,
    const std::optional<std::string>& snapshot_error, protocol::TerminalCandidate candidate) {
  if (snapshot_error) {
    support::log_event(slot.args->server.host_id, "artifact_snapshot_failed", "warn", run.run_id,
                       "artifact_snapshot_failed");
  }
  if (!slot.args->terminal_delivery)
    co_return support::fail("terminal delivery is not initialized");
  // The check and the synced save in one trip off the io threads: a Run's end waits for both.
  auto storing = save_terminal(
      *slot.args, run.run_id, false,
      [store = slot.artifacts, delivery = slot.args->terminal_delivery, run_id = run.run_id,
       artifacts = std::move(artifacts), candidate = std::move(candidate)]() -> support::Status {
        // One read of the pending artifacts serves the check and the record's artifact ids.
        auto pending = store->pending();
        if (!pending) return support::fail(std::move(pending.error()));
        if (auto checked = check_reported_artifacts(*pending, run_id, artifacts); !checked) {
          return checked;
        }
        return delivery->enqueue(run_id, candidate, *pending);
      });
  co_return co_await std::move(storing);
}

// A result whose record is larger than the process may write (its file-size limit).
bool too_large(const support::Status& stored) {
  return !stored && stored.error().system_code() == EFBIG;
}

}  // namespace

boost::asio::awaitable<support::Status> handle_outcome(RunLoop& slot, bool& restart_worker,
                                                       const protocol::ClaimedRun& run,
                                                       engines::WorkerOutcome outcome,
                                                       std::optional<bool> worker_ended) {
  const auto& args = *slot.args;
  const auto& host_id = args.server.host_id;
  const bool pi = run.engine_protocol == "pi";

  // A result its record cannot hold fails the Run instead, with a diagnostic saying why; the
  // slot and the store go on.
  if (auto* completed = std::get_if<wo::Completed>(&outcome)) {
    auto storing = store_result(slot, run, std::move(completed->artifacts),
                                completed->snapshot_error, tc::Text{std::move(completed->text)});
    auto stored = co_await std::move(storing);
    if (!too_large(stored)) co_return stored;
    outcome = wo::Failed{protocol::RunFailureReason::engine_failed, "terminal_result_too_large"};
  }
  if (auto* result = std::get_if<wo::StructuredResult>(&outcome)) {
    // A payload its terminal record could not hold would make the store unreadable. Checked
    // before anything copies or writes the payload.
    if (!protocol::wire::nests_within(result->payload, runs::kMaxPayloadDepth)) {
      outcome = wo::Failed{protocol::RunFailureReason::engine_failed, "terminal_result_too_deep"};
    }
  }
  if (auto* result = std::get_if<wo::StructuredResult>(&outcome)) {
    auto storing =
        store_result(slot, run, std::move(result->artifacts), result->snapshot_error,
                     tc::StructuredResult{std::move(result->name), std::move(result->payload),
                                          std::move(result->body)});
    auto stored = co_await std::move(storing);
    if (!too_large(stored)) co_return stored;
    outcome = wo::Failed{protocol::RunFailureReason::engine_failed, "terminal_result_too_large"};
  }
  if (auto* failed = std::get_if<wo::Failed>(&outcome)) {
    auto storing = fail_run(args, run.run_id, failed->reason);
    if (auto stored = co_await std::move(storing); !stored) co_return stored;
    protocol::log_failure(host_id, run.run_id, failed->reason,
                          failed->message ? std::string_view(*failed->message)
                                          : std::string_view());
    co_return support::Status{};
  }
  if (std::holds_alternative<wo::HeartbeatLost>(outcome)) {
    auto discarding = support::await_blocking(
        [store = slot.artifacts, run_id = run.run_id] { return store->discard_pending_run(run_id); });
    if (auto discarded = co_await std::move(discarding); !discarded) co_return discarded;
    auto storing = fail_run(args, run.run_id, protocol::RunFailureReason::runtime_lost);
    if (auto stored = co_await std::move(storing); !stored) co_return stored;
    if (pi) restart_worker = true;
    support::log_event(host_id, "run_stopped", "warn", run.run_id, "heartbeat_unacknowledged");
    co_return support::Status{};
  }
  // Exited.
  if (worker_ended.value_or(slot.worker.has_exited())) {
    support::log_event(host_id, "worker_exited", "error", run.run_id, "during_run");
  }
  auto storing = fail_run(args, run.run_id, protocol::RunFailureReason::runtime_lost);
  if (auto stored = co_await std::move(storing); !stored) co_return stored;
  support::log_event(host_id, "run_failed", "error", run.run_id, "runtime_lost");
  if (pi) restart_worker = true;
  co_return support::Status{};
}

}  // namespace velmor::run_loop
