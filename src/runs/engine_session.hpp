#pragma once

// The engine session directory: one private directory per conversation or task, engine,
// working directory and platform skill set, kept across Runs and restarts, in which the engines
// keep their native sessions. Its path is also the key of the Run's session lock.

#include <filesystem>
#include <optional>
#include <string>

#include "protocol/claim.hpp"
#include "runs/run_requests.hpp"
#include "support/error.hpp"

namespace velmor::runs {

// The compact JSON array that identifies the Run's engine session (server URL without trailing
// "/", host, user, workspace, agent, "conversation:<id>" or "task:<id>", engine protocol, the
// canonical working directory, and the platform skill digest when the Run has platform skills).
// None when the Run has no session scope. Error context "resolve session working directory"
// when the working directory cannot be canonicalized (or its canonical path is not UTF-8).
support::Result<std::optional<std::string>> engine_session_identity(
    const RunServerConfig& config, const protocol::ClaimedRun& run,
    const std::filesystem::path& working_directory);

// <state dir>/engine-sessions/<SHA-256 hex of the identity>, created (0700 for every directory
// it creates) when missing. None, creating nothing, when the Run has no session scope. Errors:
// the state directory's own error unchanged; the identity's; context "create private Engine
// Session directory". Synchronous file work.
support::Result<std::optional<std::filesystem::path>> engine_session_directory(
    const RunServerConfig& config, const protocol::ClaimedRun& run,
    const std::filesystem::path& working_directory);

}  // namespace velmor::runs
