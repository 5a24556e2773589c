#pragma once

// The Codex command-line agent on this host: where its program is, the environment every Codex
// child runs with (always pointing CODEX_HOME at the daemon's own Codex home, never the user's),
// whether its version is usable, its catalogue entry and the models it offers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engines/native_cli.hpp"
#include "engines/worker_outcome.hpp"
#include "protocol/claim.hpp"
#include "runs/artifact_store.hpp"
#include "runs/capability_projection.hpp"
#include "runs/heartbeat.hpp"
#include "runs/live_presentation.hpp"
#include "runs/run_scratch.hpp"
#include "runs/server_config.hpp"
#include "support/error.hpp"
#include "support/http.hpp"
#include "support/retry_gate.hpp"

namespace velmor::engines {

// The Codex home of the daemon, directly under the runtime state directory.
inline constexpr std::string_view PRIVATE_CODEX_HOME = "native-codex";
// The oldest Codex whose app-server speaks what the daemon relies on.
inline constexpr std::string_view LOWEST_CODEX_VERSION = "0.154.0";
// Bound on the version probe and on the model listing.
inline constexpr std::chrono::milliseconds CODEX_PROBE_LIMIT{5000};
// More output than this on one stream of the model listing is refused.
inline constexpr std::size_t CODEX_OUTPUT_BOUND = 2'097'152;

struct CodexRun;

// A usable Codex: its program and the environment of every Codex child (the environment it was
// found with, whatever CODEX_HOME it held replaced by the private home, by its canonical path, as
// the last entry). Holds environment values: never log it.
class CodexCliAdapter {
 public:
  std::filesystem::path executable;
  std::vector<EnvVar> environment;

  // Codex on the daemon's PATH or the login shell's, with the private home (created 0700 and
  // checked to be the daemon's own) and an accepted version. Every failure means no Codex now;
  // its error says why (not found, the home refused, the version probe failed to start, ended
  // badly, timed out or named too old a release). Logs nothing.
  static boost::asio::awaitable<support::Result<CodexCliAdapter>> discover();

  // The steps of `discover` after the command was found, with the state directory given.
  static boost::asio::awaitable<support::Result<CodexCliAdapter>> discover_in(
      ResolvedCommand found, const std::filesystem::path& state_directory,
      std::chrono::milliseconds limit = CODEX_PROBE_LIMIT);

  // The engine catalogue entry of "codex".
  static nlohmann::json catalog_entry();

  // The models of `adapter` ("debug models --bundled") and whether they are the fallback list
  // (any failure, a time-out after `limit` included, gives the fallback). Never fails.
  struct Models {
    nlohmann::json models;
    bool fallback = false;
  };
  static boost::asio::awaitable<Models> discover_models(
      CodexCliAdapter adapter, std::chrono::milliseconds limit = CODEX_PROBE_LIMIT);

  // Executes one claimed "codex" Run; see codex_run.cpp. Every ending is an outcome.
  boost::asio::awaitable<WorkerOutcome> run_with_heartbeat(CodexRun request) const;
};

// The Codex home a Codex child with `environment` uses: the first CODEX_HOME, else
// <first of USERPROFILE or HOME>/.codex, else none.
std::optional<std::filesystem::path> codex_home(const std::vector<EnvVar>& environment);

// `environment` without any CODEX_HOME spelling (ASCII case ignored), then CODEX_HOME=`home`.
std::vector<EnvVar> private_codex_environment(std::vector<EnvVar> environment,
                                              const std::filesystem::path& home);

// Whether the version probe's output names a release of Codex at least the lowest supported.
bool supported_codex_version(std::string_view output);

// The model list in a "debug models" document; none when it lists no usable model.
std::optional<nlohmann::json> parse_codex_models(std::string_view bytes);

// The list reported when Codex cannot tell its models.
nlohmann::json fallback_models();

// The whole stream, or none when it gives more than `bound` bytes or a read fails.
boost::asio::awaitable<std::optional<std::string>> read_bounded(
    boost::asio::posix::stream_descriptor& stream, std::size_t bound = CODEX_OUTPUT_BOUND);

// Waits and bounds of one Codex Run; the defaults are the real ones, tests shrink them.
struct CodexRunTiming {
  std::chrono::milliseconds request_limit{30'000};  // each app-server request and "turn/start"
  std::chrono::milliseconds tick{250};              // between cancellation checks
  std::chrono::milliseconds cancellation_bound{5'000};
  std::chrono::milliseconds interrupt_limit{1'000};
};

// Everything one Codex Run needs. The caller keeps the pointed-to values alive until
// `run_with_heartbeat` returns; the scratch directory is only borrowed.
struct CodexRun {
  const protocol::ClaimedRun* run = nullptr;
  const support::http::Client* client = nullptr;
  runs::ServerConfig config;
  runs::LivePresentationSink live;
  runs::HeartbeatReceiver heartbeat;
  std::uint64_t heartbeat_generation = 0;
  std::filesystem::path working_directory;
  std::optional<std::filesystem::path> session_directory;
  std::filesystem::path scratch;
  nlohmann::json input;                              // the projected worker input
  runs::CapabilityProjection* projection = nullptr;  // none: the Run has no projection
  std::shared_ptr<runs::ArtifactStore> artifacts;
  CodexRunTiming timing;
  // Asked with each failure of a step of the start (the session record, the platform skills,
  // the artifact directory, the configuration, the app-server's spawn and the save of the
  // session naming the thread; see retry_through), each tried again from a clean start; empty:
  // the first failure is final. A Run holding its plugins' read guard gives it up while the gate
  // waits.
  support::RetryGate start_gate;
};

}  // namespace velmor::engines
