#include "run_loop/native_stage.hpp"

#include <boost/asio/this_coro.hpp>

#include "engines/trace_buffer.hpp"
#include "run_loop/run_projection.hpp"
#include "runs/run_input.hpp"

namespace velmor::run_loop {

namespace asio = boost::asio;
using protocol::RunFailureReason;

asio::awaitable<engines::WorkerOutcome> run_native_engine(
    RunLoop& slot, const protocol::ClaimedRun& run, const std::filesystem::path& working_directory,
    std::optional<std::string> span_name, NativeEngineTurn turn) {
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
  engines::WorkerOutcome outcome =
      engines::worker_outcome::Failed{RunFailureReason::runtime_capability_unavailable, {}};
  if (projection) {
    std::optional<runs::CapabilityProjection> owned = std::move(*projection);
    const std::optional<std::filesystem::path> scratch = prepared->scratch.path();
    std::optional<engines::TraceBuffer> trace;
    std::optional<engines::NativeCliTrace> span;
    if (span_name) {
      trace.emplace(run, co_await asio::this_coro::executor);
      span.emplace(std::move(*span_name), support::Uuid::v4());
      trace->push(span->started(), scratch, slot.client, config);
    }
    auto running = turn(PreparedNativeRun{.scratch = prepared->scratch.path(),
                                          .input = prepared->input,
                                          .projection = owned ? &*owned : nullptr});
    outcome = co_await std::move(running);
    if (span) {
      for (const auto& event : span->finished(outcome)) {
        trace->push(event, scratch, slot.client, config);
      }
      auto flushing = trace->flush();
      co_await std::move(flushing);
    }
    // The projection goes first: it stops the Run's platform MCP server.
    owned.reset();
  }
  auto removing = runs::remove_run_scratch_directory(std::move(prepared->scratch));
  co_await std::move(removing);
  co_return outcome;
}

}  // namespace velmor::run_loop
