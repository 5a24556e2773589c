#include "run_loop/run_pipeline.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "capabilities/directory_bindings.hpp"
#include "engines/claude_cli.hpp"
#include "engines/codex_cli.hpp"
#include "run_loop/native_stage.hpp"
#include "run_loop/run_outcomes.hpp"
#include "run_loop/run_preparation.hpp"
#include "runs/engine_session.hpp"
#include "runs/run_requests.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace velmor::run_loop {

namespace wo = engines::worker_outcome;
using protocol::RunFailureReason;

namespace {

// How long a worker whose output has ended may take to be gone as a process.
constexpr std::chrono::milliseconds kExitSettle{200};

// Whether the worker is gone within `limit`: its output closes a moment before the process has
// ended, and only an end of its own counts.
boost::asio::awaitable<bool> exits_within(const engines::PiWorker& worker,
                                          std::chrono::milliseconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!worker.has_exited()) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace

bool has_qor_message_brief(const protocol::ClaimedRun& run) {
  return run.brief_context && std::holds_alternative<protocol::QorMessageBrief>(*run.brief_context);
}

bool platform_tools_required(const protocol::ClaimedRun& run) {
  return run.task_operations_allowed || has_qor_message_brief(run);
}

boost::asio::awaitable<bool> replace_worker(RunLoop& slot) {
  auto options = slot.args->worker;
  auto starting = engines::PiWorker::start(std::move(options));
  auto started = co_await std::move(starting);
  if (!started) {
    // The slot is being dropped (the daemon stops): the start was cut short, it did not fail.
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) co_return false;
    // The slot tries again at its next cycle; the cause is said once here.
    auto fields = support::runtime_event_fields(slot.args->server.host_id, "worker_restart_failed",
                                                std::nullopt, "worker_start_failed");
    fields["error"] = started.error().full();
    support::log_fields(support::LogLevel::error, fields);
    co_return false;
  }
  slot.worker = std::move(started->worker);
  co_return true;
}

namespace {

// The first catalogue entry of `engine_protocol`; only that one describes the engine.
const nlohmann::json* first_catalog_entry(const nlohmann::json& catalog,
                                          std::string_view engine_protocol) {
  if (!catalog.is_array()) return nullptr;
  for (const auto& entry : catalog) {
    if (!entry.is_object()) continue;
    const auto found = entry.find("engine_protocol");
    if (found != entry.end() && found->is_string() &&
        found->get_ref<const std::string&>() == engine_protocol) {
      return &entry;
    }
  }
  return nullptr;
}

}  // namespace

bool engine_supports_capabilities(const nlohmann::json& catalog, std::string_view engine_protocol,
                                  const protocol::FrozenCapabilities& capabilities,
                                  bool platform_tools_required) {
  const bool plugins = !capabilities.plugins.empty();
  const bool skills = !capabilities.skills.empty();
  const bool connectors = !capabilities.mcp_connectors.empty();
  const bool mcp = platform_tools_required || connectors;
  if (!platform_tools_required && !plugins && !skills && !connectors) return true;
  const auto* entry = first_catalog_entry(catalog, engine_protocol);
  if (entry == nullptr) return false;
  const auto agent = entry->find("agent_capabilities");
  if (agent == entry->end() || !agent->is_object()) return false;

  const auto flag = [&](const char* name) -> const nlohmann::json* {
    const auto found = agent->find(name);
    return found == agent->end() ? nullptr : &*found;
  };
  if (plugins) {
    const auto* value = flag("plugins");
    if (value == nullptr || *value != true) return false;
  }
  if (skills) {
    const auto* value = flag("skills");
    if (value == nullptr || !value->is_boolean() || !value->get<bool>()) return false;
  }
  if (mcp) {
    const auto* value = flag("mcp_tools");
    return value != nullptr && value->is_boolean() && value->get<bool>();
  }
  return true;
}

