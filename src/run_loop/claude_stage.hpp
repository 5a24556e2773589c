#pragma once

// The engine stage of a claimed "claude" Run.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "engines/claude_cli.hpp"
#include "engines/worker_outcome.hpp"
#include "protocol/claim.hpp"
#include "run_loop/run_loop.hpp"

namespace velmor::run_loop {

// Prepares the Run's scratch directory, input and capability projection, then runs one Claude
// turn on `adapter` inside the Run's "Claude Code" trace span. A failed preparation is the
// outcome `runtime_capability_unavailable`. The scratch directory and the projection (with its
// platform MCP server) are gone when it returns.
boost::asio::awaitable<engines::WorkerOutcome> run_claude(
    RunLoop& slot, const protocol::ClaimedRun& run, const engines::ClaudeCliAdapter& adapter,
    std::uint64_t heartbeat_generation, const std::filesystem::path& working_directory,
    const std::optional<std::filesystem::path>& session_directory);

}  // namespace velmor::run_loop
