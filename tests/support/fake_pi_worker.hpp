#pragma once

// The fake Pi worker (fake_pi_worker.mjs) from C++ tests: writes a scenario and the module that
// runs it into a private directory and reads back what the worker recorded.

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace velmor::test {

class FakePiWorker {
 public:
  // `scenario` as fake_pi_worker.mjs documents it.
  explicit FakePiWorker(const nlohmann::json& scenario = nlohmann::json::object());

  // The worker script to start (the worker's only argument).
  const std::string& script() const { return script_; }
  const TempDir& dir() const { return dir_; }

  // The catalogue the fake reports by default, and a ready message carrying `catalog`.
  static nlohmann::json default_catalog();
  static nlohmann::json ready_message(const nlohmann::json& catalog = default_catalog());

  // What the worker recorded: its environment, the lines it received (parsed; a line that is
  // not JSON is kept as a string), its pid and its grandchild's pid, the signals it ignored.
  nlohmann::json environment() const;
  std::vector<nlohmann::json> received() const;
  // The received messages of one "message_type".
  std::vector<nlohmann::json> received(const std::string& message_type) const;
  std::optional<pid_t> pid() const;
  std::optional<pid_t> grandchild_pid() const;
  std::string signals() const;

 private:
  TempDir dir_;
  std::string script_;
};

// The JavaScript runtimes the worker is tested with: node from PATH, and bun from the
// project-local npm directory that scripts/setup fills (absent when it is not installed).
std::string node_binary();
std::optional<std::string> bun_binary();

// True while `pid` names a process that is not a zombie.
bool process_alive(pid_t pid);

// Waits until `pid` no longer names a live process (a killed process dies when the scheduler
// next runs it); false if it still does at the hang limit.
bool process_ends(pid_t pid);

}  // namespace velmor::test
