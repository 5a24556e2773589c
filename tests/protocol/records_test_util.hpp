#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "protocol/wire.hpp"

namespace velmor::protocol::test_util {

inline constexpr const char* kRun = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kConv = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kIdA = "33333333-3333-4333-8333-333333333333";
inline constexpr const char* kIdB = "44444444-4444-4444-8444-444444444444";

// A claimed Run with only its required keys, then `extra` members merged over it.
inline nlohmann::json minimal_claim(const nlohmann::json& extra = nlohmann::json::object()) {
  nlohmann::json claim = {
      {"run_id", kRun},
      {"conversation_id", kConv},
      {"engine_protocol", "pi"},
      {"instructions", "be brief"},
      {"input", {{"kind", "task"}, {"task_id", kIdA}, {"body", "do it"}}},
      {"task_operations_allowed", false},
  };
  for (auto it = extra.begin(); it != extra.end(); ++it) claim[it.key()] = it.value();
  return claim;
}

// The error text without its position suffix, or "<read>" when T was read.
template <typename T>
std::string error_of(const std::string& text) {
  auto result = wire::read_text<T>(text);
  if (result) return "<read>";
  std::string message = result.error().message();
  if (const auto at = message.rfind(" at line "); at != std::string::npos) message.resize(at);
  return message;
}

}  // namespace velmor::protocol::test_util
