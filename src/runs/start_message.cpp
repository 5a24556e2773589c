/*
 * Turns a claimed Run into the JSON handed to the worker, in two steps. project_worker_input
 * writes the Run's input and swaps attachment ids for local files; its result is meant to be
 * passed on as `worker_input` to start_run_message_with_input, which adds the model, the provider
 * access and the directories. Every path passes through path_text, so one bad path fails the whole
 * message. The second step also works on disk, and directories it has created stay there when a
 * later check fails.
 */
#include "runs/start_message.hpp"
#include "support/utf8.hpp"

#include <system_error>

#include "capabilities/platform_skills.hpp"
#include "protocol/brief_context.hpp"
#include "protocol/managed_model.hpp"
#include "protocol/trace_coverage.hpp"
#include "support/fs.hpp"

namespace velmor::runs {

namespace {

using protocol::RunFailureReason;

// Paths go into JSON text: one that is not UTF-8 cannot be sent.
std::optional<std::string> path_text(const std::filesystem::path& path) {
  // nlohmann::json accepts any bytes in a string, but its dump() throws by default on invalid
  // UTF-8. Checking here turns that into an ordinary error before the message is built.
  if (!support::utf8::is_valid(path.native())) return std::nullopt;
  return path.native();
}

// Builds a new object rather than editing the old one, so the id and any other claimed key are
// dropped. With id A mapped to /tmp/a.txt, {"attachment_id": A, "name": "a", "media_type":
// "text/plain"} becomes {"media_type": "text/plain", "name": "a", "path": "/tmp/a.txt"}.
support::Result<nlohmann::json> project_attachment(
    const nlohmann::json& attachment, const std::map<support::Uuid, std::filesystem::path>& paths) {
  if (!attachment.is_object() || !attachment.contains("attachment_id")) {
    return support::fail("attachment id missing");
  }
  const auto& id_value = attachment["attachment_id"];
  std::optional<support::Uuid> id;
  // get<std::string>() throws on another JSON type, so the type is tested first; a number then
  // ends in the same error as a malformed string.
  if (id_value.is_string()) id = support::Uuid::parse(id_value.get<std::string>());
  if (!id) {
    return support::fail(
        support::Error("attachment id is not a UUID").context("invalid attachment id"));
  }
  const auto found = paths.find(*id);
  if (found == paths.end()) return support::fail("attachment path missing");
  if (!attachment.contains("name")) return support::fail("attachment name missing");
  if (!attachment.contains("media_type")) return support::fail("attachment media type missing");
  auto path = path_text(found->second);
  if (!path) return support::fail("attachment path is not valid UTF-8");
  return nlohmann::json{{"media_type", attachment["media_type"]},
                        {"name", attachment["name"]},
                        {"path", std::move(*path)}};
}

}  // namespace

support::Result<nlohmann::json> project_worker_input(
    const protocol::RunInput& input, const std::map<support::Uuid, std::filesystem::path>& paths) {
  nlohmann::json value;
  try {
    value = protocol::write_run_input_value(input);
  } catch (const std::exception& e) {
    return support::fail(support::Error(e.what()).context("serialize Run input"));
  }
  if (!value.is_object()) return value;
  auto messages = value.find("messages");
  if (messages == value.end() || !messages->is_array()) return value;
  for (auto& message : *messages) {
    if (!message.is_object()) continue;
    auto attachments = message.find("attachments");
    if (attachments == message.end() || !attachments->is_array()) continue;
    // Entries are replaced in place in the local `value`. The first bad attachment fails the whole
    // input, so a half-projected one is never returned.
    for (auto& attachment : *attachments) {
      auto projected = project_attachment(attachment, paths);
      if (!projected) return support::fail(std::move(projected.error()));
      attachment = std::move(*projected);
    }
  }
  return value;
}

std::expected<nlohmann::json, RunFailureReason> start_run_message_with_input(
    const protocol::ClaimedRun& run, nlohmann::json worker_input,
    const std::optional<std::filesystem::path>& scratch_directory,
    const std::optional<std::filesystem::path>& artifact_output_directory,
    const std::filesystem::path& working_directory, const CapabilityProjection* projection) {
  const auto unavailable = std::unexpected(RunFailureReason::runtime_capability_unavailable);
  // The order matters: each optional is tested before it is dereferenced, and the code below
  // dereferences all three without testing again.
  if (!run.resolved_model_id || !run.resolved_model ||
      run.resolved_model->id != *run.resolved_model_id || !run.resolved_model->is_valid() ||
      !run.managed_provider) {
    return std::unexpected(RunFailureReason::engine_failed);
  }

  const auto run_id = run.run_id.to_string();
  const auto* task = std::get_if<protocol::RunInputTask>(&run.input);
  nlohmann::json message = nlohmann::json::object();
  message["protocol_version"] = 1;
  message["message_type"] = "start_run";
  message["request_id"] = run_id;
  message["run_id"] = run_id;
  message["engine_protocol"] = run.engine_protocol;
  message["model_id"] = *run.resolved_model_id;
  message["model_execution"] = protocol::write_model_execution_value(run.resolved_model->execution);
  message["instructions"] = run.instructions;
  message["input"] = std::move(worker_input);
  message["managed_provider"] = {{"base_url", run.managed_provider->base_url},
                                 {"bearer", run.managed_provider->bearer}};
  // Only a task input has a task id of its own. For other inputs the Run id stands in, so task_id
  // and turn_id are then equal.
  message["credits_attribution"] = {
      {"session_id", run.conversation_id.to_string()},
      {"task_id", task != nullptr ? task->task_id.to_string() : run_id},
      {"turn_id", run_id}};
  message["enabled_structured_results"] =
      protocol::write_structured_results_value(run.enabled_structured_results);
  if (run.brief_context) message["brief_context"] = protocol::write_brief_value(*run.brief_context);

  if (!run.platform_skills.empty()) {
    if (!scratch_directory) return unavailable;
    const auto directory = *scratch_directory / "platform-skills";
    // The path is checked before prepare is called, so one that cannot be sent fails before the
    // skills are prepared.
    auto directory_text = path_text(directory);
    if (!directory_text) return unavailable;
    auto appendix = capabilities::platform_skills::prepare(run.platform_skills, directory);
    if (!appendix) return unavailable;
    message["platform_skill_directory"] = std::move(*directory_text);
    // Replaces the plain instructions set above. The appendix is joined on directly; no separator
    // is added here.
    message["instructions"] = run.instructions + *appendix;
  }
  if (run.trace) message["trace"] = protocol::write_trace_coverage_value(*run.trace);
  if (scratch_directory) {
    auto text = path_text(*scratch_directory);
    if (!text) return unavailable;
    message["run_scratch_directory"] = std::move(*text);
  }
  if (artifact_output_directory) {
    auto text = path_text(*artifact_output_directory);
    if (!text) return unavailable;
    std::error_code ec;
    // With an error_code this reports failure without throwing, and a directory that already
    // exists is not an error.
    std::filesystem::create_directories(*artifact_output_directory, ec);
    if (ec) return unavailable;
    message["artifact_output_directory"] = std::move(*text);
  }
  auto working_text = path_text(working_directory);
  if (!working_text) return unavailable;
  message["workspace_working_directory"] = std::move(*working_text);

  if (projection != nullptr) {
    if (projection->skill_view) {
      auto text = path_text(*projection->skill_view);
      if (!text) return unavailable;
      message["skill_view"] = std::move(*text);
    }
    // mcp_servers is written even when empty, optional_mcp_servers only when it has entries.
    // Without a projection both keys and skill_view are absent.
    message["mcp_servers"] = projection->mcp_servers;
    if (!projection->optional_mcp_servers.empty()) {
      message["optional_mcp_servers"] = projection->optional_mcp_servers;
    }
  }
  return message;
}

}  // namespace velmor::runs
