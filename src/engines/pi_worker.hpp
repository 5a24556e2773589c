#pragma once

// The Pi worker: a long-lived child (a JavaScript runtime running the worker script) that speaks
// line-delimited JSON on its standard input and output and serves one Run per start.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engines/worker_outcome.hpp"
#include "protocol/claim.hpp"
#include "protocol/worker_message.hpp"
#include "runs/artifact_store.hpp"
#include "runs/capability_projection.hpp"
#include "runs/heartbeat.hpp"
#include "runs/live_presentation.hpp"
#include "runs/run_scratch.hpp"
#include "runs/server_config.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/uuid.hpp"

namespace velmor::engines {

// The longest worker line accepted, newline excluded; longer lines are refused unparsed.
inline constexpr std::size_t WORKER_LINE_LIMIT = 1'048'576;
// How long a started worker has to print its ready line, counted from the spawn.
inline constexpr std::chrono::milliseconds WORKER_READY_TIMEOUT{60'000};
// How long a write to the worker may go without the worker taking a byte before it fails.
inline constexpr std::chrono::milliseconds WORKER_WRITE_STALL_LIMIT{30'000};

// What starting a worker needs of the daemon's options.
struct PiWorkerOptions {
  std::string worker_command = "bun";                        // program, looked up on PATH
  std::string worker_script = "pi-sdk-worker/src/index.ts";  // its only argument
  support::Uuid host_id;
  std::chrono::milliseconds ready_timeout = WORKER_READY_TIMEOUT;
  std::chrono::milliseconds write_stall_limit = WORKER_WRITE_STALL_LIMIT;
};

// What `next_message` read: a message, the end of the worker's output, a line that is not a
// valid message (too long, not UTF-8, or refused by the record reader), or a read error.
struct WorkerEndOfOutput {};
struct WorkerInvalidLine {};
using WorkerLine = std::variant<protocol::WorkerToHostMessage, WorkerEndOfOutput, WorkerInvalidLine,
                                support::Error>;

// Waits and bounds of one Pi Run; the defaults are the real ones, tests shrink them.
struct PiRunTiming {
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
  // Between cancellation checks; missed ticks are skipped.
  std::chrono::milliseconds tick{250};
  // From writing `cancel_run` to giving up on the worker ("Run cancelled"), and the pause before
  // the worker is stopped after a lost heartbeat.
  std::chrono::milliseconds cancel_grace{3'000};
  // Bound on one cancellation check.
  std::chrono::milliseconds cancellation_bound{5'000};
};

// Everything one Pi Run needs besides the worker. The caller keeps `run`, `client`, `artifacts`
// and `projection` alive until `PiWorker::run` returns.
struct PiRun {
  // Owned by the Run: removed before `PiWorker::run` returns, on every path.
  runs::RunScratchDirectory scratch;
  const protocol::ClaimedRun* run = nullptr;
  nlohmann::json input;  // the engine input for `start_run`
  std::filesystem::path working_directory;
  runs::CapabilityProjection* projection = nullptr;  // none: the Run has no projection
  const support::http::Client* client = nullptr;
  runs::ServerConfig config;
  std::shared_ptr<runs::ArtifactStore> artifacts;
  runs::LivePresentationSink live;
  // A clone of the slot's receiver, and the generation read when it was taken.
  runs::HeartbeatReceiver heartbeat;
  std::uint64_t heartbeat_generation = 0;
  std::optional<std::filesystem::path> session_directory;
  // Whether the Pi engine offers artifact outputs (from the engine catalogue).
  bool artifact_outputs = false;
  PiRunTiming timing;
};

// One running worker process, owned by one run slot and used from its task only. Dropping it
// kills the worker and its process group (SIGKILL) and reaps it.
class PiWorker {
 public:
  struct Started;

  // Creates the worker's private agent directory (<temp>/velmor-pi/<host id>, mode 0700,
  // checked), starts `worker_command worker_script` in a process group of its own with the
  // Worker environment, and waits for its ready line. Returns the worker and the engine
  // catalogue (the ready line's entries written back, in order), or an error: "start Pi worker"
  // (spawn), the ready time-out text, "Pi worker exited before ready" (also logged as
  // "worker_exited"), "Pi worker sent an invalid ready message". A failed start leaves no process.
  static boost::asio::awaitable<support::Result<Started>> start(PiWorkerOptions options);

  PiWorker(PiWorker&&) noexcept;
  PiWorker& operator=(PiWorker&&) noexcept;
  ~PiWorker();

  // Writes `message` as compact JSON and one "\n" to the worker. Fails with the write error, when
  // the worker takes no byte of it for the write stall limit, or when the value cannot be
  // encoded. Not to be called concurrently with itself; must run on a strand (it races a timer).
  boost::asio::awaitable<support::Status> send(const nlohmann::json& message);
  boost::asio::awaitable<support::Status> send(const nlohmann::ordered_json& message);

  // Writes the `cancel_run` line for `run_id`.
  boost::asio::awaitable<support::Status> cancel_run(std::string_view run_id);

  // Reads the next line: surrounding Unicode white space is trimmed before it is read as a
  // WorkerToHostMessage. Safe to cancel (nothing read is lost); one reader at a time.
  boost::asio::awaitable<WorkerLine> next_message();

  // Executes one claimed "pi" Run on this worker: writes `start_run`, acts on the worker's lines
  // (live frames, trace, artifacts, the terminal message) and supervises the Run (cancellation,
  // heartbeat loss, loss of required platform tools). Has no failure of its own: every ending is
  // an outcome. The scratch directory is gone when it returns.
  boost::asio::awaitable<WorkerOutcome> run(PiRun request);

  // After a lost heartbeat: shuts the Run's platform MCP server down, writes `cancel_run`
  // (errors ignored), waits the grace without reading the worker, then stops the worker.
  boost::asio::awaitable<void> stop_for_heartbeat_loss(std::string_view run_id,
                                                       runs::CapabilityProjection* projection,
                                                       const PiRunTiming& timing);

  // SIGTERM to the worker's group, up to 3 s for it to exit, SIGKILL to the group, reaped.
  // Reports nothing.
  boost::asio::awaitable<void> stop();

  // Whether the worker process has ended, without waiting.
  bool has_exited() const;
  // The worker's pid until it is reaped.
  std::optional<pid_t> pid() const;

 private:
  struct Impl;
  explicit PiWorker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct PiWorker::Started {
  PiWorker worker;
  nlohmann::json catalog;  // a JSON array
};

// The ready time-out error: "Pi worker did not report ready within 60s; ..." for the default.
std::string worker_ready_timeout_text(std::chrono::milliseconds limit);

// {"message_type":"cancel_run","protocol_version":1,"request_id":<run id>,"run_id":<run id>}
nlohmann::json cancel_run_message(std::string_view run_id);

}  // namespace velmor::engines
