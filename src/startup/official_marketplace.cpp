/*
 * Brings the stored official marketplace source in line with the configured URL and kind, and
 * later refreshes that source and reports the catalogue again. The file and network work sits in
 * plain synchronous jobs; the coroutines wrap them in one guard that moves them to a worker pool
 * and turns exceptions into error results. The id yielded by the first step is what the refresh
 * needs, so the ensure step has to succeed with an id before a refresh makes sense. Each job opens
 * the registry for itself, and no registry object is shared between them.
 */
#include "startup/official_marketplace.hpp"

#include <exception>

#include "support/daemon_stop.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmor::startup {

namespace mk = marketplaces;
using support::Result;
using support::Uuid;

std::optional<mk::MarketplaceSourceKind> official_marketplace_kind(std::string_view configured) {
  if (configured == "remote_manifest") return mk::MarketplaceSourceKind::remote_manifest;
  if (configured == "git") return mk::MarketplaceSourceKind::git;
  return std::nullopt;
}

namespace {

// Has three outcomes: an error, success with an empty optional (no official source is configured),
// or success with the id of the source. Callers must test both layers.
Result<std::optional<Uuid>> ensure_job(const std::filesystem::path& library, const std::string& url,
                                       const std::string& kind) {
  auto registry = mk::MarketplaceRegistry::open(library);
  if (!registry) return std::unexpected(registry.error());
  if (url.empty()) {
    if (auto retired = registry->retire_official(); !retired) {
      return std::unexpected(retired.error());
    }
    return std::optional<Uuid>();
  }
  // Checked after the empty-URL branch, so a bad kind matters only together with a URL: an empty
  // URL with kind "Git" retires and succeeds, while a URL with kind "Git" fails, as the comparison
  // is exact.
  auto mapped = official_marketplace_kind(kind);
  if (!mapped)
    return support::fail("VELMOR_OFFICIAL_MARKETPLACE_KIND must be remote_manifest or git");
  auto official = registry->ensure_official(kOfficialMarketplaceName, *mapped, url);
  if (!official) return std::unexpected(official.error());
  return std::optional<Uuid>(official->id);
}

support::Status refresh_job(const std::filesystem::path& library, const Uuid& source_id) {
  auto registry = mk::MarketplaceRegistry::open(library);
  if (!registry) return std::unexpected(registry.error());
  auto refreshed = registry->refresh(source_id);
  if (!refreshed) return std::unexpected(refreshed.error());
  return {};
}

// Where a job runs: the registry's records are short file work; a refresh fetches the
// marketplace, which is source work.
enum class Pool { blocking, source };

// Runs `job` on `pool`; a job that throws, or a wait that is torn down, becomes `broken` rather
// than an escaping exception.
template <typename R, typename F>
boost::asio::awaitable<R> guarded_job(F job, const char* broken, Pool pool) {
  // Starts empty and is filled by the branch that ran or by the outer handler, so it holds a value
  // when it is read at the end.
  std::optional<R> result;
  try {
    // The inner handler catches what the job throws where the job runs; the outer one covers
    // handing the job over and waiting for it. The closure keeps only the pointer `broken`, so the
    // text must outlive the job; the callers pass string literals.
    auto guarded = [job = std::move(job), broken]() -> R {
      try {
        return job();
      } catch (...) {
        return support::fail(broken);
      }
    };
    // Named operations, never temporaries inside a co_await: g++ 12 destroys those twice.
    if (pool == Pool::source) {
      auto running = support::await_source_work(std::move(guarded));
      result.emplace(co_await std::move(running));
    } else {
      auto running = support::await_blocking(std::move(guarded));
      result.emplace(co_await std::move(running));
    }
  } catch (...) {
    result.emplace(support::fail(broken));
  }
  co_return std::move(*result);
}

}  // namespace

boost::asio::awaitable<Result<std::optional<Uuid>>> ensure_official_marketplace(
    std::filesystem::path library, std::string url, std::string kind) {
  // The closure owns its strings, so the job does not depend on this coroutine's parameters while
  // it runs on another thread.
  auto job = [library = std::move(library), url = std::move(url), kind = std::move(kind)] {
    return ensure_job(library, url, kind);
  };
  // The result type is spelled out because it appears only as the return type and cannot be
  // deduced from the job.
  auto running = guarded_job<Result<std::optional<Uuid>>>(
      std::move(job), "official marketplace initialization task failed", Pool::blocking);
  co_return co_await std::move(running);
}

boost::asio::awaitable<support::Status> refresh_official_marketplace(std::filesystem::path library,
                                                                     Uuid source_id) {
  auto job = [library = std::move(library), source_id] { return refresh_job(library, source_id); };
  auto running = guarded_job<support::Status>(
      std::move(job), "official marketplace refresh task failed", Pool::source);
  co_return co_await std::move(running);
}

// The parameters are taken by value and so live in the coroutine frame across both waits, whatever
// the spawning code does with its own copies.
boost::asio::awaitable<void> official_marketplace_refresh_task(
    Uuid source_id, support::http::Client client, Args args, engines::EngineRegistry registry,
    std::shared_ptr<capabilities::HostCapabilities> store,
    std::optional<management::CatalogReporter> reporter, ReportLock lock) {
  auto refreshing = refresh_official_marketplace(store->library(), source_id);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) {
    // Cut short by the daemon's stop: nothing failed.
    if (support::daemon_stopping()) co_return;
    support::log_event(args.host_id, "official_marketplace_refresh_failed", "warn", std::nullopt,
                       refreshed.error().message());
    co_return;
  }
  // Reached only after a successful refresh. A failure here is logged and not retried, and the
  // refreshed source stays as it is.
  auto reporting = report_current_catalog(reporter, lock, client, args, registry, store);
  auto reported = co_await std::move(reporting);
  if (!reported) support::log_event(args.host_id, "catalog_report_failed", "warn");
}

}  // namespace velmor::startup