namespace {

// The `artifact_outputs` flag of the first catalogue entry of the protocol; false when absent.
bool catalog_artifact_outputs(const nlohmann::json& catalog, std::string_view engine_protocol) {
  const auto* entry = first_catalog_entry(catalog, engine_protocol);
  if (entry == nullptr) return false;
  const auto flag = entry->find("artifact_outputs");
  return flag != entry->end() && flag->is_boolean() && flag->get<bool>();
}

// An early failure: the failed candidate, then back to the loop top.
boost::asio::awaitable<support::Result<RunEnd>> fail_early(const RunLoopArgs& args,
                                                           const support::Uuid& run_id,
                                                           RunFailureReason reason) {
  auto storing = fail_run(args, run_id, reason);
  if (auto stored = co_await std::move(storing); !stored) {
    co_return support::fail(std::move(stored.error()));
  }
  co_return RunEnd::early;
}

// A Run cancelled before its engine started: engine_failed, logged as "Run cancelled".
boost::asio::awaitable<support::Result<RunEnd>> end_cancelled(const RunLoopArgs& args,
                                                              const support::Uuid& run_id) {
  auto failing = fail_early(args, run_id, RunFailureReason::engine_failed);
  auto ended = co_await std::move(failing);
  if (ended) {
    protocol::log_failure(args.server.host_id, run_id, RunFailureReason::engine_failed,
                          "Run cancelled");
  }
  co_return ended;
}

// A preparation step that failed for good: cancelled while it waited, the Run ends as cancelled;
// otherwise the error is logged and the Run fails with `reason`. The error is taken by value: the
// coroutine runs after the caller's temporaries are gone. `step` must outlive it.
boost::asio::awaitable<support::Result<RunEnd>> end_unprepared(const RunLoopArgs& args,
                                                               const RunPreparation& preparation,
                                                               const support::Uuid& run_id,
                                                               std::string_view step,
                                                               support::Error error,
                                                               RunFailureReason reason) {
  if (preparation.cancelled()) {
    auto ending = end_cancelled(args, run_id);
    co_return co_await std::move(ending);
  }
  preparation.log_dropped(step, error);
  auto failing = fail_early(args, run_id, reason);
  co_return co_await std::move(failing);
}

}  // namespace

