#pragma once

// What happens to a claimed Run between its claim and its durable terminal record.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string_view>

#include "protocol/claim.hpp"
#include "protocol/frozen_capabilities.hpp"
#include "run_loop/run_loop.hpp"
#include "support/error.hpp"

namespace velmor::run_loop {

// A slot's state across cycles.
struct SlotState {
  support::Uuid request_id;
  std::uint32_t attempts = 0;
  bool restart_worker = false;
};

// How a Run left the pipeline: failed before its engine stage (the slot claims again at once),
// or with its outcome handled (the slot pauses, and once mode ends).
enum class RunEnd { early, handled };

// Whether the engine of `engine_protocol`, as the first catalogue entry of that protocol
// describes it, can take the Run's frozen capabilities and (when required) platform tools.
bool engine_supports_capabilities(const nlohmann::json& catalog, std::string_view engine_protocol,
                                  const protocol::FrozenCapabilities& capabilities,
                                  bool platform_tools_required);

// Whether the Run's brief context is of kind "qor_message".
bool has_qor_message_brief(const protocol::ClaimedRun& run);

// Whether the Run needs its platform tools: task operations allowed or a "qor_message" brief.
bool platform_tools_required(const protocol::ClaimedRun& run);

// Starts a new Pi worker in place of the slot's (the old one is dropped, which kills what is
// left of it). False when it did not start, logged as "worker_restart_failed" unless the start
// was cut short by the slot's cancellation.
boost::asio::awaitable<bool> replace_worker(RunLoop& slot);

// Executes one claimed Run on the slot and stores its terminal record. Fails only with an error
// that ends the slot (a terminal record that cannot be stored, pending artifacts that cannot be
// read or discarded, a reported artifact that is not pending).
boost::asio::awaitable<support::Result<RunEnd>> execute_run(RunLoop& slot, SlotState& state,
                                                            protocol::ClaimedRun run);

}  // namespace velmor::run_loop
