#pragma once

// The Claude Code engine: finding the `claude` command and what it supports, its catalogue
// entry and model list, the per-Run files that carry a Run's capabilities to it, and one Run as
// one `claude` turn in print mode with stream-JSON output.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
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
#include "runs/heartbeat.hpp"
#include "runs/live_presentation.hpp"
#include "runs/server_config.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/process_spawn.hpp"
#include "support/retry_gate.hpp"

namespace velmor::engines {

// Bound on each of the two discovery probes ("--version", "--help").
inline constexpr std::chrono::milliseconds CLAUDE_PROBE_LIMIT{5'000};

// The longest stream-JSON line of a turn, line feed excluded.
inline constexpr std::size_t CLAUDE_LINE_LIMIT = 1'048'576;

// The fixed text that precedes the envelope instructions in a Claude turn's system prompt.
inline constexpr std::string_view CLAUDE_STRUCTURED_RESULT_TEXT =
    "When the JSON schema is active, always return all five fields. For ordinary text, use kind "
    "\"text\", put the response in body, use an empty name and payload object. For a structured "
    "result, use kind \"structured_result\", an admitted name, and its payload; put a short reply "
    "addressed to the user in body when its definition has accepts_reply true, otherwise leave "
    "body empty. Use an empty artifacts array unless delivering explicitly named Workspace files.";

// The files through which one Run's capabilities reach `claude`, under the Run's scratch.
struct ClaudeRunCapabilities {
  std::optional<std::filesystem::path> skills_root;      // handed over with "--add-dir"
  std::optional<std::filesystem::path> mcp_config_path;  // handed over with "--mcp-config"
};

// Waits and bounds of one Claude Run; the defaults are the real ones, tests shrink the grace.
struct ClaudeRunTiming {
  std::chrono::milliseconds tick{250};                 // quiet time before a cancellation check
  std::chrono::milliseconds cancellation_bound{5'000};  // bound on one cancellation check
  std::chrono::milliseconds stop_grace{3'000};          // SIGTERM to SIGKILL
  // How long a process whose output has ended, or has given its result, may take to exit
  // before its group is stopped.
  std::chrono::milliseconds exit_grace{3'000};
};

// Everything one Claude Run needs. The caller keeps every pointee alive until
// `run_with_heartbeat` returns; the scratch directory stays the caller's.
struct ClaudeRun {
  const protocol::ClaimedRun* run = nullptr;
  const nlohmann::json* input = nullptr;  // the projected worker input, for the prompt
  std::filesystem::path scratch;
  std::filesystem::path working_directory;
  const support::http::Client* client = nullptr;
  runs::ServerConfig config;
  runs::HeartbeatReceiver heartbeat;
  std::uint64_t heartbeat_generation = 0;
  runs::LivePresentationSink live;
  std::shared_ptr<runs::ArtifactStore> artifacts;
  runs::CapabilityProjection* projection = nullptr;  // none: the Run has no projection
  std::optional<std::filesystem::path> session_directory;
  ClaudeRunTiming timing;
  // Asked with each failure of a step of the start (the session record, the artifact directory,
  // the capability files and platform skills, the process and the session's begin; see
  // retry_through), each tried again from a clean start; empty: the first failure is final.
  support::RetryGate start_gate;
};

// The discovered command. Immutable once discovered; shared by concurrent Runs.
class ClaudeCliAdapter {
 public:
  std::filesystem::path executable;  // canonical
  // What every child of the adapter gets, exactly (found on the daemon's PATH or through the
  // login shell); never holds a "VELMOR_" name. Never logged.
  std::vector<support::process::EnvVar> environment;
  bool supports_json_schema = false;
  bool supports_partial_messages = false;

  // Finds "claude", then probes it: none when it is not found or "--version" does not exit 0
  // within the limit; a "--help" that fails leaves both features off. A probe still running
  // at its limit is killed with its process group. Never fails otherwise.
  static boost::asio::awaitable<std::optional<ClaudeCliAdapter>> discover(
      std::chrono::milliseconds probe_limit = CLAUDE_PROBE_LIMIT);

  // The engine catalogue entry, built afresh.
  nlohmann::json catalog_entry() const;

  // The fixed model list, {"id","label"} objects in order.
  static std::vector<nlohmann::json> discover_models();

  // One Run as one `claude` turn. Never fails: every ending is an outcome. The process is
  // stopped (its whole group) on every path that does not wait for its exit, and killed with
  // its group when the caller drops the operation; nothing of the Run is logged.
  boost::asio::awaitable<WorkerOutcome> run_with_heartbeat(ClaudeRun request) const;
};

// {"id": id, "label": label}: one entry of a native engine's model list.
nlohmann::json native_model_entry(std::string_view id, std::string_view label);

// Writes the Run's skill view copy and `claude-mcp.json` (exclusive, 0600) under `scratch` and
// checks the plugin directories' names. No projection writes nothing. The first error ends it
// and leaves what was already written.
support::Result<ClaudeRunCapabilities> prepare_run_capabilities(
    const std::filesystem::path& scratch, const runs::CapabilityProjection* projection);

// Copies the directories and regular files (with their permission bits) of `source` into
// `destination`, which must exist; links and special files are skipped, no link is followed.
// The first error ends the copy; earlier copies stay. The daemon's stop ends it between files and
// buffers, with the stop's error.
support::Status copy_projection_tree(const std::filesystem::path& source,
                                     const std::filesystem::path& destination);

// The fixed Claude text, two line feeds, then the envelope instructions; none when those
// cannot be built.
std::optional<std::string> structured_result_instructions(
    const std::vector<EnabledStructuredResult>& results);

// The command line of one turn, program excluded, for the given choices (in `claude`'s
// expected order). `session` is "--resume" or "--session-id" with the id, when the Run has a
// session directory.
struct ClaudeCommandLine {
  std::string system_prompt;
  bool partial_messages = false;
  std::optional<std::string> model;
  std::optional<std::pair<std::string, std::string>> session;
  std::optional<std::filesystem::path> input_directory;
  std::optional<std::filesystem::path> skills_root;
  std::optional<std::string> schema;
  std::vector<std::string> plugin_directories;
  std::optional<std::filesystem::path> mcp_config;
};
std::vector<std::string> claude_arguments(const ClaudeCommandLine& line);

}  // namespace velmor::engines
