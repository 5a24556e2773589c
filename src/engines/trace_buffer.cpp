/*
 * Collects a Run's trace events and posts them in batches from a background task, and builds the
 * events that frame an engine's execution. Pushing validates, redacts and serialises an event,
 * then queues it under a mutex; the first accepted event starts the task, which sends when a batch
 * is full, the oldest event has waited long enough or a flush is requested. Any failure on either
 * side sets one shared flag that ends the trace for good, while the Run itself goes on. Flush
 * should come last, because an event pushed after it fails the trace.
 */
#include "engines/trace_buffer.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <deque>
#include <mutex>

#include "runs/run_scratch.hpp"
#include "support/async_signal.hpp"
#include "support/log.hpp"
#include "support/send_logged.hpp"

namespace velmor::engines {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Instant = std::chrono::steady_clock::time_point;

namespace trace_detail {

struct QueuedEvent {
  std::string text;  // compact JSON: both the size and the request's element
  Instant queued;
};

// The queue shared by `push` and the report task. Guarded as a whole by one mutex, never held
// across a wait.
struct PendingTrace {
  std::deque<QueuedEvent> events;
  // The sum of the text sizes in `events`. Each push and pop must change both under the same lock,
  // or the batch threshold goes wrong.
  std::size_t bytes = 0;
  // The trace is over: later events are discarded and the task stops without sending.
  bool failed = false;
  // Send without waiting and end once the queue is empty.
  bool flush_requested = false;
};

}  // namespace trace_detail

namespace {
constexpr std::string_view kDroppedEvent = "run_trace_event_dropped";
}  // namespace

namespace trace_detail {

// The state shared by the buffer and its report task; the task keeps it alive while it runs.
struct TraceState {
  // Takes copies of what it needs from the run, so the report task can go on after the claimed run
  // is gone.
  TraceState(const protocol::ClaimedRun& run, asio::any_io_executor ex, TraceLimits l)
      : coverage(run.trace), run_id(run.run_id), executor(std::move(ex)), limits(l) {}

  const std::optional<protocol::TraceCoverage> coverage;
  const support::Uuid run_id;
  const asio::any_io_executor executor;
  const TraceLimits limits;

  std::mutex mutex;
  PendingTrace pending;
  // Set once by the task's completion handler, before `done` is notified, so that whoever wakes on
  // the signal finds it true.
  bool task_done = false;  // guarded by `mutex`

  support::AsyncSignal wake;
  support::AsyncSignal done;

  // Touched only by push and flush, on the Run's task.
  std::uint64_t event_count = 0;
  // Totals over the Run's whole life, held against max_events and max_bytes. Unlike the queue's
  // own count they do not fall when a batch is sent.
  std::uint64_t byte_count = 0;
  bool task_started = false;
  // Set once the task has been told to stop; from then on abort_task does nothing, so the
  // destructor may follow a flush without a second abort.
  bool task_released = false;
  // Emitted only on the task's strand: a cancellation signal is not thread-safe.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  asio::cancellation_signal abort_signal;

  // Waking the task matters: it may be waiting on an empty queue and would otherwise not see the
  // flag. Events still queued are not sent.
  void fail_trace() {
    {
      std::lock_guard lock(mutex);
      pending.failed = true;
    }
    wake.notify();
  }

