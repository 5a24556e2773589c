/*
 * Delivers stored terminal records to the server, at most one per pass, and removes a record only
 * after acting on the server's answer. open learns the server's id and enqueue saves records under
 * it; a pass then picks the longest-due record and gives it to deliver_until, which posts it and
 * registers or discards the Run's artifacts. The worker loop and before_claim both go through
 * pass, where an atomic flag admits one at a time. Failed deliveries wait out a back-off held in
 * memory under backoff_mutex_, while the records stay in the store.
 */
#include "runs/terminal_delivery.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <variant>

#include "runs/artifact_delivery.hpp"
#include "runs/record_json.hpp"
#include "support/log.hpp"
#include "support/random.hpp"
#include "support/runtime.hpp"

namespace velmor::runs {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::json;
using support::Error;
using support::fail;
using support::Result;
using support::Status;
using support::Uuid;
using support::http::Method;
using support::http::Request;

namespace {

// Limits the identity response as well as the receipts.
constexpr std::size_t kReceiptBound = 1024 * 1024;

std::uint8_t os_random_byte() {
  std::uint8_t byte = 0;
  support::random_bytes(std::span<std::uint8_t>(&byte, 1));
  return byte;
}

// Clears the pass flag when the pass ends, also when the pass is dropped at a waiting point.
class PassGuard {
 public:
  explicit PassGuard(std::atomic<bool>& running) : running_(running) {}
  ~PassGuard() { running_.store(false, std::memory_order_release); }
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;

