/*
 * Works out which engine session a Run belongs to and makes the private directory for it. The
 * identity function puts the values that tell sessions apart into one JSON array, and the
 * directory function hashes that text into a directory name. The same inputs therefore lead back
 * to the same directory in a later process. A Run without a session scope leaves both functions
 * before any file work.
 */
#include "runs/engine_session.hpp"
#include "support/utf8.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "capabilities/platform_skills.hpp"
#include "support/digest.hpp"
#include "support/fs.hpp"
#include "support/state_dir.hpp"

namespace velmor::runs {

support::Result<std::optional<std::string>> engine_session_identity(
    const RunServerConfig& config, const protocol::ClaimedRun& run,
    const std::filesystem::path& working_directory) {
  if (!run.session_scope) return std::optional<std::string>();
  const auto& scope = *run.session_scope;

  // The elements have no keys, so their order carries the meaning. Reordering, adding or dropping
  // one changes the hash, and directories made earlier would no longer be found.
  nlohmann::json identity = nlohmann::json::array();
  identity.push_back(trimmed_server_url(config.server_url));
  identity.push_back(config.host_id.to_string());
  identity.push_back(scope.user_id.to_string());
  identity.push_back(scope.workspace_id.to_string());
  identity.push_back(scope.agent_id.to_string());
  // The prefix keeps a task and a conversation apart even when their ids are equal.
  if (const auto* task = std::get_if<protocol::RunInputTask>(&run.input)) {
    identity.push_back("task:" + task->task_id.to_string());
  } else {
    identity.push_back("conversation:" + run.conversation_id.to_string());
  }
  // Not validated: an engine protocol from the server is only a name here.
  if (!support::utf8::is_valid(run.engine_protocol)) {
    return support::fail("engine protocol is not valid UTF-8");
  }
  identity.push_back(run.engine_protocol);

  // canonical() resolves links and dot segments, so two spellings of one directory share a
  // session; it fails when the directory does not exist.
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(working_directory, ec);
  if (ec) {
    return support::fail(support::system_error(working_directory.string(), ec.value())
                             .context("resolve session working directory"));
  }
  // The identity is JSON text; a path that is not UTF-8 cannot be part of it.
  if (!support::utf8::is_valid(canonical.native())) {
    return support::fail(support::Error("canonical path is not valid UTF-8")
                             .context("resolve session working directory"));
  }
  identity.push_back(canonical.native());
  // Appended only when there are skills: the array has eight elements without them and nine with
  // them.
  if (!run.platform_skills.empty()) {
    identity.push_back(capabilities::platform_skills::digest(run.platform_skills));
  }
  return std::optional<std::string>(identity.dump());
}

support::Result<std::optional<std::filesystem::path>> engine_session_directory(
    const RunServerConfig& config, const protocol::ClaimedRun& run,
    const std::filesystem::path& working_directory) {
  if (!run.session_scope) return std::optional<std::filesystem::path>();
  auto state = support::runtime_state_directory();
  if (!state) return support::fail(std::move(state.error()));
  auto identity = engine_session_identity(config, run, working_directory);
  if (!identity) return support::fail(std::move(identity.error()));
  // The first dereference opens the Result, the second the optional, which is set because the
  // scope was checked above.
  auto directory = *state / "engine-sessions" / support::sha256_hex(**identity);
  if (auto created = support::fs::create_directories(directory, 0700); !created) {
    return support::fail(
        std::move(created.error()).context("create private Engine Session directory"));
  }
  return std::optional<std::filesystem::path>(std::move(directory));
}

}  // namespace velmor::runs
