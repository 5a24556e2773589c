#pragma once

// Claim answers for tests: a ClaimedRun as the platform server sends it, ready to be tweaked.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/claim.hpp"
#include "support/uuid.hpp"

namespace velmor::test {

// A "pi" Run of one member message, with a session scope, a managed model and provider, bound to
// `binding` when given.
inline nlohmann::json pi_claim(const std::string& run_id,
                               const std::optional<std::string>& binding = std::nullopt,
                               const std::string& conversation_id =
                                   "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a60") {
  const std::string message = "11111111-2222-4333-8444-555555555555";
  nlohmann::json run = {
      {"run_id", run_id},
      {"session_scope",
       {{"user_id", "0b1f4c2e-7d3a-4e59-b8c6-2a9e1f3d5c70"},
        {"workspace_id", "7c2d9e4f-1a3b-4c5d-8e6f-0a1b2c3d4e5f"},
        {"agent_id", "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d"}}},
      {"conversation_id", conversation_id},
      {"engine_protocol", "pi"},
      {"resolved_model_id", "model-1"},
      {"resolved_model",
       {{"id", "model-1"},
        {"execution",
         {{"api", "anthropic-messages"},
          {"context_window", 200000},
          {"max_output_tokens", 8192},
          {"input_modalities", {"text"}},
          {"supports_tool_calls", true}}}}},
      {"instructions", "Be brief."},
      {"input",
       {{"kind", "messages"},
        {"messages",
         {{{"message_id", message}, {"role", "member"}, {"body", "hi"}, {"attachments", nlohmann::json::array()}}}},
        {"directive_message_ids", {message}}}},
      {"task_operations_allowed", false},
  };
  if (binding) run["workspace_directory_binding"] = *binding;
  return run;
}

// The same kind of Run as a record: one member message `message_id` saying "hi", a managed model
// and provider, no session scope.
inline protocol::ClaimedRun pi_claimed_run(const support::Uuid& run_id,
                                           const support::Uuid& conversation_id,
                                           const support::Uuid& message_id) {
  protocol::ClaimedRun run;
  run.run_id = run_id;
  run.conversation_id = conversation_id;
  run.engine_protocol = "pi";
  run.resolved_model_id = "model-1";
  run.resolved_model = protocol::ManagedModelDescriptor{
      "model-1", {"anthropic-messages", 200000, 8192, {"text"}, true}};
  run.managed_provider = protocol::ManagedProviderAccess{"https://provider.example", "per-run"};
  run.instructions = "Be brief.";
  protocol::RunInputMessage message;
  message.message_id = message_id;
  message.body = "hi";
  run.input = protocol::RunInputMessages{{message}, {message_id}};
  return run;
}

}  // namespace velmor::test
