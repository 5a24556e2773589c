/*
 * Looks for the Codex adapter once, puts the outcome in the engine registry and then has the
 * catalogue reported again. Separately, it builds a lookup that reads the registry on each call,
 * so an engine stored later is found without making a new lookup.
 */
#include "startup/codex_discovery.hpp"

#include "engines/codex_cli.hpp"
#include "support/log.hpp"

namespace velmor::startup {

namespace asio = boost::asio;

// The parameters are taken by value and so live in the coroutine's frame, which keeps them valid
// for the references passed to `report_current_catalog` below.
asio::awaitable<void> discover_codex_engine(Args args, engines::EngineRegistry registry,
                                            std::shared_ptr<capabilities::HostCapabilities> store,
                                            std::optional<management::CatalogReporter> reporter,
                                            ReportLock lock, support::http::Client client) {
  auto discovering = engines::CodexCliAdapter::discover();
  auto codex = co_await std::move(discovering);
  std::optional<engines::NativeEngine<engines::CodexCliAdapter>> engine;
  if (codex) {
    engine.emplace(std::make_shared<const engines::CodexCliAdapter>(std::move(*codex)),
                   engines::CodexCliAdapter::catalog_entry());
  }
  const bool found = engine.has_value();
  // Runs also when nothing was found, then passing an empty engine. It is awaited before the
  // re-report, so a catalogue read there comes after the store.
  auto storing = registry.set_native(std::nullopt, std::move(engine));
  co_await std::move(storing);
  support::log_event(args.host_id,
                     found ? "codex_cli_adapter_available" : "codex_cli_adapter_unavailable",
                     "info");
  auto reporting = report_current_catalog(reporter, lock, client, args, registry, store);
  if (auto reported = co_await std::move(reporting); !reported) {
    support::log_event(args.host_id, "catalog_report_failed", "warn");
  }
}

runs::NativeEngineLookup registry_engine_lookup(engines::EngineRegistry registry) {
  return [registry]() -> asio::awaitable<runs::NativeModelDiscovery> {
    auto reading = registry.snapshot();
    const auto snapshot = co_await std::move(reading);
    runs::NativeModelDiscovery discovery;
    if (snapshot.codex) {
      // The adapter is copied out of the snapshot, which is gone by the time this runs. The
      // captures live in the callable and not in the coroutine's frame, so the callable must stay
      // alive until its awaitable completes.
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
