/*
 * Looks for both command-line engines at the same time, hands what was found to the engine
 * registry and then sends the catalogue again, logging each outcome on the way. An engine that is
 * not found travels through this path as an empty optional, not as an error. The registry is also
 * the source for the model lookup built at the end, which reads a fresh snapshot on each request
 * and so depends on what discovery has stored by then.
 */
#include "startup/native_discovery.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engines/claude_cli.hpp"
#include "engines/codex_cli.hpp"
#include "engines/codex_native_plugins.hpp"
#include "support/log.hpp"

namespace velmor::startup {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::optional<engines::NativeEngine<engines::ClaudeCliAdapter>>> discover_claude() {
  auto discovering = engines::ClaudeCliAdapter::discover();
  auto adapter = co_await std::move(discovering);
  if (!adapter) co_return std::nullopt;
  // Taken while the adapter is still whole: the return below moves it into the shared pointer, and
  // asking it afterwards would read a moved-from object.
  auto entry = adapter->catalog_entry();
  co_return engines::NativeEngine<engines::ClaudeCliAdapter>{
      std::make_shared<const engines::ClaudeCliAdapter>(std::move(*adapter)), std::move(entry)};
}

asio::awaitable<std::optional<engines::NativeEngine<engines::CodexCliAdapter>>> discover_codex() {
  auto discovering = engines::CodexCliAdapter::discover();
  auto adapter = co_await std::move(discovering);
  if (!adapter) co_return std::nullopt;
  // The entry comes from a static function here, so moving the adapter first does no harm.
  co_return engines::NativeEngine<engines::CodexCliAdapter>{
      std::make_shared<const engines::CodexCliAdapter>(std::move(*adapter)),
      engines::CodexCliAdapter::catalog_entry()};
}

asio::awaitable<void> discover_native_engines(Args args,
                                              std::shared_ptr<capabilities::HostCapabilities> store,
                                              engines::EngineRegistry registry,
                                              std::optional<management::CatalogReporter> reporter,
                                              ReportLock lock, support::http::Client client) {
  // The operator runs both coroutines concurrently and resumes when both have finished. A missing
  // engine is an ordinary empty result, so it does not cancel the search for the other one.
  auto both = discover_claude() && discover_codex();
  auto [claude, codex] = co_await std::move(both);
  // Kept as plain flags because both optionals are given away to the registry before the log lines
  // that need the answer.
  const bool claude_found = claude.has_value();
  const bool codex_found = codex.has_value();
  if (codex) {
    // Awaited before the registry is filled, so this Codex adapter is not stored until the plugin
    // refresh has ended. A failure is logged and the engine is registered all the same.
    auto refreshing = engines::refresh_owned_plugins(*codex->adapter, store->root());
    if (auto refreshed = co_await std::move(refreshing); !refreshed) {
      support::log_event(args.host_id, "native_plugin_refresh_failed", "warn", std::nullopt,
                         "runtime_capability_unavailable");
    }
  }
  // Has to come before the report below, which is handed this registry.
  auto storing = registry.set_native(std::move(claude), std::move(codex));
  co_await std::move(storing);
  support::log_event(args.host_id,
                     claude_found ? "claude_cli_adapter_available" : "claude_cli_adapter_unavailable",
                     "info");
  support::log_event(args.host_id,
                     codex_found ? "codex_cli_adapter_available" : "codex_cli_adapter_unavailable",
                     "info");
  auto reporting = report_current_catalog(reporter, lock, client, args, registry, store);
  if (auto reported = co_await std::move(reporting); !reported) {
    support::log_event(args.host_id, "catalog_report_failed", "warn");
  }
}

runs::NativeEngineLookup native_engine_lookup(engines::EngineRegistry registry) {
  // The lambda is itself a coroutine, and its captures live in the closure, not in the coroutine
  // frame: the returned function must stay alive until the awaitable it gave has finished.
  return [registry = std::move(registry)]() -> asio::awaitable<runs::NativeModelDiscovery> {
    auto reading = registry.snapshot();
    const auto snapshot = co_await std::move(reading);
    runs::NativeModelDiscovery discovery;
    // An engine absent from the snapshot leaves its member unset, so a caller has to test it
    // before calling.
    if (snapshot.claude) discovery.claude = [] { return engines::ClaudeCliAdapter::discover_models(); };
    if (snapshot.codex) {
      // Holds its own copy of the adapter pointer, since the snapshot is a local that is gone when
      // this function is called.
      discovery.codex = [adapter = snapshot.codex->adapter]()
          -> asio::awaitable<runs::CodexModelList> {
        auto listing = engines::CodexCliAdapter::discover_models(*adapter);
        auto listed = co_await std::move(listing);
        runs::CodexModelList list;
        for (auto& model : listed.models) list.models.push_back(std::move(model));
        list.fallback = listed.fallback;
        co_return list;
      };
    }
    co_return discovery;
  };
}

}  // namespace velmor::startup
