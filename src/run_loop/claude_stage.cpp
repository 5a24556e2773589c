/*
 * Takes a claimed Run through input preparation, capability projection and one adapter turn, in
 * that order, since each step uses what the one before produced. A failed input preparation
 * returns at once. A failed projection skips the turn but still reaches the scratch removal at the
 * end. The turn sits between the start and finish events of a trace span, which are flushed before
 * the projection and the scratch directory go.
 */
#include "run_loop/claude_stage.hpp"

#include <boost/asio/this_coro.hpp>

#include "engines/trace_buffer.hpp"
#include "run_loop/run_projection.hpp"
#include "runs/run_input.hpp"

namespace velmor::run_loop {

namespace asio = boost::asio;
using protocol::RunFailureReason;

asio::awaitable<engines::WorkerOutcome> run_claude(
    RunLoop& slot, const protocol::ClaimedRun& run, const engines::ClaudeCliAdapter& adapter,
    std::uint64_t heartbeat_generation, const std::filesystem::path& working_directory,
    const std::optional<std::filesystem::path>& session_directory) {
  const auto& args = *slot.args;
  const auto& config = args.server;
  auto preparing = runs::prepare_engine_input(slot.client, config, run, args.timing.attachments);
  auto prepared = co_await std::move(preparing);
  if (!prepared) {
    co_return engines::worker_outcome::Failed{RunFailureReason::runtime_capability_unavailable, {}};
  }
  auto projecting = prepare_run_capability_projection(
      args, run, prepared->scratch, *slot.capabilities, working_directory, slot.management);
  auto projection = co_await std::move(projecting);
  // Holds the failure a failed projection returns; a turn that runs overwrites it.
  engines::WorkerOutcome outcome =
      engines::worker_outcome::Failed{RunFailureReason::runtime_capability_unavailable, {}};
  if (projection) {
    // Two levels: an error in `projection` skips this block, while a success may still hold no
    // projection, and the turn then gets a null pointer. Moving it into a local lets it be
    // destroyed before the scratch directory.
    std::optional<runs::CapabilityProjection> owned = std::move(*projection);
    const std::optional<std::filesystem::path> scratch = prepared->scratch.path();
    engines::TraceBuffer trace(run, co_await asio::this_coro::executor);
    const engines::NativeCliTrace span("Claude Code", support::Uuid::v4());
    trace.push(span.started(), scratch, slot.client, config);
    auto running = adapter.run_with_heartbeat(engines::ClaudeRun{
        .run = &run,
        .input = &prepared->input,
        .scratch = prepared->scratch.path(),
        .working_directory = working_directory,
        .client = &slot.client,
        .config = config,
        .heartbeat = slot.heartbeat,
        .heartbeat_generation = heartbeat_generation,
        .live = slot.live,
        .artifacts = slot.artifacts,
        .projection = owned ? &*owned : nullptr,
        .session_directory = session_directory,
        .timing = {.cancellation_bound = args.timing.cancellation_bound}});
    outcome = co_await std::move(running);
    // The finish events are built from the outcome, so they can only be pushed after the turn. The
    // flush is awaited while the scratch directory named in each push still exists.
    for (const auto& event : span.finished(outcome)) trace.push(event, scratch, slot.client, config);
    auto flushing = trace.flush();
    co_await std::move(flushing);
    // The projection goes first: it stops the Run's platform MCP server.
    owned.reset();
  }
  auto removing = runs::remove_run_scratch_directory(std::move(prepared->scratch));
  co_await std::move(removing);
  co_return outcome;
}

}  // namespace velmor::run_loop
