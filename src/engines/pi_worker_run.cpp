// One claimed Run on the Pi worker: the start_run line, the worker's messages, and the
// supervision (cancellation, heartbeat, required platform tools) until one outcome is known.

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>

#include "engines/pi_worker.hpp"
#include "engines/random_race.hpp"
#include "engines/trace_buffer.hpp"
#include "runs/run_requests.hpp"
#include "runs/start_message.hpp"
#include "runs/terminal_artifacts.hpp"
#include "runs/terminal_store.hpp"
#include "support/runtime.hpp"
#include "support/utf8.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
namespace wm = protocol::worker_message;
using protocol::RunFailureReason;

namespace {

// A "failed" summary longer than this is not kept as the diagnostic message.
constexpr std::size_t MAX_FAILURE_SUMMARY_BYTES = 1000;

enum class LoopEvent { connection_lost, line, heartbeat, tick };

void shut_down_platform_mcp(runs::CapabilityProjection* projection) {
  if (projection != nullptr && projection->platform_mcp) projection->platform_mcp->shutdown();
}

const platform_mcp::PlatformMcp* platform_server(const runs::CapabilityProjection* projection) {
  if (projection == nullptr || !projection->platform_mcp) return nullptr;
  return &*projection->platform_mcp;
}

WorkerOutcome violation() { return worker_outcome::Failed{RunFailureReason::engine_failed, {}}; }

// Ticks on a fixed schedule whose first tick is due at once; a tick noticed late skips the ones
// it missed instead of letting them pile up.
class Ticker {
 public:
  Ticker(std::shared_ptr<const support::Clock> clock, std::chrono::milliseconds period)
      : clock_(std::move(clock)),
        period_(std::max(period, std::chrono::milliseconds(1))),
        next_(clock_->now()) {}

  asio::awaitable<void> due() const { co_await clock_->sleep_until(next_); }

  void consumed() {
    const auto now = clock_->now();
    next_ += period_;
    if (next_ <= now) next_ = now + period_ - (now - next_) % period_;
  }

 private:
  std::shared_ptr<const support::Clock> clock_;
  support::Clock::duration period_;
  support::Clock::time_point next_;
};

// The state of one Run's loop. Lives in `PiWorker::run`'s frame.
class PiRunLoop {
 public:
  PiRunLoop(PiWorker& worker, PiRun& request, std::string run_id,
            std::optional<std::filesystem::path> artifact_output, asio::any_io_executor executor)
      : worker_(worker),
        request_(request),
        run_(*request.run),
        run_id_(std::move(run_id)),
        scratch_(request.scratch.path()),
        artifact_output_(std::move(artifact_output)),
        trace_(std::in_place, *request.run, std::move(executor)),
        ticker_(request.timing.clock, request.timing.tick) {}

  // Runs the loop to its outcome, then shuts the platform server down and finishes the trace.
  asio::awaitable<WorkerOutcome> execute() {
    auto looping = loop();
    auto outcome = co_await std::move(looping);
    shut_down_platform_mcp(request_.projection);
    if (terminal_ && held_close_) push_trace(*held_close_);
    auto flushing = trace_->flush();
    co_await std::move(flushing);
    trace_.reset();
    co_return outcome;
  }

 private:
  asio::awaitable<WorkerOutcome> loop() {
    while (true) {
      // Every event is raced on every turn, in a new random order, so none has priority.
      auto racing = race_.first(std::array{LoopEvent::connection_lost, LoopEvent::line,
                                           LoopEvent::heartbeat, LoopEvent::tick},
                                wait_);
      const auto event = co_await std::move(racing);

      std::optional<WorkerOutcome> outcome;
      switch (event) {
        case LoopEvent::connection_lost: {
          auto stopping = worker_.stop();
          co_await std::move(stopping);
          outcome = worker_outcome::Failed{RunFailureReason::runtime_capability_lost, {}};
          break;
        }
        case LoopEvent::line: {
          auto line = std::move(*pending_line_);
          pending_line_.reset();
          auto handling = handle_line(std::move(line));
          outcome = co_await std::move(handling);
          break;
        }
        case LoopEvent::heartbeat: {
          auto handling = handle_heartbeat();
          outcome = co_await std::move(handling);
          break;
        }
        case LoopEvent::tick: {
          ticker_.consumed();
          auto handling = handle_tick();
          outcome = co_await std::move(handling);
          break;
        }
      }
      if (outcome) co_return std::move(*outcome);
    }
  }

