#pragma once

// The scripted model server (tests/engines/fixtures/fake_responses_api.py): the streamed
// Responses API that the Codex command-line agent talks to, answering with given texts.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process_spawn.hpp"

namespace velmor::test {

class ScriptedModelServer {
 public:
  // Starts the server in `dir` (its answers and its request record live there); it answers the
  // n-th request with the n-th of `answers` (the last one repeated). Killed with this handle.
  ScriptedModelServer(const std::filesystem::path& dir, const std::vector<std::string>& answers);

  const std::string& port() const { return port_; }
  // The lines of config.toml that make Codex use this server as its model provider; the key
  // is read from SCRIPTED_KEY, which must be set (to anything) in Codex's environment.
  std::string codex_config() const;

 private:
  std::optional<support::process::Child> child_;
  std::string port_;
};

}  // namespace velmor::test
