#include "run_loop/run_loop.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <vector>

#include "run_loop/claim.hpp"
#include "run_loop/run_pipeline.hpp"
#include "support/async_signal.hpp"
#include "support/log.hpp"

namespace velmor::run_loop {

namespace asio = boost::asio;

namespace {

boost::asio::awaitable<void> pause(const RunLoopArgs& args, std::chrono::milliseconds duration) {
  const auto& clock = *args.timing.clock;
  auto sleeping = clock.sleep_until(clock.now() + duration);
  co_await std::move(sleeping);
}

void warn_claim_retry(const RunLoopArgs& args, const ClaimFailure& failure, std::uint32_t attempt,
                      std::chrono::seconds delay, const support::Uuid& request_id) {
  nlohmann::ordered_json fields;
  fields["message"] = "Claim response unavailable; retrying the same request";
  fields["component"] = "runtime-host";
  fields["event"] = "claim_retry_pending";
  fields["reason"] = failure.reason;
  if (failure.http_status) fields["http_status"] = *failure.http_status;
  fields["attempt"] = attempt;
  fields["retry_after_seconds"] = delay.count();
  fields["host_id"] = args.server.host_id.to_string();
  fields["request_id"] = request_id.to_string();
  support::log_fields(support::LogLevel::warn, fields);
}

// A bounded delivery pass, when the delivery exists; its cut-off is not an error.
boost::asio::awaitable<support::Status> delivery_pass(RunLoop& slot) {
  const auto& args = *slot.args;
  if (!args.terminal_delivery) co_return support::Status{};
  auto passing = args.terminal_delivery->before_claim(slot.client, args.server);
  co_return co_await std::move(passing);
}

}  // namespace

boost::asio::awaitable<support::Status> run(RunLoop& slot) {
  const auto& args = *slot.args;
  SlotState state{.request_id = support::Uuid::v4()};

  while (true) {
    if (args.shutdown->is_set()) co_return support::Status{};
    if (!slot.heartbeat.current().is_healthy()) {
      auto waiting = pause(args, args.timing.idle_pause);
      co_await std::move(waiting);
      continue;
    }
    // A worker that died while idle would lose the next Run: replace it first.
    if (!state.restart_worker && slot.worker.has_exited()) {
      support::log_event(args.server.host_id, "worker_exited", "error", std::nullopt,
                         "between_runs");
      state.restart_worker = true;
    }
    if (state.restart_worker) {
      auto restarting = replace_worker(slot);
      if (!co_await std::move(restarting)) {
        auto waiting = pause(args, args.timing.idle_pause);
        co_await std::move(waiting);
        continue;
      }
      state.restart_worker = false;
    }

    auto passing = delivery_pass(slot);
    if (auto passed = co_await std::move(passing); !passed) co_return passed;
    if (args.shutdown->is_set()) co_return support::Status{};
    if (!slot.heartbeat.current().is_healthy()) continue;

    auto claiming = claim_or_recover(slot.client, args.server, state.request_id,
                                     args.timing.claim_timeout);
    auto answer = co_await std::move(claiming);
    if (!answer) {
      if (args.once) co_return support::fail(std::move(answer.error()));
      if (state.attempts < std::numeric_limits<std::uint32_t>::max()) ++state.attempts;
      const auto delay = claim_backoff(state.attempts);
      warn_claim_retry(args, claim_failure_reason(answer.error()), state.attempts, delay,
                       state.request_id);
      auto waiting = pause(args, delay);
      co_await std::move(waiting);
      continue;
    }

    state.attempts = 0;
    state.request_id = support::Uuid::v4();
    if (auto* claimed = std::get_if<protocol::ClaimedRun>(&*answer)) {
      auto executing = execute_run(slot, state, std::move(*claimed));
      auto ended = co_await std::move(executing);
      if (!ended) co_return support::fail(std::move(ended.error()));
      if (*ended == RunEnd::early) continue;
    }

    if (args.once) {
      auto last_pass = delivery_pass(slot);
      co_return co_await std::move(last_pass);
    }
    auto waiting = pause(args, claim_backoff(0));
    co_await std::move(waiting);
  }
}

namespace {

// What the slots share while they run: the count still running.
struct SlotSet {
  std::mutex mutex;
  std::size_t running = 0;
  // The set is being dropped: its slots end by the cancellation, which is no failure of theirs.
  bool dropped = false;
  support::AsyncSignal all_ended;
};

using Strand = asio::strand<asio::any_io_executor>;
using SlotSignals = std::list<std::pair<Strand, asio::cancellation_signal>>;

// A slot that ends by an exception has failed like one that returned an error.
support::Error slot_exception(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& e) {
    return support::Error(e.what()).context("run slot failed");
  } catch (...) {
    return support::Error("unknown exception").context("run slot failed");
  }
}

// A slot's error is said when it happens: the other slots may run on for a long time, and the
// process may end by its supervisor before they do.
void log_slot_failure(const support::Uuid& host_id, const support::Error& error) {
  auto fields =
      support::runtime_event_fields(host_id, "run_slot_failed", std::nullopt, std::nullopt);
  fields["error"] = error.full();
  support::log_fields(support::LogLevel::error, fields);
}

// Drops the slots still running where they stand: each is cancelled on its own strand (a
// cancellation signal is emitted where its operation runs). Once only.
void drop_slots(const std::shared_ptr<SlotSignals>& signals, SlotSet& set) {
  {
    std::lock_guard lock(set.mutex);
    if (set.running == 0 || set.dropped) return;
    set.dropped = true;
  }
  for (auto& entry : *signals) {
    asio::post(entry.first, [signals, signal = &entry.second] {
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

}  // namespace

boost::asio::awaitable<support::Status> run_concurrent(RunLoop prototype) {
  const auto& args = *prototype.args;
  const unsigned count = args.once ? 1u : std::max(1u, args.max_concurrent_runs);

  std::vector<engines::PiWorker> workers;
  for (unsigned index = 1; index < count; ++index) {
    auto options = args.worker;
    auto starting = engines::PiWorker::start(std::move(options));
    auto started = co_await std::move(starting);
    // The workers already started are dropped (killed) with `workers`.
    if (!started) co_return support::fail(std::move(started.error()));
    workers.push_back(std::move(started->worker));
  }

  // Shared with the slot tasks, which end after this frame when the runtime goes first.
  auto slots = std::make_shared<std::list<RunLoop>>();
  slots->push_back(std::move(prototype));
  for (auto& worker : workers) {
    const auto& first = slots->front();
    slots->push_back(RunLoop{.args = first.args,
                             .client = first.client,
                             .engine_registry = first.engine_registry,
                             .capabilities = first.capabilities,
                             .artifacts = first.artifacts,
                             .live = first.live,
                             .worker = std::move(worker),
                             .heartbeat = first.heartbeat,
                             .session_locks = first.session_locks,
                             .management = first.management});
  }

  // Each slot runs on a strand of its own, so slots use every io thread while each stays
  // single-threaded.
  auto set = std::make_shared<SlotSet>();
  set->running = slots->size();
  auto signals = std::make_shared<SlotSignals>();
  // A frame destroyed without being resumed (the runtime shutting down) still drops its slots.
  struct DropOnDestroy {
    std::shared_ptr<SlotSignals> signals;
    std::shared_ptr<SlotSet> set;
    ~DropOnDestroy() { drop_slots(signals, *set); }
  } drop_on_destroy{signals, set};

  const auto executor = co_await asio::this_coro::executor;
  const auto shutdown = args.shutdown;
  const auto host_id = args.server.host_id;
  for (auto& slot : *slots) {
    auto& entry = signals->emplace_back(std::piecewise_construct,
                                        std::forward_as_tuple(asio::make_strand(executor)),
                                        std::forward_as_tuple());
    auto body = [slots, signals, &slot]() -> asio::awaitable<support::Status> {
      auto running = run(slot);
      co_return co_await std::move(running);
    };
    // The slot's cancellation slot lives in `signals`: keep it until the slot has completed.
    // The first failure recorded beside the stop flag is the one the daemon reports.
    auto done = [set, shutdown, signals, host_id](std::exception_ptr thrown,
                                                  support::Status status) {
      bool last;
      {
        std::lock_guard lock(set->mutex);
        if (!set->dropped) {
          if (thrown) status = support::fail(slot_exception(thrown));
          if (!status) {
            log_slot_failure(host_id, status.error());
            shutdown->set_with_error(std::move(status.error()));
          }
        }
        last = --set->running == 0;
      }
      if (last) set->all_ended.notify();
    };
    asio::co_spawn(entry.first, std::move(body),
                   asio::bind_cancellation_slot(entry.second.slot(), std::move(done)));
  }

  // Dropped by the caller (under supervision, the end of standard input came first): the slots
  // are dropped where they stand, and this ends only once they have, so that nothing of a Run
  // (its engine, its scratch directory, its platform server) outlives the daemon's body.
  std::exception_ptr interrupted;
  try {
    auto waiting = set->all_ended.wait();
    co_await std::move(waiting);
  } catch (const boost::system::system_error&) {
    interrupted = std::current_exception();
  }
  if (interrupted) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) std::rethrow_exception(interrupted);
    drop_slots(signals, *set);
    co_await asio::this_coro::reset_cancellation_state();
    while (true) {
      {
        std::lock_guard lock(set->mutex);
        if (set->running == 0) break;
      }
      auto ending = set->all_ended.wait();
      co_await std::move(ending);
    }
    std::rethrow_exception(interrupted);
  }
  if (auto recorded = shutdown->error()) co_return support::fail(std::move(*recorded));
  co_return support::Status{};
}

}  // namespace velmor::run_loop
