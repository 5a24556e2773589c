/*
 * Finds the Runs that the server lists as active but the local delivery does not have pending, and
 * enqueues a failure for each. The pending ids are read first, then the server is asked, and the
 * difference is worked through one Run at a time. The result lists the Runs whose failure is still
 * unsaved, so an empty list means nothing is left to wait for.
 */
#include "runs/run_loop_reconcile.hpp"

#include "protocol/claim.hpp"
#include "support/log.hpp"
#include "support/send_logged.hpp"

namespace velmor::runs {

using support::fail;
using support::Result;
using support::Status;
using support::Uuid;

boost::asio::awaitable<Result<std::vector<Uuid>>> active_run_ids(
    const support::http::Client& client, const ServerConfig& config,
    std::chrono::milliseconds timeout) {
  support::http::Request request;
  request.method = support::http::Method::get;
  request.url =
      server_endpoint(config, "/runtime/v1/runs/active") + "?host_id=" + config.host_id.to_string();
  request.bearer(config.bearer);
  request.timeout = timeout;
  auto response = co_await support::send_logged(client, std::move(request), config.host_id,
                                                "claim_recovery_failed");
  if (!response) co_return fail(std::move(response.error()));
  auto active = protocol::read_active_runs(response->body);
  if (!active) co_return fail(std::move(active.error()));
  co_return std::move(active->run_ids);
}

boost::asio::awaitable<Result<std::vector<Uuid>>> reconcile_after_restart(
    const support::http::Client& client, const ServerConfig& config,
    std::shared_ptr<TerminalDelivery> delivery) {
  // Without a delivery this set stays empty, so every active Run counts as lost and the first one
  // ends in an error. With no active Runs, a null delivery still succeeds.
  std::set<Uuid> local;
  if (delivery) {
    auto pending = delivery->pending_ids();
    if (!pending) co_return fail(std::move(pending.error()));
    local = std::move(*pending);
  }
  const auto timeout =
      delivery ? delivery->options().active_runs_timeout : std::chrono::milliseconds(30'000);
  auto active = co_await active_run_ids(client, config, timeout);
  if (!active) co_return fail(std::move(active.error()));
  // Active A, B, C with B pending locally leaves A, C, still in the server's order.
  std::vector<Uuid> lost;
  for (const auto& run_id : *active) {
    if (!local.contains(run_id)) lost.push_back(run_id);
  }
  for (auto it = lost.begin(); it != lost.end(); ++it) {
    if (!delivery) co_return fail("terminal delivery is not initialized");
    auto saved = delivery->enqueue(
        *it, protocol::terminal_candidate::Failed{protocol::RunFailureReason::runtime_lost});
    if (!saved) {
      // A full disk must not cost the start: these wait, held, while the daemon serves.
      if (!passing_save_failure(saved.error(), true)) co_return fail(std::move(saved.error()));
      // The failing Run is included, the ones before it are not: if B fails out of A, B, C, then A
      // is already enqueued and B, C are held. C is never tried, and is held with B's error.
      std::vector<Uuid> waiting(it, lost.end());
      for (const auto& held : waiting) delivery->unsaved().failed(held, saved.error());
      co_return waiting;
    }
    support::log_event(config.host_id, "run_failed", "error", *it, "runtime_lost");
  }
  co_return std::vector<Uuid>{};
}

}  // namespace velmor::runs