boost::asio::awaitable<support::Result<RunEnd>> execute_run(RunLoop& slot, SlotState& state,
                                                            protocol::ClaimedRun run) {
  const auto& args = *slot.args;
  const auto& config = args.server;
  const auto& host_id = config.host_id;

  // 1-2. The engines as they are now, and the announcement.
  auto reading = slot.engine_registry.snapshot();
  const auto registry = co_await std::move(reading);
  support::log_event(host_id, "run_claimed", "info", run.run_id);
  RunPreparation preparation(slot, run);

  // 3. The working directory.
  std::optional<std::filesystem::path> working_directory;
  if (run.workspace_directory_binding) {
    const capabilities::DirectoryBindings bindings(slot.capabilities->root());
    const auto binding = *run.workspace_directory_binding;
    auto resolving = preparation.run_step(
        "workspace_directory", [&] { return bindings.resolve_workspace_directory(binding); });
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      if (preparation.cancelled()) {
        auto ending = end_cancelled(args, run.run_id);
        co_return co_await std::move(ending);
      }
      preparation.log_dropped("workspace_directory", resolved.error());
    } else if (*resolved) {
      working_directory = std::move(**resolved);
    }
  }
  if (!working_directory) {
    support::log_event(host_id, "run_capability_unavailable", "error", run.run_id,
                       "workspace_directory_unavailable");
    auto failing = fail_early(args, run.run_id, RunFailureReason::runtime_capability_unavailable);
    co_return co_await std::move(failing);
  }

  // 4. Can the engine take the Run's capabilities?
  if (!engine_supports_capabilities(registry.catalog, run.engine_protocol, run.capabilities,
                                    platform_tools_required(run))) {
    support::log_event(host_id, "run_capability_unavailable", "error", run.run_id,
                       "selected_engine_does_not_support_capabilities");
    auto failing = fail_early(args, run.run_id, RunFailureReason::runtime_capability_unavailable);
    co_return co_await std::move(failing);
  }

  // 5-7. The engine session: its directory, its lock, then a last look at cancellation.
  auto locating = preparation.run_step("engine_session_directory", [&] {
    return runs::engine_session_directory(config, run, *working_directory);
  });
  auto session_directory = co_await std::move(locating);
  if (!session_directory) {
    auto ending =
        end_unprepared(args, preparation, run.run_id, "engine_session_directory",
                       session_directory.error(), RunFailureReason::runtime_capability_unavailable);
    co_return co_await std::move(ending);
  }
  std::optional<runs::SessionLockGuard> session_guard;
  if (*session_directory) {
    auto locking = slot.session_locks->lock(**session_directory);
    session_guard.emplace(co_await std::move(locking));
    auto checking = runs::cancellation_requested(slot.client, config, run.run_id,
                                                 args.timing.cancellation_bound);
    auto cancelled = co_await std::move(checking);
    if (cancelled && *cancelled) {
      auto ending = end_cancelled(args, run.run_id);
      co_return co_await std::move(ending);
    }
    // The Run goes on. A failed exchange has been logged by the check itself; what it leaves
    // unsaid (no answer within its bound, an unreadable answer) is said here.
    if (!cancelled && cancelled.error().kind() == support::ErrorKind::other) {
      preparation.log_dropped("cancellation_check", cancelled.error(), support::LogLevel::debug);
    }
  }

  // 8. Managed provider access of Pi Runs.
  const bool pi = run.engine_protocol == "pi";
  if (pi) {
    auto fetching = preparation.run_step("managed_provider_access", [&] {
      return runs::fetch_managed_provider_access(slot.client, config, run,
                                                 args.timing.credits_timeout);
    });
    if (auto fetched = co_await std::move(fetching); !fetched) {
      // An answer that cannot be read may quote the Run's provider key: only the outermost
      // message of such a failure is logged.
      const auto& error = fetched.error();
      auto ending = end_unprepared(
          args, preparation, run.run_id, "managed_provider_access",
          error.kind() == support::ErrorKind::other ? support::Error(error.message()) : error,
          RunFailureReason::managed_provider_unavailable);
      co_return co_await std::move(ending);
    }
  }

  // 9-12. The engine, its input, the projection and the engine run.
  auto heartbeat = slot.heartbeat;
  const auto beat = heartbeat.current();
  engines::WorkerOutcome outcome = wo::Failed{RunFailureReason::runtime_capability_unavailable, {}};
  if (!beat.is_healthy()) {
    outcome = wo::HeartbeatLost{};
  } else if (run.engine_protocol == "claude" && registry.claude) {
    const auto& adapter = *registry.claude->adapter;
    auto turn = [&](PreparedNativeRun prepared) {
      return adapter.run_with_heartbeat(
          engines::ClaudeRun{.run = &run,
                             .input = &prepared.input,
                             .scratch = prepared.scratch,
                             .working_directory = *working_directory,
                             .client = &slot.client,
                             .config = config,
                             .heartbeat = heartbeat,
                             .heartbeat_generation = beat.generation,
                             .live = slot.live,
                             .artifacts = slot.artifacts,
                             .projection = prepared.projection,
                             .session_directory = *session_directory,
                             .timing = {.cancellation_bound = args.timing.cancellation_bound},
                             .start_gate = std::move(prepared.start_gate)});
    };
    auto running = run_native_engine(preparation, *working_directory, "Claude Code", turn);
    outcome = co_await std::move(running);
  } else if (run.engine_protocol == "codex" && registry.codex) {
    const auto& adapter = *registry.codex->adapter;
    // The Codex run opens and closes its own "Codex" span.
    auto turn = [&](PreparedNativeRun prepared) {
      return adapter.run_with_heartbeat(
          engines::CodexRun{.run = &run,
                            .client = &slot.client,
                            .config = config,
                            .live = slot.live,
                            .heartbeat = heartbeat,
                            .heartbeat_generation = beat.generation,
                            .working_directory = *working_directory,
                            .session_directory = *session_directory,
                            .scratch = prepared.scratch,
                            .input = std::move(prepared.input),
                            .projection = prepared.projection,
                            .artifacts = slot.artifacts,
                            .start_gate = std::move(prepared.start_gate)});
    };
    auto running = run_native_engine(preparation, *working_directory, std::nullopt, turn);
    outcome = co_await std::move(running);
  } else if (pi) {
    auto preparing = prepare_engine_stage(preparation, *working_directory);
    auto prepared = co_await std::move(preparing);
    if (!prepared) {
      outcome = std::move(prepared.error());
    } else {
      std::optional<runs::CapabilityProjection> owned = std::move(prepared->projection);
      // A worker that died since the loop top would lose this Run: replace it first.
      // (If no new one starts, the dead worker ends the Run as exited.)
      if (slot.worker.has_exited()) {
        support::log_event(host_id, "worker_exited", "error", std::nullopt, "between_runs");
        auto replacing = replace_worker(slot);
        co_await std::move(replacing);
      }
      engines::PiRun request{
          .scratch = std::move(prepared->scratch),
          .run = &run,
          .input = std::move(prepared->input),
          .working_directory = *working_directory,
          .projection = owned ? &*owned : nullptr,
          .client = &slot.client,
          .config = config,
          .artifacts = slot.artifacts,
          .live = slot.live,
          .heartbeat = heartbeat,
          .heartbeat_generation = beat.generation,
          .session_directory = *session_directory,
          .artifact_outputs = catalog_artifact_outputs(registry.catalog, run.engine_protocol),
          .timing = args.timing.pi,
      };
      auto running = slot.worker.run(std::move(request));
      outcome = co_await std::move(running);
      // 13. The projection goes first: it stops the Run's platform MCP server.
      owned.reset();
    }
  }

  // 13. Every Pi Run that reached this stage leaves a worker that must be replaced. Whether it
  // ended on its own is settled first, since the stop ends it either way.
  std::optional<bool> worker_ended;
  if (pi) {
    worker_ended = false;
    if (std::holds_alternative<wo::Exited>(outcome)) {
      auto settling = exits_within(slot.worker, kExitSettle);
      worker_ended = co_await std::move(settling);
    }
    auto stopping = slot.worker.stop();
    co_await std::move(stopping);
    state.restart_worker = true;
  }

  // 14. The terminal record; the session lock is released after it.
  auto handling =
      handle_outcome(slot, state.restart_worker, run, std::move(outcome), worker_ended);
  if (auto handled = co_await std::move(handling); !handled) {
    co_return support::fail(std::move(handled.error()));
  }
  co_return RunEnd::handled;
}

}  // namespace velmor::run_loop
