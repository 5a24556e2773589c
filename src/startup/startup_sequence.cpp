#include "startup/startup_sequence.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/host_capabilities.hpp"
#include "capabilities/source_staging.hpp"
#include "engines/engine_registry.hpp"
#include "engines/pi_worker.hpp"
#include "management/management_server.hpp"
#include "management/marketplace_plugins.hpp"
#include "marketplaces/marketplace_registry.hpp"
#include "marketplaces/plugin_library_port.hpp"
#include "plugins/plugin_catalog.hpp"
#include "run_loop/run_loop.hpp"
#include "run_loop/run_outcomes.hpp"
#include "runs/artifact_store.hpp"
#include "runs/heartbeat.hpp"
#include "runs/live_presentation.hpp"
#include "runs/model_reports.hpp"
#include "runs/run_loop_reconcile.hpp"
#include "runs/run_scratch.hpp"
#include "runs/terminal_delivery.hpp"
#include "runs/unsaved_results.hpp"
#include "startup/beside.hpp"
#include "startup/catalog_report.hpp"
#include "startup/daemon_exit.hpp"
#include "startup/host_name.hpp"
#include "startup/native_discovery.hpp"
#include "startup/official_marketplace.hpp"
#include "startup/supervision.hpp"
#include "support/fs.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/openssl_on_demand.hpp"
#include "support/random.hpp"

namespace velmor::startup {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

runs::ServerConfig server_config(const Args& args) {
  return {args.server_url, args.host_id, args.bearer};
}

engines::PiWorkerOptions worker_options(const Args& args) {
  return {.worker_command = args.worker_command,
          .worker_script = args.worker_script,
          .host_id = args.host_id};
}

// Spawns a long-running task on a strand of its own: its timers and sockets never run handlers
// on two threads at once.
template <typename Task>
void spawn_task(const asio::any_io_executor& executor, Task task) {
  asio::co_spawn(asio::make_strand(executor), std::move(task), asio::detached);
}

// The slots, with the daemon's stop asked as soon as they have ended on their own: what still
// runs beside them must not hold the exit up.
asio::awaitable<support::Status> stopping_when_ended(asio::awaitable<support::Status> slots) {
  auto ended = co_await std::move(slots);
  stop_daemon();
  co_return ended;
}

// What stops the daemon other than its slots: the end of its supervisor's input (or a failed
// read of it), or a termination signal while a result is held unsaved.
struct StopRequest {
  support::Status input;
  std::optional<int> signal;
};

// The stop is asked the moment it is known, before the slots are dropped: a job the slots or the
// management API wait for is woken, not waited for.
asio::awaitable<StopRequest> stop_requested(bool supervised,
                                            std::shared_ptr<runs::TerminalDelivery> delivery) {
  auto signalled = wait_for_stop_signal([delivery] { return !delivery->unsaved().empty(); });
  if (!supervised) {
    const int signal = co_await std::move(signalled);
    stop_daemon();
    co_return StopRequest{{}, signal};
  }
  auto watch = wait_for_supervisor_disconnect(0);
  auto either = std::move(watch) || std::move(signalled);
  auto first = co_await std::move(either);
  stop_daemon();
  if (first.index() == 0) co_return StopRequest{std::get<0>(std::move(first)), std::nullopt};
  co_return StopRequest{{}, std::get<1>(first)};
}

// How the body ends once the race of the slots and the stop request is decided.
support::Status ending(const Args& args, std::optional<support::Status> slots_ended,
                       const std::optional<StopRequest>& stopped) {
  if (slots_ended) return std::move(*slots_ended);
  if (!stopped->input) {
    return support::fail(
        support::Error(stopped->input.error()).context("observe Desktop supervisor lifecycle"));
  }
  if (!stopped->signal) support::log_event(args.host_id, "supervisor_disconnected", "info");
  // A slot (or the delivery worker) that failed before the stop stopped the claims; the daemon
  // ends as it would have when the slots ended first.
  if (auto failed = args.shutdown->error()) return support::fail(std::move(*failed));
  return {};
}

// Logs each result still held unsaved ("terminal_result_dropped", at error, with its Run, the
// reason word of a condition of the moment that kept it and the cause of its last failed save)
// and returns the error the daemon ends with; none when nothing is held.
std::optional<support::Error> dropped_results(const support::Uuid& host_id,
                                              const runs::UnsavedResults& unsaved) {
  const auto held = unsaved.held();
  if (held.empty()) return std::nullopt;
  const support::Error unfinished("its save had not ended");
  std::string run_ids;
  for (const auto& result : held) {
    std::optional<std::string_view> reason;
    if (result.cause) reason = runs::passing_save_failure(*result.cause, true);
    auto fields =
        support::runtime_event_fields(host_id, "terminal_result_dropped", result.run_id, reason);
    fields["error"] = result.cause.value_or(unfinished).full();
    support::log_fields(support::LogLevel::error, fields);
    if (!run_ids.empty()) run_ids += ", ";
    run_ids += result.run_id.to_string();
  }
  auto error = held.front().cause.value_or(unfinished);
  if (held.size() == 1)
    return std::move(error).context("dropped the unsaved result of Run " + run_ids);
  return std::move(error).context("dropped the unsaved results of " + std::to_string(held.size()) +
                                  " Runs: " + run_ids);
}

}  // namespace

