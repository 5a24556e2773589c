#pragma once

// The scripted model server (tests/engines/fixtures/fake_responses_api.py): the streamed
// Responses API that the Codex command-line agent talks to, answering by rules.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/process_spawn.hpp"

namespace velmor::test {

class ScriptedModelServer {
 public:
  // Starts the server in `dir` (its rules and its request record live there); `rules` are those
  // of fake_responses_api.py. Killed with this handle.
  ScriptedModelServer(const std::filesystem::path& dir, const nlohmann::json& rules);

  // Rules that answer every request with `text`.
  static nlohmann::json answering(const std::string& text) {
    return nlohmann::json::array({{{"text", text}}});
  }

  const std::string& port() const { return port_; }
  // The lines of config.toml that make Codex use this server as its model provider; the key
  // is read from SCRIPTED_KEY, which must be set (to anything) in Codex's environment.
  std::string codex_config() const;

 private:
  std::optional<support::process::Child> child_;
  std::string port_;
};

}  // namespace velmor::test