  // Ends the report task at its current waiting point, from any thread.
  void abort_task(const std::shared_ptr<TraceState>& self) {
    if (!task_started || task_released) return;
    task_released = true;
    {
      std::lock_guard lock(mutex);
      if (task_done) return;
      // A task between two waits sees this at its next turn.
      pending.failed = true;
    }
    wake.notify();
    // The captured pointer keeps the signal alive until the strand has run this, which may be
    // after the TraceBuffer is destroyed.
    asio::dispatch(*strand, [self] { self->abort_signal.emit(asio::cancellation_type::terminal); });
  }
};

}  // namespace trace_detail

struct TraceBuffer::Shared : trace_detail::TraceState {
  using TraceState::TraceState;
};

namespace {

// Counts bytes, not characters, so text outside ASCII reaches the limit with fewer characters.
bool length_within(std::string_view text, std::size_t most) {
  return !text.empty() && text.size() <= most;
}

// A kind must be in both lists: one the coverage names but this code does not know is refused, and
// so is a known one the coverage leaves out.
bool span_kind_allowed(const protocol::TraceCoverage& coverage, const std::string& kind) {
  static constexpr std::string_view kKnown[] = {"tool", "agent", "engine", "structured_result"};
  if (std::find(std::begin(kKnown), std::end(kKnown), kind) == std::end(kKnown)) return false;
  return std::find(coverage.span_kinds.begin(), coverage.span_kinds.end(), kind) !=
         coverage.span_kinds.end();
}

// No detail is valid, but a detail with empty content is not.
bool detail_valid(const std::optional<protocol::TraceDetail>& detail) {
  return !detail || length_within(detail->content, 65'536);
}

// The kind rules; the coverage's detail kinds and the detail format are not consulted.
bool event_valid(const protocol::TraceEvent& event, const protocol::TraceCoverage& coverage) {
  using namespace protocol::trace_event;
  return std::visit(
      [&](const auto& e) -> bool {
        using E = std::decay_t<decltype(e)>;
        // Handled apart because the checks below read a summary and a detail, which this branch
        // never touches.
        if constexpr (std::is_same_v<E, TraceClosed>) {
          return true;
        } else {
          if (!length_within(e.summary, 1000) || !detail_valid(e.detail)) return false;
          if constexpr (std::is_same_v<E, SpanStarted> || std::is_same_v<E, SpanFinished>) {
            if (e.name && !length_within(*e.name, 128)) return false;
            return span_kind_allowed(coverage, e.span_kind);
          }
          return true;
        }
      },
      event);
}

void redact_detail(protocol::TraceEvent& event, const std::filesystem::path& scratch) {
  std::visit(
      [&](auto& e) {
        // Alternatives without a detail member pass through unchanged, so a new event type needs
        // no entry here; one that carries text under another name would not be redacted.
        if constexpr (requires { e.detail; }) {
          if (e.detail)
            e.detail->content = runs::redact_run_scratch_directory(e.detail->content, scratch);
        }
      },
      event);
}

std::optional<std::string> compact_text(const protocol::TraceEvent& event) {
  try {
    return protocol::write_trace_event(event).dump();
  } catch (const std::exception&) {
    return std::nullopt;  // text that is not UTF-8
  }
}

// Held by value because the task outlives the push call whose client and config it was built from.
struct ReportTarget {
  support::http::Client client;
  std::string url;
  std::string bearer;
  support::Uuid host_id;
  support::Uuid run_id;
};

// Posts the queue in batches until the trace fails or a flush empties it. Never retries: the
// first failed request ends the Run's trace.
asio::awaitable<void> report_trace(std::shared_ptr<trace_detail::TraceState> shared,
                                   ReportTarget target) {
  const auto& limits = shared->limits;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The body is put together as text: the id needs no escaping and each queued event is already
  // compact JSON. Two events give prefix, first, comma, second, then the closing brackets.
  const std::string prefix = "{\"host_id\":\"" + target.host_id.to_string() + "\",\"events\":[";
  for (;;) {
    // The wake-up signal keeps a notification given while we are not waiting, so looking at the
    // queue before waiting loses none.
    std::string body;
    std::optional<Instant> deadline;
    {
      std::lock_guard lock(shared->mutex);
      auto& pending = shared->pending;
      // A failed trace stops with events still queued, while a flush ends the task only after the
      // queue has been emptied.
      if (pending.failed || (pending.flush_requested && pending.events.empty())) co_return;
      if (!pending.events.empty()) {
        // Events are queued in order of time, so the front one is the oldest and its deadline
        // holds for the whole queue.
        deadline = pending.events.front().queued + limits.max_wait;
        const bool send_now =
            pending.flush_requested || pending.events.size() >= limits.max_queued ||
            pending.bytes >= limits.batch_bytes || std::chrono::steady_clock::now() >= *deadline;
        if (send_now) {
          body = prefix;
          // Counts event text only, not the commas or the wrapper. With batch_bytes 100 and queued
          // sizes 60, 30 and 20, the first two go (90) and the third waits for the next turn, as
          // it would make 110.
          std::size_t batch = 0;
          std::size_t count = 0;
          // The first event always goes, so that an event larger than a batch cannot stall it.
          while (!pending.events.empty() &&
                 (count == 0 || batch + pending.events.front().text.size() <= limits.batch_bytes)) {
            auto& front = pending.events.front();
            if (count++ > 0) body += ',';
            body += front.text;
            batch += front.text.size();
            pending.bytes -= front.text.size();
            pending.events.pop_front();
          }
          body += "]}";
        }
      }
    }
    // A body to send has at least the prefix, so empty means that it is not yet time. The lock has
    // been released by now, as it must be before any wait.
    if (body.empty()) {
      if (deadline) {
        timer.expires_at(*deadline);
        // Whichever finishes first cancels the other. Neither result is looked at: the next turn
        // judges the queue afresh, so waking early does no harm.
        co_await (shared->wake.wait() || timer.async_wait(asio::use_awaitable));
      } else {
        co_await shared->wake.wait();
      }
      continue;
    }
    support::http::Request request;
    request.method = support::http::Method::post;
    request.url = target.url;
    request.timeout = limits.request_timeout;
    request.bearer(target.bearer).json(std::move(body));
    // Only one request is under way at a time, so batches go out in the order of the pushes. New
    // events can be queued meanwhile, since the lock is not held.
    auto sent = co_await support::send_logged(target.client, std::move(request), target.host_id,
                                              "run_trace_append_failed", target.run_id);
    if (!sent) {
      std::lock_guard lock(shared->mutex);
      shared->pending.failed = true;
      co_return;
    }
  }
}

}  // namespace

TraceBuffer::TraceBuffer(const protocol::ClaimedRun& run, asio::any_io_executor executor,
                         TraceLimits limits)
    : shared_(std::make_shared<Shared>(run, std::move(executor), limits)) {}

// Does not wait for the task: that holds its own reference to the state and ends by itself after
// the abort.
TraceBuffer::~TraceBuffer() { shared_->abort_task(shared_); }

// An event that breaks a rule ends the whole trace instead of being left out, so what was sent is
// an unbroken beginning of the Run's events. Must be called from the Run's task, since the totals
// and the task flags are not locked.
void TraceBuffer::push(const protocol::TraceEvent& event,
                       const std::optional<std::filesystem::path>& scratch,
                       const support::http::Client& client, const runs::ServerConfig& config) {
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    if (s.pending.failed) return;
  }
  // A Run without structured coverage ignores events silently; this is not a failure and nothing
  // is logged.
  if (!s.coverage || s.coverage->level != "structured") return;