  // One contender of the race. The line and the heartbeat change are kept once received, even
  // when another contender wins the same turn: both are consumed by being received, so dropping
  // them would lose a worker message or a heartbeat change. They win the next turn at once.
  asio::awaitable<LoopEvent> wait_for(LoopEvent event) {
    switch (event) {
      case LoopEvent::connection_lost: {
        // Once cancel_run is written the server is shut down by us: that is no loss to report.
        const bool watching = !cancel_time_.has_value();
        auto lost = platform_mcp::required_connection_lost(
            watching ? platform_server(request_.projection) : nullptr,
            watching && run_.task_operations_allowed);
        co_await std::move(lost);
        break;
      }
      case LoopEvent::line:
        if (!pending_line_) {
          auto reading = worker_.next_message();
          auto line = co_await std::move(reading);
          // A read interrupted because another event won (or because the whole race was
          // dropped) reports an error; the bytes it read stay buffered for the next read, so it
          // is no line at all, and this contender has not won: the loop must never take the
          // line turn without a line.
          const auto state = co_await asio::this_coro::cancellation_state;
          if (state.cancelled() != asio::cancellation_type::none &&
              std::holds_alternative<support::Error>(line)) {
            throw boost::system::system_error(asio::error::operation_aborted);
          }
          pending_line_ = std::move(line);
        }
        break;
      case LoopEvent::heartbeat:
        if (!pending_heartbeat_) {
          auto changing = request_.heartbeat.changed();
          pending_heartbeat_ = co_await std::move(changing);
        }
        break;
      case LoopEvent::tick: {
        auto due = ticker_.due();
        co_await std::move(due);
        break;
      }
    }
    co_return event;
  }

  asio::awaitable<std::optional<WorkerOutcome>> handle_heartbeat() {
    const bool changed = *pending_heartbeat_;
    pending_heartbeat_.reset();
    // A new generation means the heartbeat was lost meanwhile, even if it is healthy again.
    if (changed && request_.heartbeat.current().generation == request_.heartbeat_generation) {
      co_return std::nullopt;
    }
    auto stopping = worker_.stop_for_heartbeat_loss(run_id_, request_.projection, request_.timing);
    co_await std::move(stopping);
    co_return worker_outcome::HeartbeatLost{};
  }