 private:
  std::atomic<bool>& running_;
};

// A candidate without a readable "kind" counts as not failed, so on acceptance its artifacts are
// registered rather than discarded.
bool candidate_failed(const json& candidate) {
  if (!candidate.is_object()) return false;
  auto kind = candidate.find("kind");
  return kind != candidate.end() && kind->is_string() &&
         kind->get_ref<const std::string&>() == "failed";
}

}  // namespace

// Returns a reason when a failed save may be retried, and nullopt when it is not a passing
// condition. EFBIG counts only with `smallest` set; without it the same error gives nullopt.
std::optional<std::string_view> passing_save_failure(const Error& error, bool smallest) {
  if (auto reason = support::resources_exhausted(error)) return reason;
  if (auto reason = support::storage_full_reason(error.system_code())) return reason;
  if (smallest && error.system_code() == EFBIG) return "file_too_large";
  return std::nullopt;
}

// Doubles the delay with each attempt up to 60 s and adds up to 1.02 s of jitter. Attempt 3 with
// byte 100 gives 8 s + 400 ms = 8.4 s; attempt 6 would give 64 s and is cut to 60 s. Attempt 0 is
// treated as 1, and the clamp also keeps the shift small.
std::chrono::milliseconds delivery_backoff(std::uint32_t attempt, std::uint8_t random_byte) {
  const std::uint32_t a = std::clamp<std::uint32_t>(attempt, 1, 6);
  const auto seconds = std::min<std::int64_t>(std::int64_t{1} << a, 60);
  return std::chrono::seconds(seconds) + std::chrono::milliseconds(4 * random_byte);
}

TerminalDelivery::TerminalDelivery(TerminalStore store, std::shared_ptr<ArtifactStore> artifacts,
                                   Uuid host_id, Uuid server_id, TerminalDeliveryOptions options)
    : store_(std::move(store)),
      artifacts_(std::move(artifacts)),
      host_id_(host_id),
      server_id_(server_id),
      options_(std::move(options)) {
  // Both are called later without a check, so empty ones are filled in here.
  if (!options_.random_byte) options_.random_byte = os_random_byte;
  if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
}

asio::awaitable<Result<std::shared_ptr<TerminalDelivery>>> TerminalDelivery::open(
    const support::http::Client& client, const ServerConfig& config,
    std::shared_ptr<ArtifactStore> artifacts, std::filesystem::path record_dir,
    TerminalDeliveryOptions options) {
  Request request;
  request.method = Method::get;
  request.url =
      server_endpoint(config, "/runtime/v1/identity") + "?host_id=" + config.host_id.to_string();
  request.bearer(config.bearer);
  request.timeout = options.identity_timeout;
  request.max_response_bytes = kReceiptBound;
  // The server is asked before the store is opened, so a failed request leaves the record
  // directory untouched.
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (!response->success()) co_return fail(support::http::status_error(response->status));
  auto identity = record_json::parse(response->body);
  if (!identity) co_return fail(std::move(identity.error()));
  auto store = TerminalStore::open(std::move(record_dir));
  if (!store) co_return fail(std::move(store.error()));
  // A response that is no object or has no "id" leaves `id_value` on this null, so read_uuid
  // judges a missing id just as it does a malformed one. It is a named local because `id_value`
  // points at it.
  const json missing;
  const json* id_value = &missing;
  if (identity->is_object()) {
    if (auto it = identity->find("id"); it != identity->end()) id_value = &*it;
  }
  auto server_id = record_json::read_uuid(*id_value);
  if (!server_id) co_return fail(std::move(server_id.error()));
  co_return std::make_shared<TerminalDelivery>(std::move(*store), std::move(artifacts),
                                               config.host_id, *server_id, std::move(options));
}

Status TerminalDelivery::enqueue(const Uuid& run_id, const protocol::TerminalCandidate& candidate) {
  auto pending = artifacts_->pending();
  if (!pending) return fail(std::move(pending.error()));
  return enqueue(run_id, candidate, *pending);
}

Status TerminalDelivery::enqueue(const Uuid& run_id, const protocol::TerminalCandidate& candidate,
                                 const std::map<Uuid, PendingRunArtifacts>& pending) {
  // The record lists the artifacts pending at this moment, so they must be in the store before the
  // Run is enqueued. A Run with none is saved with an empty list.
  TerminalRecord record{
      server_id_, host_id_, run_id, protocol::write_terminal_candidate(candidate), {}};
  if (auto it = pending.find(run_id); it != pending.end()) {
    for (const auto& artifact : it->second.artifacts) record.artifact_ids.push_back(artifact.id);
    // Sorting makes the saved list independent of the order in which the store returned the
    // artifacts.
    std::sort(record.artifact_ids.begin(), record.artifact_ids.end());
  }
  return store_.save(record);
}

Result<std::set<Uuid>> TerminalDelivery::pending_ids() const {
  auto records = store_.read_records();
  if (!records) return fail(std::move(records.error()));
  std::set<Uuid> out;
  for (const auto& [path, record] : *records) {
    if (belongs(record)) out.insert(record.run_id);
  }
  return out;
}

std::optional<DeliveryBackoff> TerminalDelivery::backoff(const Uuid& run_id) const {
  std::lock_guard lock(backoff_mutex_);
  if (auto it = backoff_.find(run_id); it != backoff_.end()) return it->second;
  return std::nullopt;
}

void TerminalDelivery::record_failure(const Uuid& run_id) {
  {
    std::lock_guard lock(backoff_mutex_);
    auto& entry = backoff_[run_id];
    // The count stops at 6, where the delay has reached its ceiling. It is not saved, so after a
    // restart the records count as never attempted and are due at once.
    entry.attempts = std::min<std::uint32_t>(entry.attempts + 1, 6);
    entry.next_attempt = options_.now() + delivery_backoff(entry.attempts, options_.random_byte());
  }
  support::log_event(host_id_, "terminal_delivery_pending", "warn", run_id,
                     "delivery_unacknowledged");
}

// Turns a passing shortage into success, so the worker does not raise the stop flag for it; any
// other error goes back to the caller.
Status TerminalDelivery::passing_condition(Error error) {
  const auto reason = support::resources_exhausted(error);
  if (!reason) return fail(std::move(error));
  // Out of descriptors or memory for the moment (a flood of connections, a busy host): the store
  // is fine and the next pass tries again. Said once until a pass gets through.
  if (!exhausted_warned_.exchange(true, std::memory_order_relaxed)) {
    support::log_event(host_id_, "terminal_store_unavailable", "warn", std::nullopt, *reason);
  }
  return Status{};
}

asio::awaitable<Status> TerminalDelivery::attempt_due(const support::http::Client& client,
                                                      const ServerConfig& config) {
  co_return co_await pass(client, config, std::nullopt);
}

asio::awaitable<Status> TerminalDelivery::before_claim(const support::http::Client& client,
                                                       const ServerConfig& config) {
  // Taken before the pass starts, so the time spent listing and reading the store counts against
  // the limit too.
  const auto cut_off = std::chrono::steady_clock::now() + options_.before_claim_limit;
  // On a strand of its own: the cut-off cancels the delivery from its timer's completion, which
  // must never run at once with the delivery on another io thread.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto bounded_pass = pass(client, config, cut_off);
  auto passing = support::await_on_strand(strand, std::move(bounded_pass));
  co_return co_await std::move(passing);
}

// The deliver limit is carried down as a deadline on every request: a request that runs into it
// has failed like any other. The cut-off is a cancellation instead: the delivery is dropped
// where it stands, and nothing of it counts as a failure or is logged.
asio::awaitable<Status> TerminalDelivery::pass(
    const support::http::Client& client, const ServerConfig& config,
    std::optional<std::chrono::steady_clock::time_point> cut_off) {
  // A caller that finds a pass running returns success at once without waiting for it. The guard
  // is made only after this test; made earlier, the losing caller would clear the flag of the
  // running pass.
  if (pass_running_.exchange(true, std::memory_order_acq_rel)) co_return Status{};
  PassGuard guard(pass_running_);

  // Every pass lists the store (a store that has gone is noticed here) from the names and the
  // times the records were saved: a record file is read only when it is the one to deliver now.
  auto entries = store_.list();
  if (!entries) co_return passing_condition(std::move(entries.error()));
  // These pointers reach into `entries`, which must stay alive and unchanged until a record is
  // chosen.
  std::vector<std::pair<SteadyTime, const TerminalStore::Entry*>> due;
  {
    std::lock_guard lock(backoff_mutex_);
    const auto now = options_.now();
    for (const auto& entry : *entries) {
      // An entry with no server id is kept: the checks after the read decide. One with no run id
      // or no back-off keeps the smallest key, so it is due now and sorts ahead of those that have
      // failed.
      if (entry.halted || (entry.server_id && *entry.server_id != server_id_)) continue;
      auto key = SteadyTime::min();
      if (entry.run_id) {
        if (auto it = backoff_.find(*entry.run_id); it != backoff_.end()) {
          key = it->second.next_attempt;
        }
      }
      if (key <= now) due.emplace_back(key, &entry);
    }
  }
  // The longest due first; records never attempted in the order they were saved (the store
  // lists oldest first).
  std::stable_sort(due.begin(), due.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::optional<TerminalRecord> chosen;
  for (const auto& [key, entry] : due) {
    // An empty result, a foreign record or a halted one moves on to the next entry, while a read
    // error ends the pass.
    auto read = store_.read_record(*entry);
    if (!read) co_return passing_condition(std::move(read.error()));
    if (*read && belongs(**read) && !store_.halted(**read)) {
      chosen = std::move(*read);
      break;
    }
  }
  exhausted_warned_.store(false, std::memory_order_relaxed);
  if (!chosen) co_return Status{};

  const TerminalRecord record = std::move(*chosen);
  // Deadlines and the cut-off use the real steady clock; options_.now drives only the back-off.
  const auto deadline = std::chrono::steady_clock::now() + options_.deliver_limit;
  auto delivering = deliver_until(client, config, record, deadline);
  Status delivered;
  if (cut_off) {
    asio::steady_timer limit(co_await asio::this_coro::executor, *cut_off);
    auto waiting = limit.async_wait(asio::use_awaitable);
    // The first to finish cancels the other. A delivery that returns an error status has still
    // finished, so it arrives as index 0 and is counted as a failure below.
    auto race = std::move(delivering) || std::move(waiting);
    auto first = co_await std::move(race);
    // Cut off: the record and its back-off stay as they were.
    if (first.index() == 1) co_return Status{};
    delivered = std::move(std::get<0>(first));
  } else {
    delivered = co_await std::move(delivering);
  }
  // Dropped by the caller: the same.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return Status{};
  // A failed delivery only sets the back-off and the pass still succeeds, so the caller sees
  // errors from listing and reading the store but not from the network. A halted record counts as
  // delivered here.
  if (delivered) {
    std::lock_guard lock(backoff_mutex_);
    backoff_.erase(record.run_id);
  } else {
    record_failure(record.run_id);
  }
  co_return Status{};
}

// Goes straight to the delivery: it neither takes the pass flag nor touches the back-off, and the
// caller gets the delivery's own status.
asio::awaitable<Status> TerminalDelivery::deliver(const support::http::Client& client,
                                                  const ServerConfig& config,
                                                  const TerminalRecord& record) {
  co_return co_await deliver_until(client, config, record,
                                   std::chrono::steady_clock::now() + options_.deliver_limit);
}

// One deadline covers the post and the artifact registration after it. The record is removed last,
// so a failure at any earlier step leaves it in the store and the next attempt posts the same
// candidate again.
asio::awaitable<Status> TerminalDelivery::deliver_until(
    const support::http::Client& client, const ServerConfig& config, const TerminalRecord& record,
    std::chrono::steady_clock::time_point deadline) {
  json body = json::object();
  body["candidate"] = record.candidate;
  body["host_id"] = host_id_.to_string();
  body["server_id"] = server_id_.to_string();
  Request request;
  request.method = Method::post;
  request.url =
      server_endpoint(config, "/runtime/v1/runs/" + record.run_id.to_string() + "/terminal");
  request.bearer(config.bearer);
  request.json(body.dump());
  auto timeout = bounded_timeout(options_.terminal_timeout, deadline);
  if (!timeout) co_return fail(std::move(timeout.error()));
  request.timeout = *timeout;
  request.max_response_bytes = kReceiptBound;
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(std::move(response.error()));
  if (!response->success()) co_return fail(support::http::status_error(response->status));
  auto receipt = protocol::read_terminal_receipt(response->body);
  if (!receipt) co_return fail(std::move(receipt.error()).context("decode terminal receipt"));

  namespace receipt_kind = protocol::terminal_receipt;
  if (std::holds_alternative<receipt_kind::Conflict>(*receipt) ||
      std::holds_alternative<receipt_kind::UnknownRun>(*receipt)) {
    // The record is halted rather than removed and its artifacts are left alone. Later passes skip
    // it, and the success returned here clears its back-off.
    if (auto status = store_.halt(record); !status) co_return status;
    support::log_event(host_id_, "terminal_delivery_requires_reconciliation", "error",
                       record.run_id, "unknown_or_conflicting_result");
    co_return Status{};
  }
  if (std::holds_alternative<receipt_kind::Accepted>(*receipt) &&
      !candidate_failed(record.candidate)) {
    auto pending = artifacts_->pending();
    if (!pending) co_return fail(std::move(pending.error()));
    // A Run with nothing pending goes straight to the removal of its record.
    if (auto it = pending->find(record.run_id); it != pending->end()) {
      auto delivered = co_await register_run_artifacts(client, config, *artifacts_, record.run_id,
                                                       std::move(it->second), deadline);
      if (!delivered) co_return delivered;
    }
  } else {
    // Accepted as failed, rejected or superseded: the Run's artifacts will never be wanted.
    if (auto status = artifacts_->discard_pending_run(record.run_id); !status) co_return status;
  }
  co_return store_.remove(record);
}

asio::awaitable<void> run_delivery_worker(support::http::Client client, ServerConfig config,
                                          std::shared_ptr<TerminalDelivery> delivery,
                                          std::shared_ptr<support::StopFlag> stop) {
  // The loop has no exit of its own: cancelling the wait makes it throw, which ends the coroutine.
  // The client and configuration are taken by value so that the references given to attempt_due
  // stay valid throughout.
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto status = co_await delivery->attempt_due(client, config);
    if (!status) {
      stop->set_with_error(std::move(status.error()).context("terminal store unavailable"));
      support::log_event(delivery->host_id(), "terminal_store_unavailable", "error", std::nullopt,
                         "local_storage_failed");
    }
    // The pause follows every pass, even a successful one, so five waiting records need at least
    // five rounds of this loop.
    pause.expires_after(delivery->options().worker_interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace velmor::runs
