#pragma once

// The outcome of an engine turn as JSON, so a test compares it with one literal.

#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "engines/worker_outcome.hpp"
#include "protocol/run_failure.hpp"

namespace velmor::engines::test_outcomes {

inline nlohmann::json failed(protocol::RunFailureReason reason, nlohmann::json message = nullptr) {
  return {{"failed", protocol::wire_name(reason)}, {"message", std::move(message)}};
}

// Text and structured results by their names and payloads; failures by reason and message.
inline nlohmann::json describe(const WorkerOutcome& outcome) {
  using nlohmann::json;
  return std::visit(
      [](const auto& o) -> json {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, worker_outcome::Completed>) {
          return {{"completed", o.text}};
        } else if constexpr (std::is_same_v<T, worker_outcome::StructuredResult>) {
          return {{"structured", o.name}, {"payload", o.payload}};
        } else if constexpr (std::is_same_v<T, worker_outcome::Failed>) {
          return failed(o.reason, o.message ? json(*o.message) : json());
        } else if constexpr (std::is_same_v<T, worker_outcome::HeartbeatLost>) {
          return "heartbeat_lost";
        } else {
          return "exited";
        }
      },
      outcome);
}

}  // namespace velmor::engines::test_outcomes