  const auto invalid = [&] {
    s.fail_trace();
    support::log_event(config.host_id, kDroppedEvent, "error", s.run_id, "invalid_trace_event");
  };
  // Validation comes before redaction, so the limit on detail applies to the text as pushed. The
  // limit on the serialised event is applied afterwards.
  if (!event_valid(event, *s.coverage)) return invalid();
  std::optional<std::string> text;
  if (scratch) {
    auto redacted = event;
    redact_detail(redacted, *scratch);
    text = compact_text(redacted);
  } else {
    text = compact_text(event);
  }
  if (!text || text->size() > s.limits.max_event_bytes) return invalid();
  const std::size_t size = text->size();

  // Reaching a total exactly is allowed: with max_events 2, two events are accepted and the third
  // ends the trace.
  if (s.event_count >= s.limits.max_events || s.byte_count + size > s.limits.max_bytes) {
    s.fail_trace();
    support::log_event(config.host_id, kDroppedEvent, "error", s.run_id, "run_trace_bound");
    return;
  }

  bool accepted = false;
  {
    std::lock_guard lock(s.mutex);
    auto& pending = s.pending;
    // Looked at again because the lock was released in between, and the report task may have
    // failed a request meanwhile.
    if (pending.failed) return;
    // A full queue means that sending has fallen behind; the trace is given up rather than making
    // the Run wait.
    if (pending.flush_requested || pending.events.size() >= s.limits.max_queued) {
      pending.failed = true;
    } else {
      pending.events.push_back({std::move(*text), std::chrono::steady_clock::now()});
      pending.bytes += size;
      accepted = true;
    }
  }
  if (accepted) {
    s.event_count += 1;
    s.byte_count += size;
    // Happens once per buffer, so the client and the server address of the first accepted event
    // serve all later batches. A Run that pushes nothing valid never starts a task.
    if (!s.task_started) {
      s.task_started = true;
      s.strand.emplace(asio::make_strand(s.executor));
      ReportTarget target{
          client,
          runs::server_endpoint(config, "/runtime/v1/runs/" + s.run_id.to_string() + "/trace"),
          config.bearer, config.host_id, s.run_id};
      std::shared_ptr<trace_detail::TraceState> shared = shared_;
      // The completion handler runs however the task ends, whether by return, exception or
      // cancellation, so flush cannot miss the end. The exception itself is discarded.
      asio::co_spawn(
          *s.strand, report_trace(shared, std::move(target)),
          asio::bind_cancellation_slot(s.abort_signal.slot(),
                                       [shared, strand = *s.strand](std::exception_ptr) mutable {
                                         {
                                           std::lock_guard lock(shared->mutex);
                                           shared->task_done = true;
                                         }
                                         shared->done.notify();
                                         // The spawned task's own cancellation state lives in the
                                         // abort signal until the task has fully unwound, after
                                         // this handler: release the state only then.
                                         asio::post(strand, [keep = std::move(shared)] {});
                                       }));
    }
  }
  // Also reached when the queue refused the event: the task must wake to see the failure and stop.
  s.wake.notify();
}

asio::awaitable<void> TraceBuffer::flush() {
  auto& s = *shared_;
  {
    std::lock_guard lock(s.mutex);
    s.pending.flush_requested = true;
  }
  s.wake.notify();
  // Without a task there is nothing to send. The flush request stays set all the same, so a later
  // push fails the trace.
  if (!s.task_started || s.task_released) co_return;

  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Set once, outside the loop, so that repeated waits share a single limit instead of starting it
  // again.
  timer.expires_after(s.limits.flush_limit);
  const auto ended = [&s] {
    std::lock_guard lock(s.mutex);
    return s.task_done;
  };
  // The flag decides, not the signal, so a task that ended before this call causes no wait.
  while (!ended()) {
    auto which = co_await (s.done.wait() || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer: the limit has passed and the abort below cuts off whatever is still
    // being sent.
    if (which.index() == 1) break;
  }
  s.abort_task(shared_);
  s.task_released = true;
}

NativeCliTrace::NativeCliTrace(std::string name, support::Uuid span_id)
    : name_(std::move(name)), span_id_(span_id) {}

protocol::TraceEvent NativeCliTrace::started() const {
  return protocol::trace_event::SpanStarted{
      .event_id = support::Uuid::v4(),
      .span_id = span_id_,
      .parent_span_id = std::nullopt,
      .span_kind = "engine",
      .name = name_,
      .occurred_at = trace_timestamp(),
      .summary = fmt::format("Start {} execution", name_),
      .detail = std::nullopt,
  };
}

// Each outcome other than these two is reported as "error". The span id is the one started() used,
// which pairs the two events, and TraceClosed has to come last because it ends the trace.
std::vector<protocol::TraceEvent> NativeCliTrace::finished(const WorkerOutcome& outcome) const {
  const bool ok = std::holds_alternative<worker_outcome::Completed>(outcome) ||
                  std::holds_alternative<worker_outcome::StructuredResult>(outcome);
  std::vector<protocol::TraceEvent> events;
  events.push_back(protocol::trace_event::SpanFinished{
      .event_id = support::Uuid::v4(),
      .span_id = span_id_,
      .span_kind = "engine",
      .name = name_,
      .occurred_at = trace_timestamp(),
      .status = ok ? "ok" : "error",
      .summary = ok ? fmt::format("{} execution completed", name_)
                    : fmt::format("{} execution did not complete", name_),
      .detail = std::nullopt,
  });
  events.push_back(protocol::trace_event::TraceClosed{
      .event_id = support::Uuid::v4(),
      .occurred_at = trace_timestamp(),
  });
  return events;
}

std::string trace_timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(millis / 1000);
  long fraction = static_cast<long>(millis % 1000);
  if (fraction < 0) {  // before 1970: floor, not truncation
    // For -1 ms the division gives 0 s and -1 ms, which becomes -1 s and 999 ms:
    // 1969-12-31T23:59:59.999Z. For 1500 ms no correction is needed and the time is 00:00:01.500.
    fraction += 1000;
    seconds -= 1;
  }
  std::tm utc{};
  // Writes into the local tm, unlike gmtime with its shared static buffer, so several threads may
  // call this at once.
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

}  // namespace velmor::engines
