#pragma once

// At-least-once delivery of every Run's terminal result, across restarts: `enqueue` saves a
// durable record; delivery passes post it, act on the server's receipt (artifacts, removal, or a
// halt that needs reconciliation) and retry failures with growing delays.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "protocol/terminal_records.hpp"
#include "runs/artifact_store.hpp"
#include "runs/server_config.hpp"
#include "runs/terminal_store.hpp"
#include "runs/unsaved_results.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/stop_flag.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

using SteadyTime = std::chrono::steady_clock::time_point;

// Clock, randomness and bounds of the delivery; the defaults are the real ones, tests shrink them.
struct TerminalDeliveryOptions {
  std::function<SteadyTime()> now = [] { return std::chrono::steady_clock::now(); };
  // One uniformly random byte, for the retry jitter.
  std::function<std::uint8_t()> random_byte;
  std::chrono::milliseconds identity_timeout{5'000};
  std::chrono::milliseconds terminal_timeout{5'000};
  std::chrono::milliseconds deliver_limit{240'000};
  std::chrono::milliseconds before_claim_limit{5'000};
  std::chrono::milliseconds worker_interval{1'000};
  // The start-up's active-Runs request is bounded too: a silent server must not hold the start.
  std::chrono::milliseconds active_runs_timeout{30'000};
};

// The wait after the `attempt`-th failed attempt in a row (1-based; counts above 6 count as 6):
// 2, 4, 8, 16, 32, then 60 s, plus 4 ms times `random_byte`.
std::chrono::milliseconds delivery_backoff(std::uint32_t attempt, std::uint8_t random_byte);

// The reason word of a failed terminal save that may succeed later, so that the result waits for
// it: out of descriptors or memory ("resources_exhausted"), a file system that takes no more
// writes for the moment (as support::storage_full_reason words it) or, for a record that is
// already the smallest a Run can leave (`smallest`), a file-size limit ("file_too_large"). None
// for any other failure.
std::optional<std::string_view> passing_save_failure(const support::Error& error, bool smallest);

// Retry state of a record whose last attempt in this process failed.
struct DeliveryBackoff {
  SteadyTime next_attempt;
  std::uint32_t attempts = 0;  // 1..6
};

// One per process, shared by the start-up, every run slot and the delivery worker.
// Thread-safe; records on disk outlive it.
class TerminalDelivery {
 public:
  // Reads the server's identity (GET /runtime/v1/identity, bounded), opens the terminal store at
  // `record_dir` and binds the delivery to that server. Every failure is returned (fatal at
  // start-up); nothing is logged.
  static boost::asio::awaitable<support::Result<std::shared_ptr<TerminalDelivery>>> open(
      const support::http::Client& client, const ServerConfig& config,
      std::shared_ptr<ArtifactStore> artifacts, std::filesystem::path record_dir,
      TerminalDeliveryOptions options = {});

  // Saves the Run's candidate durably with the ids of its pending artifacts (sorted). Saving an
  // equal record again succeeds; a different record for the Run is refused. Synchronous.
  support::Status enqueue(const support::Uuid& run_id,
                          const protocol::TerminalCandidate& candidate);
  // The same with the artifact store's pending artifacts (`ArtifactStore::pending`) just read by
  // a caller that needed them itself: the store is not listed again.
  support::Status enqueue(const support::Uuid& run_id,
                          const protocol::TerminalCandidate& candidate,
                          const std::map<support::Uuid, PendingRunArtifacts>& pending);

  // Run ids of every stored record of this server and host, halted ones included.
  support::Result<std::set<support::Uuid>> pending_ids() const;

  // One delivery pass: at most one due record (the one that has waited longest) is delivered
  // under the deliver limit. Ends at once with success when another pass runs. Fails only when
  // the store cannot be listed or a record read; delivery failures go into the back-off table.
  // A process or system out of descriptors or memory is no failure of the store: the pass logs
  // a warning (once until a pass gets through) and succeeds, and the next one tries again.
  boost::asio::awaitable<support::Status> attempt_due(const support::http::Client& client,
                                                      const ServerConfig& config);

  // A pass bounded by the before-claim limit: a delivery still running then is cancelled where
  // it stands. A pass cut off leaves its record and back-off entry as they were, logs nothing
  // and counts as success.
  boost::asio::awaitable<support::Status> before_claim(const support::http::Client& client,
                                                       const ServerConfig& config);

  // One attempt for one record, bounded by the deliver limit; success means the record was
  // removed or halted.
  boost::asio::awaitable<support::Status> deliver(const support::http::Client& client,
                                                  const ServerConfig& config,
                                                  const TerminalRecord& record);

  const support::Uuid& server_id() const { return server_id_; }
  const support::Uuid& host_id() const { return host_id_; }
  const TerminalStore& store() const { return store_; }
  const TerminalDeliveryOptions& options() const { return options_; }
  std::optional<DeliveryBackoff> backoff(const support::Uuid& run_id) const;
  // The finished results held in memory until their records are saved: whoever waits out a
  // failed save holds its result here, so that a stop can tell what it drops.
  UnsavedResults& unsaved() { return unsaved_; }

  TerminalDelivery(TerminalStore store, std::shared_ptr<ArtifactStore> artifacts,
                   support::Uuid host_id, support::Uuid server_id, TerminalDeliveryOptions options);

 private:
  bool belongs(const TerminalRecord& record) const {
    return record.server_id == server_id_ && record.host_id == host_id_;
  }
  void record_failure(const support::Uuid& run_id);
  // The pass's answer to a failure of the store: success with a warning when the failure is of
  // the moment (`exhausted`), the failure itself otherwise.
  support::Status passing_condition(support::Error error);
  // A pass; with `cut_off`, a delivery still running then is cancelled and abandoned as if it
  // never started.
  boost::asio::awaitable<support::Status> pass(
      const support::http::Client& client, const ServerConfig& config,
      std::optional<std::chrono::steady_clock::time_point> cut_off);
  boost::asio::awaitable<support::Status> deliver_until(
      const support::http::Client& client, const ServerConfig& config, const TerminalRecord& record,
      std::chrono::steady_clock::time_point deadline);

  TerminalStore store_;
  std::shared_ptr<ArtifactStore> artifacts_;
  support::Uuid host_id_;
  support::Uuid server_id_;
  TerminalDeliveryOptions options_;
  mutable std::mutex backoff_mutex_;
  std::map<support::Uuid, DeliveryBackoff> backoff_;
  std::atomic<bool> pass_running_{false};
  std::atomic<bool> exhausted_warned_{false};
  UnsavedResults unsaved_;
};

// The delivery worker: a pass, a pause of the worker interval, forever. When a pass cannot read
// the store it sets `stop` with that error (the daemon must end with a failure status), logs
// "terminal_store_unavailable" and goes on.
boost::asio::awaitable<void> run_delivery_worker(support::http::Client client, ServerConfig config,
                                                 std::shared_ptr<TerminalDelivery> delivery,
                                                 std::shared_ptr<support::StopFlag> stop);

}  // namespace velmor::runs