// Awaited operations are created into named locals first: g++ 12 destroys temporaries that are
// arguments inside a co_await expression twice.
asio::awaitable<support::Status> run_daemon(Args args) {
  auto executor = co_await asio::this_coro::executor;

  auto lock = runs::acquire_runtime_lock(args.host_id);
  if (!lock) co_return support::fail(std::move(lock.error()));
  if (auto cleared = runs::clear_stale_run_scratch_directories(args.host_id); !cleared) {
    co_return cleared;
  }
  // Staging directories of an earlier process (one killed mid-inspection) go with it.
  auto staging_root = capabilities::prepare_staging_root(args.host_id);
  if (!staging_root) co_return support::fail(std::move(staging_root.error()));

  const auto capability_dir = default_capability_directory(args.capability_dir, args.host_id);
  if (!args.capability_dir) {
    // velmor-host-capabilities/<host> are ours in a possibly shared temporary directory: both
    // levels private and checked, so nothing below them can be redirected by another user.
    auto ready = support::fs::ensure_private_directory(capability_dir, 2);
    if (!ready) co_return support::fail(std::move(ready.error()));
  }
  auto capabilities = capabilities::HostCapabilities::open(capability_dir);
  if (!capabilities) co_return support::fail(std::move(capabilities.error()));
  (*capabilities)->set_staging_root(*staging_root);
  plugins::attach_plugin_library(**capabilities);
  // Marketplaces stage and index plugins through the daemon's plugin library.
  marketplaces::install_plugin_services(management::marketplace_plugin_services(*staging_root));
  // Nothing else works on the registry yet: what an interrupted refresh left goes now.
  auto marketplace_registry = marketplaces::MarketplaceRegistry::open(capability_dir / "library");
  if (!marketplace_registry) co_return support::fail(std::move(marketplace_registry.error()));
  if (auto swept = marketplace_registry->sweep_leftovers(); !swept) co_return swept;

  std::optional<support::Uuid> official_source;
  if (args.official_marketplace_url) {
    // The official source's id is a digest of its name.
    if (auto libraries = support::openssl_check_verdict(); !libraries) co_return libraries;
    auto ensuring = ensure_official_marketplace(capability_dir / "library",
                                                *args.official_marketplace_url,
                                                args.official_marketplace_kind);
    auto ensured = co_await std::move(ensuring);
    if (!ensured) co_return support::fail(std::move(ensured.error()));
    official_source = *ensured;
  }

  auto artifacts = runs::ArtifactStore::open(capability_dir / "artifacts");
  if (!artifacts) co_return support::fail(std::move(artifacts.error()));
  // The OpenSSL check has run beside the steps above, which need neither library (unless the
  // official marketplace did, and took the verdict then). A host without them stops here, before
  // it calls itself started and before its first request.
  if (auto libraries = support::openssl_check_verdict(); !libraries) co_return libraries;
  support::log_event(args.host_id, "runtime_started", "info");

  // Claims, heartbeats and deliveries go to one server several times a second: one set of kept
  // connections serves them all.
  const auto client = support::http::Client::keeping_connections();
  const auto config = server_config(args);

  const auto record_dir = capability_dir / "terminal-submissions";
  auto opening = runs::TerminalDelivery::open(client, config, *artifacts, record_dir);
  auto delivery = co_await std::move(opening);
  if (!delivery) co_return support::fail(std::move(delivery.error()));
  args.terminal_delivery = *delivery;

  auto live = runs::LivePresentationSink::start(executor, args.server_url, args.host_id, args.bearer);

  auto first_options = worker_options(args);
  auto first_start = engines::PiWorker::start(std::move(first_options));
  auto first = co_await std::move(first_start);
  if (!first) co_return support::fail(std::move(first.error()));
  engines::EngineRegistry registry(first->catalog);

  auto catalog = co_await registry.catalog();
  auto reporting = report_catalog(client, args, std::move(catalog), **capabilities);
  if (auto reported = co_await std::move(reporting); !reported) co_return reported;

  auto [heartbeat_sender, heartbeat_receiver] = runs::make_heartbeat_watch();
  spawn_task(executor, runs::supervise_heartbeat(
                           runs::HeartbeatConfig{args.server_url, args.host_id, args.bearer,
                                                 host_name(args.name)},
                           client, std::move(heartbeat_sender), native_engine_lookup(registry)));
  spawn_task(executor, runs::run_delivery_worker(client, config, *delivery, args.shutdown));
  support::log_event(args.host_id, "catalog_accepted", "info");

  management::ManagementConfig management_config{args.capability_mgmt_bind,
                                                 args.capability_mgmt_token, args.server_url,
                                                 args.bearer, args.host_id};
  auto spawning = management::spawn_management_server(std::move(management_config), registry,
                                                       *capabilities, *artifacts);
  auto management = co_await std::move(spawning);
  if (!management) co_return support::fail(std::move(management.error()));
  std::optional<management::CatalogReporter> reporter;
  std::optional<std::string> management_address;
  if (*management) {
    reporter = (*management)->reporter;
    management_address = (*management)->address;
  }

  if (args.ready_file) {
    if (auto written = write_ready_marker(*args.ready_file, management_address); !written) {
      co_return written;
    }
  }

  ReportLock report_lock;
  spawn_task(executor, discover_native_engines(args, *capabilities, registry, reporter, report_lock,
                                               client));
  if (official_source) {
    spawn_task(executor, official_marketplace_refresh_task(*official_source, client, args, registry,
                                                           *capabilities, reporter, report_lock));
  }

  // Lost Runs whose records meet a full disk wait for space beside the slots, not before them.
  auto reconciling = runs::reconcile_after_restart(client, config, *delivery);
  auto lost = co_await std::move(reconciling);
  if (!lost) co_return support::fail(std::move(lost.error()));

  auto loop_args = std::make_shared<run_loop::RunLoopArgs>(run_loop::RunLoopArgs{
      .server = config,
      .once = args.once,
      .max_concurrent_runs = args.max_concurrent_runs,
      .shutdown = args.shutdown,
      .terminal_delivery = args.terminal_delivery,
      .worker = worker_options(args)});
  std::optional<platform_mcp::ManagementAccess> management_access;
  if (management_address && args.capability_mgmt_token) {
    management_access = platform_mcp::ManagementAccess{*management_address,
                                                       *args.capability_mgmt_token};
  }
  auto slots = run_loop::run_concurrent(run_loop::RunLoop{.args = loop_args,
                                                          .client = client,
                                                          .engine_registry = registry,
                                                          .capabilities = *capabilities,
                                                          .artifacts = *artifacts,
                                                          .live = live,
                                                          .worker = std::move(first->worker),
                                                          .heartbeat = heartbeat_receiver,
                                                          .management = management_access});
  auto serving = beside(stopping_when_ended(std::move(slots)),
                        run_loop::fail_lost_runs(*loop_args, std::move(*lost)),
                        "save the records of the Runs lost before the start");
  auto stop = stop_requested(args.supervised_by_stdin, *delivery);

  // Neither side is favoured: which one is polled first is chosen at random.
  std::uint8_t coin = 0;
  support::random_bytes({&coin, 1});
  std::optional<support::Status> slots_ended;
  std::optional<StopRequest> stopped;
  if (coin & 1) {
    auto race = std::move(serving) || std::move(stop);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 0) {
      slots_ended = std::get<0>(std::move(outcome));
    } else {
      stopped = std::get<1>(std::move(outcome));
    }
  } else {
    auto race = std::move(stop) || std::move(serving);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
      slots_ended = std::get<1>(std::move(outcome));
    } else {
      stopped = std::get<0>(std::move(outcome));
    }
  }

  // The slots and the lost Runs' saves have ended or been dropped: what is still held unsaved
  // was dropped with them.
  auto ended = ending(args, std::move(slots_ended), stopped);
  auto dropped = dropped_results(args.host_id, (*delivery)->unsaved());
  if (!dropped && stopped && stopped->signal) end_by_signal(*stopped->signal);
  if (ended && dropped) ended = support::fail(std::move(*dropped));
  // Reported now, before anything that could wait: what the body holds is released next, and the
  // runtime's shutdown finishes the jobs still running.
  if (!ended) write_error_report(ended.error());
  decide_exit_status(ended ? 0 : 1);
  co_return ended;
}

}  // namespace velmor::startup
