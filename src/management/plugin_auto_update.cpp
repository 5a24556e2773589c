/*
 * Picks the installed plugins that may update on their own, stages a new release for each and
 * activates it or throws it away. Both the timed loop and the HTTP handler go through the same run
 * function, which works on one candidate at a time. A candidate flows from index match or direct
 * source, to a staged inspection, to a digest comparison, to the library's safety judgement, and
 * then to activation by the helper that manual installs also use. The summary counts decide
 * whether the catalogue is reported again.
 */
#include "management/plugin_auto_update.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "management/marketplace_plugins.hpp"
#include "management/plugin_routes.hpp"
#include "marketplaces/marketplace_registry.hpp"
#include "plugins/plugin_library.hpp"
#include "support/runtime.hpp"

namespace velmor::management {

namespace asio = boost::asio;
namespace http = support::http;
namespace mk = marketplaces;
using plugins::InstalledPlugin;
using plugins::PluginInspection;
using plugins::PluginLibrary;
using support::Result;

namespace {

// Stages the indexed plugin with a library and registry of its own, as a marketplace staging
// does; the full inspection record is what the safety check reads.
Result<PluginInspection> stage_marketplace_release(const std::filesystem::path& library_dir,
                                                   const std::filesystem::path& staging_root,
                                                   const support::Uuid& source_id,
                                                   const std::string& name) {
  auto port = marketplace_plugin_services(staging_root).open_library(library_dir);
  if (!port) return std::unexpected(std::move(port.error()));
  auto registry = mk::MarketplaceRegistry::open(library_dir);
  if (!registry) return std::unexpected(std::move(registry.error()));
  auto staged = registry->inspect_plugin(source_id, name, **port);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // The registry's answer serves only for its inspection id; the full record is read back by that
  // id, so this library must be opened on the same two directories as the port above.
  auto library = PluginLibrary::open(library_dir, staging_root);
  if (!library) return std::unexpected(std::move(library.error()));
  return library->read_inspection(*support::Uuid::parse(staged->inspection_id));
}

// The matching index entry's release, staged on the source pool. None: the candidate is
// skipped. A job that ends without a result fails the run.
asio::awaitable<Result<std::optional<PluginInspection>>> marketplace_release(
    std::filesystem::path library_dir, std::filesystem::path staging_root, support::Uuid source_id,
    std::string name) {
  using Out = Result<std::optional<PluginInspection>>;
  // The job owns its paths and name by value, so nothing it reads on the pool depends on this
  // coroutine's frame.
  auto job = support::await_source_work([library_dir = std::move(library_dir),
                                          staging_root = std::move(staging_root), source_id,
                                          name = std::move(name)] {
    return stage_marketplace_release(library_dir, staging_root, source_id, name);
  });
  // Stays empty only if the await throws, which keeps a job that never answered apart from one
  // that answered with an error.
  std::optional<Result<PluginInspection>> staged;
  try {
    staged.emplace(co_await std::move(job));
  } catch (...) {
  }
  if (!staged) co_return support::fail("automatic Marketplace inspection task failed");
  // A success holding nothing, not an error: the caller moves on to the next candidate instead of
  // ending the run.
  if (!*staged) co_return Out(std::nullopt);
  co_return Out(std::move(**staged));
}

}  // namespace

asio::awaitable<Result<PluginAutoUpdateSummary>> apply_safe_automatic_plugin_updates(
    ManagementState state) {
  const auto library_dir = state.capabilities->library();
  const auto& staging_root = state.capabilities->staging_root();
  auto library = PluginLibrary::open(library_dir, staging_root);
  if (!library) co_return std::unexpected(std::move(library.error()));
  auto inventory = library->inventory();
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  std::vector<InstalledPlugin> candidates;
  for (auto& plugin : *inventory) {
    if (plugin.update_policy == plugins::PluginUpdatePolicy::automatic &&
        !plugin.security_blocked) {
      candidates.push_back(std::move(plugin));
    }
  }
  PluginAutoUpdateSummary summary;
  // With no candidates the marketplace registry is never opened, so its failures cannot fail such
  // a run.
  if (candidates.empty()) co_return summary;

  auto registry = mk::MarketplaceRegistry::open(library_dir);
  if (!registry) co_return std::unexpected(std::move(registry.error()));
  auto indexed = registry->browse();
  if (!indexed) co_return std::unexpected(std::move(indexed.error()));

  // Nothing here rolls back earlier candidates: if the third one returns an error, the first two
  // stay activated, but the caller gets the error instead of their counts.
  for (const auto& candidate : candidates) {
    // Points into `indexed`, which must stay unmodified while the loop runs.
    const mk::MarketplacePlugin* entry = nullptr;
    for (const auto& listed : *indexed) {
      auto identity = registry->plugin_identity(listed.source_id, listed.name);
      // An entry whose identity cannot be worked out counts as no match; the first match wins.
      if (identity && *identity == candidate.identity) {
        entry = &listed;
        break;
      }
    }
    std::optional<PluginInspection> release;
    if (entry != nullptr) {
      auto staging = marketplace_release(library_dir, staging_root, entry->source_id, entry->name);
      auto staged = co_await std::move(staging);
      if (!staged) co_return std::unexpected(std::move(staged.error()));
      release = std::move(*staged);
    } else if (candidate.identity.starts_with("direct:")) {
      auto source = library->source(candidate.id);
      if (!source) co_return std::unexpected(std::move(source.error()));
      // Local directories, local archives and git sources are left alone.
      if (source->kind != plugins::PluginSourceKind::https &&
          source->kind != plugins::PluginSourceKind::npm) {
        continue;
      }
      auto staging = inspect_plugin_source(std::move(*source), *library);
      auto staged = co_await std::move(staging);
      // A failed fetch or inspection leaves `release` empty and skips the candidate, whereas
      // failing to read the source record above ends the run.
      if (staged) release = std::move(*staged);
    }
    if (!release) continue;

    const bool unchanged = release->content_digest == candidate.content_digest;
    // Set only when the digest differs; the test below relies on `unchanged` being checked first
    // before it dereferences this.
    std::optional<bool> safe;
    if (!unchanged) {
      auto judged = library->automatic_update_is_safe(candidate.id, *release);
      if (!judged) co_return std::unexpected(std::move(judged.error()));
      safe = *judged;
    }
    if (unchanged || !*safe) {
      // Both outcomes drop the staging, but only a changed release adds to the confirmation count.
      // An identical digest is simply up to date.
      if (auto discarded = library->discard_inspection(release->inspection_id); !discarded) {
        co_return std::unexpected(std::move(discarded.error()));
      }
      if (!unchanged) ++summary.confirmation_required;
      continue;
    }
    // Connector configurations are registered before Codex is touched, so a failure there leaves
    // no Codex step to undo. The digest passed on is that of the release just judged.
    auto activating =
        activate_plugin_inspection(state, *library, release->inspection_id,
                                   release->content_digest, NativeStep::after_connectors,
                                   "plugin_update_failed");
    if (auto activated = co_await std::move(activating); !activated) {
      // Some management errors carry no reason text; the code then stands in as the message.
      co_return support::fail(activated.error().reason.value_or(activated.error().code));
    }
    ++summary.activated;
  }
  co_return summary;
}

asio::awaitable<void> plugin_auto_update_loop(ManagementState state,
                                              std::shared_ptr<const support::Clock> clock,
                                              std::chrono::milliseconds interval) {
  auto next = clock->now();
  while (true) {
    co_await clock->sleep_until(next);
    auto running = apply_safe_automatic_plugin_updates(state);
    auto summary = co_await std::move(running);
    if (summary && summary->activated > 0) (void)co_await state.re_report_catalog();
    // Counts from the planned time, not from when the run ended. With an interval of 10 s and a
    // first run lasting 25 s, the runs planned for 10 and 20 start without waiting, and if they
    // are short the one for 30 waits.
    next += interval;
  }
}

asio::awaitable<std::expected<http::ServerResponse, ManagementError>> run_plugin_auto_update(
    ManagementState state) {
  auto running = apply_safe_automatic_plugin_updates(state);
  auto summary = co_await std::move(running);
  if (!summary) {
    co_return std::unexpected(
        ManagementError::from(500, "plugin_auto_update_failed", summary.error()));
  }
  if (summary->activated > 0) (void)co_await state.re_report_catalog();
  // The ordered type keeps insertion order, so `activated` is written first.
  nlohmann::ordered_json body;
  body["activated"] = summary->activated;
  body["confirmation_required"] = summary->confirmation_required;
  co_return http::ServerResponse::json(200, body.dump());
}

}  // namespace velmor::management
