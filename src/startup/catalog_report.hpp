#pragma once

// The catalogue report to the platform server: the first one of the start-up and the re-reports
// of the start-up's one-shot tasks (official-marketplace refresh, engine discovery).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "capabilities/host_capabilities.hpp"
#include "engines/engine_registry.hpp"
#include "management/management_state.hpp"
#include "startup/options.hpp"
#include "support/async_mutex.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace velmor::startup {

// The one-permit lock that serialises the one-shot tasks' re-reports while the management API
// does not run. Copies share it.
using ReportLock = support::AsyncMutex;

// PUT "<server>/runtime/v1/catalog" with {"capabilities","catalog","host_id"} and the host
// bearer, through `send_logged` with the event "catalog_report_failed" (which logs a failed
// request once). A failing capability report fails it without an event and without a request.
// The reply body is not read.
boost::asio::awaitable<support::Status> report_catalog(const support::http::Client& client,
                                                       const Args& args, nlohmann::json catalog,
                                                       const capabilities::HostCapabilities& store);

// The caller keeps every argument alive until the returned operation completes.
// Re-reports the current catalogue: through the management API's re-report when it runs
// (`reporter`), else under `lock` with the registry's catalogue and `report_catalog`. Returns
// the error for the caller to log; never ends the process.
boost::asio::awaitable<support::Status> report_current_catalog(
    const std::optional<management::CatalogReporter>& reporter, const ReportLock& lock,
    const support::http::Client& client, const Args& args, const engines::EngineRegistry& registry,
    const std::shared_ptr<capabilities::HostCapabilities>& store);

}  // namespace velmor::startup
