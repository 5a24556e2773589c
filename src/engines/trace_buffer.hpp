#pragma once

// A Run's execution trace: events checked against the Run's trace coverage, bounded, and posted
// in batches to the platform server by a background task while the Run goes on. A trace failure
// never affects the Run.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engines/worker_outcome.hpp"
#include "protocol/claim.hpp"
#include "protocol/trace_event.hpp"
#include "runs/server_config.hpp"
#include "support/http.hpp"
#include "support/uuid.hpp"

namespace velmor::engines {

// Bounds of one Run's trace; the defaults are the real ones.
struct TraceLimits {
  std::uint64_t max_events = 2000;
  std::uint64_t max_bytes = 16'777'216;
  std::size_t max_event_bytes = 131'072;
  std::size_t max_queued = 100;
  std::size_t batch_bytes = 1'048'576;
  std::chrono::milliseconds max_wait{1'000};
  std::chrono::milliseconds request_timeout{2'000};
  std::chrono::milliseconds flush_limit{2'000};
};

// One per Run, owned by the code that executes the Run and used from its task.
class TraceBuffer {
 public:
  // An empty buffer for `run` (its trace coverage and id). The report task, started on the first
  // accepted event, runs on `executor`.
  TraceBuffer(const protocol::ClaimedRun& run, boost::asio::any_io_executor executor,
              TraceLimits limits = {});
  TraceBuffer(const TraceBuffer&) = delete;
  TraceBuffer& operator=(const TraceBuffer&) = delete;
  // Aborts the report task if it still runs.
  ~TraceBuffer();

  // Checks, accounts and queues one event; never waits on the network. Without a "structured"
  // coverage the event is dropped silently; a refused event or a breached bound ends the trace
  // (logged as "run_trace_event_dropped"). With `scratch`, detail contents are redacted of it.
  // `client` and `config` are copied into the report task when it starts.
  void push(const protocol::TraceEvent& event, const std::optional<std::filesystem::path>& scratch,
            const support::http::Client& client, const runs::ServerConfig& config);

  // Sends what is queued and ends the report task, waiting at most the flush limit (then the
  // task is aborted). The buffer accepts nothing afterwards. Never fails.
  boost::asio::awaitable<void> flush();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// The engine span of a command-line engine's Run ("Claude Code" or "Codex").
class NativeCliTrace {
 public:
  NativeCliTrace(std::string name, support::Uuid span_id);
  // The "span.started" event of the engine span.
  protocol::TraceEvent started() const;
  // The "span.finished" event (status "ok" for a completed or structured outcome, else "error"),
  // then a "trace.closed" event.
  std::vector<protocol::TraceEvent> finished(const WorkerOutcome& outcome) const;

 private:
  std::string name_;
  support::Uuid span_id_;
};

// The current UTC time as "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string trace_timestamp();

}  // namespace velmor::engines
