#pragma once

// The `start_run` line that hands a Run to the Pi worker, and the worker's view of the Run's
// input (attachments replaced by the downloaded files).

#include <expected>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/claim.hpp"
#include "protocol/run_failure.hpp"
#include "runs/capability_projection.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {

// The input as the worker sees it: the claimed input written as a value, with each message
// attachment replaced by {"media_type", "name", "path"} from `paths` (attachment id -> file).
// Errors: context "serialize Run input"; "attachment id missing"; context "invalid attachment
// id"; "attachment path missing"; "attachment name missing"; "attachment media type missing";
// "attachment path is not valid UTF-8". A task input is returned as written.
support::Result<nlohmann::json> project_worker_input(
    const protocol::RunInput& input, const std::map<support::Uuid, std::filesystem::path>& paths);

// The `start_run` object (keys in ascending byte order at every level) for a Pi Run; the
// "engine_session" key is the worker adapter's. Fails with `engine_failed` when the model id,
// a valid model of that id or the provider access is missing, and with
// `runtime_capability_unavailable` when platform skills cannot be written (no scratch directory
// or a write failure), the artifact output directory cannot be created, or a path is not UTF-8.
// Side effects: <scratch>/platform-skills and `artifact_output_directory` (created with its
// missing ancestors).
std::expected<nlohmann::json, protocol::RunFailureReason> start_run_message_with_input(
    const protocol::ClaimedRun& run, nlohmann::json worker_input,
    const std::optional<std::filesystem::path>& scratch_directory,
    const std::optional<std::filesystem::path>& artifact_output_directory,
    const std::filesystem::path& working_directory, const CapabilityProjection* projection);

}  // namespace velmor::runs
