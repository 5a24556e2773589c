/*
 * Wraps an engine's turn, passed in as a callable, in the setup and teardown that native engines
 * share. The preparation yields the scratch directory, the input and perhaps a projection; the
 * turn borrows them, and they are torn down only after it has finished and its trace is flushed.
 */
#include "run_loop/native_stage.hpp"

#include <boost/asio/this_coro.hpp>

#include "engines/trace_buffer.hpp"
#include "runs/run_scratch.hpp"

namespace velmor::run_loop {

namespace asio = boost::asio;

asio::awaitable<engines::WorkerOutcome> run_native_engine(
    RunPreparation& preparation, const std::filesystem::path& working_directory,
    std::optional<std::string> span_name, NativeEngineTurn turn) {
  auto& slot = preparation.slot();
  const auto& run = preparation.run();
  const auto& config = slot.args->server;
  auto preparing = prepare_engine_stage(preparation, working_directory);
  auto prepared = co_await std::move(preparing);
  // The error is already a worker outcome, so it is returned as it stands, before any trace
  // exists.
  if (!prepared) co_return std::move(prepared.error());
  std::optional<runs::CapabilityProjection> owned = std::move(prepared->projection);
  const std::optional<std::filesystem::path> scratch = prepared->scratch.path();
  // Both are set together or not at all, which is why testing `span` alone is enough before using
  // `trace` below.
  std::optional<engines::TraceBuffer> trace;
  std::optional<engines::NativeCliTrace> span;
  if (span_name) {
    trace.emplace(run, co_await asio::this_coro::executor);
    span.emplace(std::move(*span_name), support::Uuid::v4());
    trace->push(span->started(), scratch, slot.client, config);
  }
  auto running = turn(PreparedNativeRun{.scratch = prepared->scratch.path(),
                                        .input = prepared->input,
                                        .projection = owned ? &*owned : nullptr,
                                        .start_gate = preparation.gate("engine_start")});
  auto outcome = co_await std::move(running);
  // Only the start's wait can have ended this way: every earlier one ended the preparation.
  if (preparation.cancelled()) outcome = preparation.unprepared();
  // This comes after the cancellation check so that the span's finish events carry the same
  // outcome that the caller receives.
  if (span) {
    for (const auto& event : span->finished(outcome)) {
      trace->push(event, scratch, slot.client, config);
    }
    auto flushing = trace->flush();
    co_await std::move(flushing);
  }
  // The projection goes first: it stops the Run's platform MCP server.
  owned.reset();
  auto removing = runs::remove_run_scratch_directory(std::move(prepared->scratch));
  co_await std::move(removing);
  co_return outcome;
}

}  // namespace velmor::run_loop
