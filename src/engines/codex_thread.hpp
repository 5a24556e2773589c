#pragma once

// What a Codex Run gives its thread besides the prompt, and how Codex's final answer becomes the
// Run's outcome: the answer is an envelope whose structured payload travels as JSON text.
// Environment and header values of the Run's MCP servers go into the app-server's environment,
// never into the thread's configuration.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/structured_result.hpp"
#include "engines/worker_outcome.hpp"
#include "protocol/claim.hpp"
#include "runs/artifact_store.hpp"
#include "runs/capability_projection.hpp"
#include "support/error.hpp"
#include "support/process_spawn.hpp"

namespace velmor::engines::codex {

using protocol::EnabledStructuredResult;

// Appended to the Run's instructions, before the definitions array (716 bytes).
inline constexpr std::string_view TERMINAL_RESULT_INSTRUCTIONS =
    "\n\nReturn JSON matching the output schema. For ordinary text use "
    "{\"kind\":\"text\",\"body\":\"...\",\"name\":\"\",\"payload_json\":\"{}\",\"artifacts\":[]}. "
    "For a structured result use kind \"structured_result\", an admitted name, and encode the "
    "payload object as JSON text in payload_json; put a short reply addressed to the user in "
    "body when its definition has accepts_reply true, otherwise leave body empty. To deliver "
    "a file, add "
    "{\"name\":\"delivery-name.ext\",\"path\":\"relative/path/in/the/workspace.ext\"} to "
    "artifacts. List only regular files that already exist under the Workspace working "
    "directory and that should be delivered; otherwise use an empty artifacts array. The "
    "decoded payload must satisfy the selected exact definition:\n";

// The output schema of the turn: the envelope with "payload_json" text.
nlohmann::json structured_result_output_schema(const std::vector<EnabledStructuredResult>& results);

// The Run's instructions, the envelope text and the results' definitions; none when the
// definitions cannot be written.
std::optional<std::string> terminal_result_instructions(
    std::string_view instructions, const std::vector<EnabledStructuredResult>& results);

// The "thread/start" parameters.
nlohmann::json thread_params(const std::string& cwd, const std::string& developer_instructions,
                             const std::optional<std::string>& model, nlohmann::json config);

// The thread's configuration for `projection`, adding the MCP servers' environment and header
// values to `builder`. Fails when the projection cannot be given to Codex, naming the plugin
// directory, server, member, variable or header (never a value); a plugin receipt or Codex
// registration that cannot be read fails with the read's error (so its kind tells a passing
// shortage). `builder` may hold some of the values then.
support::Result<nlohmann::json> configure_capabilities(
    support::process::Command& builder, const runs::CapabilityProjection& projection);

// Codex's final answer read as an envelope, its "payload_json" text becoming the payload; none
// when it is not one (see parse_structured_result_envelope), also when either text nests deeper
// than the strict reader reads. Pure.
std::optional<StructuredResultEnvelope> read_final_answer(
    std::string_view final_text, const std::vector<EnabledStructuredResult>& results);

// Codex's final answer as the Run's outcome, with the declared artifacts captured from
// `working_directory` through `output_directory`. Synchronous file work.
WorkerOutcome terminal_result_with_artifacts(std::string_view final_text,
                                             const std::vector<EnabledStructuredResult>& results,
                                             const protocol::ClaimedRun& run,
                                             const std::filesystem::path& working_directory,
                                             const std::filesystem::path& output_directory,
                                             runs::ArtifactStore& store);

}  // namespace velmor::engines::codex
