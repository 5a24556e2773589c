#pragma once

// The official plugin marketplace at start-up: brought in line with the configuration before
// anything is reported, refreshed once in the background after the daemon is ready.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "capabilities/host_capabilities.hpp"
#include "engines/engine_registry.hpp"
#include "management/management_state.hpp"
#include "marketplaces/marketplace_registry.hpp"
#include "startup/catalog_report.hpp"
#include "startup/options.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/uuid.hpp"

namespace velmor::startup {

inline constexpr std::string_view kOfficialMarketplaceName = "Official Marketplace";

// "remote_manifest" and "git", compared exactly (case and spaces count); none for anything else.
std::optional<marketplaces::MarketplaceSourceKind> official_marketplace_kind(
    std::string_view configured);

// On the blocking pool: opens the registry at `library`; an empty `url` retires every official
// source (the kind is not looked at) and yields none; otherwise ensures the official source of
// the mapped kind and yields its id. Fails with the registry's errors, with
// "VELMOR_OFFICIAL_MARKETPLACE_KIND must be remote_manifest or git", or with
// "official marketplace initialization task failed" when the job itself breaks down.
boost::asio::awaitable<support::Result<std::optional<support::Uuid>>> ensure_official_marketplace(
    std::filesystem::path library, std::string url, std::string kind);

// On the source pool: opens the registry at `library` and refreshes `source_id`; the refreshed
// record is dropped. Fails with the registry's errors, the source pool's error when no turn came,
// or "official marketplace refresh task failed" when the job itself breaks down.
boost::asio::awaitable<support::Status> refresh_official_marketplace(std::filesystem::path library,
                                                                     support::Uuid source_id);

// The one-shot refresh task: refreshes the official source, then re-reports the catalogue.
// A failed refresh logs "official_marketplace_refresh_failed" (warn, reason the failure's own
// message) and ends the task; a failed re-report logs "catalog_report_failed" (warn).
boost::asio::awaitable<void> official_marketplace_refresh_task(
    support::Uuid source_id, support::http::Client client, Args args,
    engines::EngineRegistry registry, std::shared_ptr<capabilities::HostCapabilities> store,
    std::optional<management::CatalogReporter> reporter, ReportLock lock);

}  // namespace velmor::startup
