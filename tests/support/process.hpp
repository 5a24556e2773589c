#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/process_spawn.hpp"

namespace velmor::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;  // killed because the timeout passed
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // The child's whole environment; nothing is inherited.
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_text;  // absent: /dev/null
  // A whole run of the child, however many events it waits for: only a hang reaches it.
  std::chrono::milliseconds timeout = 2 * kHangLimit;
  std::string cwd;
  // For a child that runs until it is killed: polled with the output so far while the child
  // runs; once it holds (the event the test waits for has happened), the child gets SIGKILL.
  std::function<bool(const ProcessResult&)> kill_when;
};

// Runs `argv` to completion (killed with SIGKILL past the timeout, or once `kill_when` holds)
// and captures its output.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

// A minimal environment for children: PATH and HOME of this process, plus `extra`.
std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra = {});

// Points TMPDIR (the daemon's temporary directory) at `path` while it lives, then restores it.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& path);
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

// Replaces the whole process environment while it lives, then restores the old one. Only for
// tests that start no threads reading the environment meanwhile.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<support::process::EnvVar>& env);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::vector<std::string> saved_;
};

// A fresh private temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A server program started in the background that prints "listening <port>" as its first line
// of standard output once it serves on a loopback port. Its standard input stays open while this
// lives (so a server may end when it closes); killed and reaped by the destructor.
class ListeningServer {
 public:
  // Throws when the program cannot start or its first line is not "listening <port>". Standard
  // error goes to `stderr_path` when given (else it is inherited).
  ListeningServer(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                  const std::string& stderr_path = "");
  ~ListeningServer();
  ListeningServer(const ListeningServer&) = delete;
  ListeningServer& operator=(const ListeningServer&) = delete;

  int port() const { return port_; }
  // The server's process id (the program itself: the shell that starts it execs it).
  pid_t pid() const { return child_->id().value_or(-1); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::optional<support::process::Child> child_;
  support::fs::Fd stdin_;
  int port_ = 0;
};

// The parent of `pid`, from /proc; none when it cannot be read.
std::optional<pid_t> parent_of(pid_t pid);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);

}  // namespace velmor::test
