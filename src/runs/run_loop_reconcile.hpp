#pragma once

// After a restart: Runs the server still lists as active for this host but for which no terminal
// record is stored were lost with the previous process; each is failed with `runtime_lost`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "runs/server_config.hpp"
#include "runs/terminal_delivery.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace velmor::runs {

// GET /runtime/v1/runs/active for this host, through send_logged ("claim_recovery_failed"),
// bounded by `timeout`; the listed run ids in the server's order.
boost::asio::awaitable<support::Result<std::vector<support::Uuid>>> active_run_ids(
    const support::http::Client& client, const ServerConfig& config,
    std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Enqueues a failed `runtime_lost` result (and logs "run_failed") for every active Run without a
// stored record of this server and host, in the server's order. A save that fails with a
// condition of the moment (passing_save_failure) ends the loop without an error: that Run and the
// ones after it are held in the delivery's unsaved results and returned, for the caller to save
// once the condition has passed. `delivery` may be null (then any such Run fails with "terminal
// delivery is not initialized"). Any other error ends it, and is returned.
boost::asio::awaitable<support::Result<std::vector<support::Uuid>>> reconcile_after_restart(
    const support::http::Client& client, const ServerConfig& config,
    std::shared_ptr<TerminalDelivery> delivery);

}  // namespace velmor::runs
