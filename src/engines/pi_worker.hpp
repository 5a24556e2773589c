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

#include "protocol/worker_message.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::engines {

// The longest worker line accepted, newline excluded; longer lines are refused unparsed.
inline constexpr std::size_t WORKER_LINE_LIMIT = 1'048'576;
// How long a started worker has to print its ready line, counted from the spawn.
inline constexpr std::chrono::milliseconds WORKER_READY_TIMEOUT{60'000};

// What starting a worker needs of the daemon's options.
struct PiWorkerOptions {
  std::string worker_command = "bun";                        // program, looked up on PATH
  std::string worker_script = "pi-sdk-worker/src/index.ts";  // its only argument
  support::Uuid host_id;
  std::chrono::milliseconds ready_timeout = WORKER_READY_TIMEOUT;
};

// What `next_message` read: a message, the end of the worker's output, a line that is not a
// valid message (too long, not UTF-8, or refused by the record reader), or a read error.
struct WorkerEndOfOutput {};
struct WorkerInvalidLine {};
using WorkerLine = std::variant<protocol::WorkerToHostMessage, WorkerEndOfOutput, WorkerInvalidLine,
                                support::Error>;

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

  // Writes `message` as compact JSON and one "\n" to the worker. Fails with the write error (or
  // when the value cannot be encoded). Not to be called concurrently with itself.
  boost::asio::awaitable<support::Status> send(const nlohmann::json& message);
  boost::asio::awaitable<support::Status> send(const nlohmann::ordered_json& message);

  // Writes the `cancel_run` line for `run_id`.
  boost::asio::awaitable<support::Status> cancel_run(std::string_view run_id);

  // Reads the next line: surrounding Unicode white space is trimmed before it is read as a
  // WorkerToHostMessage. Safe to cancel (nothing read is lost); one reader at a time.
  boost::asio::awaitable<WorkerLine> next_message();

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
