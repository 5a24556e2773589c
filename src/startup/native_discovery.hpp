#pragma once

// The start-up's one-shot discovery of the command-line engines: each engine is looked for once,
// the engine registry takes what was found, and the catalogue is reported again.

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

// Claude Code, when a usable `claude` is found.
boost::asio::awaitable<std::optional<engines::NativeEngine<engines::ClaudeCliAdapter>>>
discover_claude();

// Codex, when a usable `codex` is found.
boost::asio::awaitable<std::optional<engines::NativeEngine<engines::CodexCliAdapter>>>
discover_codex();

// Runs both discoveries concurrently, stores the results in `registry`, logs each engine as
// available or unavailable and re-reports the catalogue (a failed report is logged). Never
// fails; spawned once after the ready marker.
boost::asio::awaitable<void> discover_native_engines(
    Args args, std::shared_ptr<capabilities::HostCapabilities> store,
    engines::EngineRegistry registry, std::optional<management::CatalogReporter> reporter,
    ReportLock lock, support::http::Client client);

// The model discovery of the engines the registry holds at the time of each request.
runs::NativeEngineLookup native_engine_lookup(engines::EngineRegistry registry);

}  // namespace velmor::startup