  asio::awaitable<std::optional<WorkerOutcome>> handle_tick() {
    const auto& timing = request_.timing;
    if (cancel_time_) {
      if (timing.clock->now() - *cancel_time_ >= timing.cancel_grace) {
        co_return worker_outcome::Failed{RunFailureReason::engine_failed, "Run cancelled"};
      }
      co_return std::nullopt;
    }
    // Asked inline: no worker line is read while the server answers.
    auto asking = runs::cancellation_requested(*request_.client, request_.config, run_.run_id,
                                               timing.cancellation_bound);
    const auto requested = co_await std::move(asking);
    if (!requested || !*requested) co_return std::nullopt;
    shut_down_platform_mcp(request_.projection);
    auto cancelling = worker_.cancel_run(run_id_);
    const auto written = co_await std::move(cancelling);
    if (!written) co_return worker_outcome::Exited{};
    cancel_time_ = timing.clock->now();
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<WorkerOutcome>> handle_line(WorkerLine line) {
    if (std::holds_alternative<WorkerEndOfOutput>(line) ||
        std::holds_alternative<support::Error>(line)) {
      co_return worker_outcome::Exited{};
    }
    auto* message = std::get_if<protocol::WorkerToHostMessage>(&line);
    if (message == nullptr) co_return violation();
    if (!about_this_run(*message)) co_return violation();

    auto& m = message->message;
    if (std::holds_alternative<wm::Ready>(m)) co_return violation();
    if (auto* progress = std::get_if<wm::Progress>(&m)) {
      request_.live.try_progress(request_.config.host_id, run_.run_id, progress->stage,
                                 std::move(progress->tool_name));
      co_return std::nullopt;
    }
    if (auto* delta = std::get_if<wm::AssistantTextDelta>(&m)) {
      if (delta->delta.empty()) co_return violation();
      if (live_text_) {
        ++delta_sequence_;
        live_text_ = request_.live.try_delta(request_.config.host_id, run_.run_id, delta_sequence_,
                                             delta->message_id, std::move(delta->delta));
      }
      co_return std::nullopt;
    }
    if (std::holds_alternative<wm::Usage>(m)) co_return std::nullopt;
    if (auto* trace = std::get_if<wm::TraceEventMessage>(&m)) {
      // The worker's close event waits for the end: it only counts once the Run has a result.
      if (std::holds_alternative<protocol::trace_event::TraceClosed>(trace->event)) {
        held_close_ = std::move(trace->event);
      } else {
        push_trace(trace->event);
      }
      co_return std::nullopt;
    }
    if (auto* completed = std::get_if<wm::Completed>(&m)) {
      if (completed->body.empty()) co_return violation();
      auto snapshotting = snapshot(std::move(completed->artifacts));
      auto [records, error] = co_await std::move(snapshotting);
      terminal_ = true;
      co_return worker_outcome::Completed{
          runs::redact_run_scratch_directory(completed->body, scratch_), std::move(records),
          std::move(error)};
    }
    if (auto* result = std::get_if<wm::StructuredResult>(&m)) {
      const auto& enabled = run_.enabled_structured_results;
      const bool known = std::any_of(enabled.begin(), enabled.end(),
                                     [&](const auto& e) { return e.name == result->name; });
      if (!known) co_return violation();
      // The line's own bound leaves the payload one level more than its terminal record has.
      if (!protocol::wire::nests_within(result->payload, runs::kMaxPayloadDepth)) {
        co_return violation();
      }
      auto snapshotting = snapshot(std::move(result->artifacts));
      auto [records, error] = co_await std::move(snapshotting);
      terminal_ = true;
      std::optional<std::string> body;
      if (result->body) body = runs::redact_run_scratch_directory(*result->body, scratch_);
      co_return worker_outcome::StructuredResult{std::move(result->name),
                                                 std::move(result->payload), std::move(body),
                                                 std::move(records), std::move(error)};
    }
    auto& failed = std::get<wm::Failed>(m);
    terminal_ = true;
    const auto reason = failed.reason == RunFailureReason::runtime_lost
                            ? RunFailureReason::engine_failed
                            : failed.reason;
    std::optional<std::string> summary;
    if (!failed.summary.empty() && failed.summary.size() <= MAX_FAILURE_SUMMARY_BYTES) {
      summary = std::move(failed.summary);
    }
    co_return worker_outcome::Failed{reason, std::move(summary)};
  }

  // Version 1, and both ids exactly this Run's.
  bool about_this_run(const protocol::WorkerToHostMessage& message) const {
    return std::visit(
        [&](const auto& m) {
          if (m.protocol_version != 1 || m.request_id != run_id_) return false;
          if constexpr (requires { m.run_id; }) return m.run_id == run_id_;
          return true;
        },
        message.message);
  }

  void push_trace(const protocol::TraceEvent& event) {
    trace_->push(event, scratch_, *request_.client, request_.config);
  }

  struct Snapshot {
    std::vector<runs::RunArtifactRecord> records;
    std::optional<std::string> error;
  };

  // Copies the declared artifacts into the store off the io threads: up to 128 files of 8 MiB.
  asio::awaitable<Snapshot> snapshot(std::vector<protocol::ArtifactDeclaration> declarations) {
    if (declarations.empty()) co_return Snapshot{};
    auto taking = support::await_blocking([store = request_.artifacts, run_id = run_.run_id,
                                           delivery = run_.artifact_delivery,
                                           directory = artifact_output_,
                                           declarations = std::move(declarations)] {
      return runs::snapshot_terminal_artifacts(*store, run_id, delivery, directory, declarations);
    });
    auto taken = co_await std::move(taking);
    if (!taken) co_return Snapshot{{}, taken.error().full()};
    co_return Snapshot{std::move(*taken), std::nullopt};
  }

  PiWorker& worker_;
  PiRun& request_;
  const protocol::ClaimedRun& run_;
  const std::string run_id_;
  const std::optional<std::filesystem::path> scratch_;
  const std::optional<std::filesystem::path> artifact_output_;
  std::optional<TraceBuffer> trace_;
  Ticker ticker_;
  RandomRace race_;
  std::function<asio::awaitable<LoopEvent>(LoopEvent)> wait_ = [this](LoopEvent event) {
    return wait_for(event);
  };

  std::optional<WorkerLine> pending_line_;
  std::optional<bool> pending_heartbeat_;  // what `changed` answered: false when closed
  std::optional<protocol::TraceEvent> held_close_;
  bool terminal_ = false;
  bool live_text_ = true;
  std::uint64_t delta_sequence_ = 0;
  std::optional<support::Clock::time_point> cancel_time_;
};

asio::awaitable<WorkerOutcome> execute_run(PiWorker& worker, PiRun& request) {
  const auto& run = *request.run;
  const auto run_id = run.run_id.to_string();
  const auto scratch = request.scratch.path();
  std::optional<std::filesystem::path> artifact_output;
  if (request.artifact_outputs) artifact_output = scratch / "artifact-output";

  auto message =
      runs::start_run_message_with_input(run, std::move(request.input), scratch, artifact_output,
                                         request.working_directory, request.projection);
  if (!message) co_return worker_outcome::Failed{message.error(), {}};
  if (request.session_directory) {
    // The path travels as JSON text; a directory whose name is not UTF-8 cannot be handed on.
    const auto directory = request.session_directory->string();
    if (!support::utf8::is_valid(directory)) {
      co_return worker_outcome::Failed{RunFailureReason::runtime_capability_unavailable, {}};
    }
    (*message)["engine_session"] = {{"directory", directory}};
  }

  auto sending = worker.send(*message);
  const auto sent = co_await std::move(sending);
  if (!sent) co_return worker_outcome::Exited{};

  PiRunLoop loop(worker, request, run_id, std::move(artifact_output),
                 co_await asio::this_coro::executor);
  auto executing = loop.execute();
  co_return co_await std::move(executing);
}

}  // namespace

asio::awaitable<WorkerOutcome> PiWorker::run(PiRun request) {
  auto executing = execute_run(*this, request);
  auto outcome = co_await std::move(executing);
  auto removing = runs::remove_run_scratch_directory(std::move(request.scratch));
  co_await std::move(removing);
  co_return outcome;
}

asio::awaitable<void> PiWorker::stop_for_heartbeat_loss(std::string_view run_id,
                                                        runs::CapabilityProjection* projection,
                                                        const PiRunTiming& timing) {
  shut_down_platform_mcp(projection);
  auto cancelling = cancel_run(run_id);
  (void)co_await std::move(cancelling);
  // The worker's output is left unread meanwhile: the Run is over whatever it says.
  const auto clock = timing.clock;
  auto sleeping = clock->sleep_until(clock->now() + timing.cancel_grace);
  co_await std::move(sleeping);
  auto stopping = stop();
  co_await std::move(stopping);
}

}  // namespace velmor::engines
