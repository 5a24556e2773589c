#pragma once

// Finding Codex once after start-up, so that "codex" Runs and model requests find it.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "capabilities/host_capabilities.hpp"
#include "engines/engine_registry.hpp"
#include "management/management_state.hpp"
#include "runs/model_reports.hpp"
#include "startup/catalog_report.hpp"
#include "startup/options.hpp"
#include "support/http.hpp"

namespace velmor::startup {

// Discovers Codex, stores it in the registry (with its catalogue entry), logs
// "codex_cli_adapter_available" or "codex_cli_adapter_unavailable" and re-reports the catalogue
// (a failed re-report logged as "catalog_report_failed"). Never fails.
boost::asio::awaitable<void> discover_codex_engine(
    Args args, engines::EngineRegistry registry,
    std::shared_ptr<capabilities::HostCapabilities> store,
    std::optional<management::CatalogReporter> reporter, ReportLock lock,
    support::http::Client client);

// The model discovery of the command-line engines the registry holds now.
runs::NativeEngineLookup registry_engine_lookup(engines::EngineRegistry registry);

}  // namespace velmor::startup
