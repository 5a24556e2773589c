#pragma once

// The daemon under supervision with its standard input held by the test, so that the test can
// end the input or signal the daemon and then wait for the daemon's own exit (not for the end of
// its input).

#include <poll.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/daemon.hpp"
#include "support/fs.hpp"
#include "support/process_spawn.hpp"

namespace velmor::test {

class StoppableDaemon {
 public:
  // Starts the built daemon with `--supervised-by-stdin` and `args`, in the environment of
  // `daemon` (with `env` over it), its standard error appended to `log`.
  StoppableDaemon(const Daemon& daemon, const FakePlatform& platform,
                  const std::vector<std::string>& args, std::map<std::string, std::string> env,
                  const std::string& log) {
    env.merge(daemon.env(platform));
    support::process::Command command("/bin/sh");
    for (const auto& [name, value] : env) command.env(name, value);
    command.arg("-c")
        .arg("log=$1; shift; exec \"$0\" --supervised-by-stdin \"$@\" 2>>\"$log\"")
        .arg(VELMOR_DAEMON_BINARY)
        .arg(log);
    for (const auto& arg : args) command.arg(arg);
    command.stdin_mode(support::process::Stdio::pipe)
        .stdout_mode(support::process::Stdio::null)
        .kill_on_drop(support::process::KillOnDrop::process);
    auto child = command.spawn();
    if (child) {
      input_ = child->take_stdin();
      child_.emplace(std::move(*child));
    }
  }

  bool started() const { return child_.has_value(); }
  pid_t pid() const { return child_ ? child_->id().value_or(-1) : -1; }

  // Ends the daemon's standard input.
  void end_input() { input_ = support::fs::Fd(); }

  // Waits for the daemon to exit, at most `limit`; its status, none when it has not exited.
  std::optional<support::process::ExitStatus> wait_exit(
      std::chrono::milliseconds limit = kHangLimit) {
    if (!child_) return std::nullopt;
    if (auto status = child_->status()) return status;
    if (child_->exit_descriptor() >= 0) {
      pollfd exited{child_->exit_descriptor(), POLLIN, 0};
      if (::poll(&exited, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    } else if (!eventually([&] { return child_->has_exited(); }, limit)) {
      return std::nullopt;
    }
    return child_->wait();
  }

 private:
  std::optional<support::process::Child> child_;
  support::fs::Fd input_;
};

// The processes whose command line holds `text` (zombies, whose command line is empty, are gone
// already).
inline std::vector<pid_t> processes_naming(const std::string& text) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const auto command_line = read_file((it->path() / "cmdline").string());
    if (command_line.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

}  // namespace velmor::test
