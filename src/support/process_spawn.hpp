#pragma once

// Child processes: an explicit environment, optional process groups, pipes for the standard
// streams and owners that kill their child when dropped. Every child of the daemon starts here,
// and none outlives the daemon: each is set to receive SIGKILL when the daemon dies, however it
// dies. Asio-free; the awaitable waits and the stream wrappers are in process_async.hpp.
//
// The kernel sends that signal when the thread that started the child ends, not the process, so
// no child is started on the caller's thread (the pools' threads come and go with their
// runtime): every spawn is handed to one thread of this layer's own, started with the first
// spawn of the process and never ending before it. The caller's thread waits for the child's
// start as it would for a spawn of its own.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/fs.hpp"

namespace velmor::support::process {

// An environment variable as the operating system's bytes (neither part need be UTF-8).
struct EnvVar {
  std::string name;
  std::string value;
  friend bool operator==(const EnvVar&, const EnvVar&) = default;
};

// The daemon's environment as it is now, in the order the system gives it.
std::vector<EnvVar> current_environment();

// The value of `name` in `env`, absent when it is not there (set but empty is present).
std::optional<std::string> find_variable(const std::vector<EnvVar>& env, std::string_view name);

// What a child's standard stream is connected to.
enum class Stdio { inherit, null, pipe };

// What dropping a still-running child does: nothing, SIGKILL to the child alone, or SIGKILL to
// the process group it leads (only meaningful with `new_process_group`). The child is reaped in
// every case but `none`.
enum class KillOnDrop { none, process, group };

// Resolves a program name the way children are started: a name with a "/" is taken relative to
// `cwd` (absolute names unchanged); a bare name is searched in the ":"-separated `path_value`,
// where a leading "~" component means the daemon's home directory and empty or relative
// entries are skipped (a program planted in the working directory is never picked up). The
// first regular file (links followed) that the daemon may execute is returned as built.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::optional<std::string>& path_value,
                                                     const std::filesystem::path& cwd);

class Child;

// What the process layer refuses to start: a text that would reach the child cut at its NUL.
enum class SpawnRefusal {
  nul_in_program = 1,
  nul_in_argument,
  nul_in_directory,
  nul_in_environment,
};
const std::error_category& spawn_refusal_category();
std::error_code make_error_code(SpawnRefusal refusal);

// Raises the daemon's soft open-file limit to its hard limit and keeps the soft limit it had:
// every child started afterwards gets that one back (a program that uses select() breaks on
// descriptors above 1023). Call at process entry, before any thread starts; where the limit
// cannot be read, nothing changes and children keep the daemon's limit.
void raise_open_file_limit();

// The soft open-file limit children start with (none: the daemon's own at their start). Set by
// raise_open_file_limit; for tests.
void set_child_open_file_limit(std::optional<std::uint64_t> soft);

// The error for a child that could not be started: the not-found and permission texts for
// those kinds, else the system's own text, naming the program's last path component.
Error command_start_error(const std::filesystem::path& program, std::error_code error);

// The same failure as the system states it: "<program path>: <system text>", with the errno as
// its system code, so that EMFILE, ENFILE and ENOMEM are of the kind `exhausted`. A refusal
// keeps its own text.
Error spawn_error(const std::filesystem::path& program, std::error_code error);

// A child-process builder. The environment is exactly what is set here; nothing is inherited.
class Command {
 public:
  explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

  Command& arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
  }
  // Sets a variable; a name already set keeps its place and takes the new value.
  Command& env(std::string name, std::string value);
  Command& env_clear() {
    env_.clear();
    return *this;
  }
  Command& current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  Command& stdin_mode(Stdio mode) {
    stdin_ = mode;
    return *this;
  }
  Command& stdout_mode(Stdio mode) {
    stdout_ = mode;
    return *this;
  }
  Command& stderr_mode(Stdio mode) {
    stderr_ = mode;
    return *this;
  }
  // The child becomes the leader of a new process group (its pgid is its pid).
  Command& new_process_group(bool on = true) {
    new_group_ = on;
    return *this;
  }
  // The child starts a new session without a controlling terminal, and so also leads a new
  // process group.
  Command& new_session(bool on = true) {
    new_session_ = on;
    return *this;
  }
  Command& kill_on_drop(KillOnDrop mode) {
    kill_on_drop_ = mode;
    return *this;
  }

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<EnvVar>& environment() const { return env_; }
  const std::optional<std::filesystem::path>& cwd() const { return cwd_; }

  // Starts the child. A bare program name is found with `find_executable` on the PATH of the
  // command's environment (the daemon's PATH when the command sets none). Fails with the
  // system error of the failed step (ENOENT when the program is not found), or a SpawnRefusal
  // when the program, an argument, the directory or an environment name or value holds a NUL.
  // Requesting a pipe makes the daemon ignore SIGPIPE (a write to a child that is gone must
  // fail, not kill us); children start with default signal dispositions and an empty signal
  // mask, with no descriptor of the daemon's but the three standard streams, with the open-file
  // limit of set_child_open_file_limit, and with SIGKILL as their parent-death signal. Blocks
  // until the child has started its program (or failed to); callable from any thread.
  std::expected<Child, std::error_code> spawn() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<EnvVar> env_;
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::inherit;
  Stdio stdout_ = Stdio::inherit;
  Stdio stderr_ = Stdio::inherit;
  bool new_group_ = false;
  bool new_session_ = false;
  KillOnDrop kill_on_drop_ = KillOnDrop::process;
};

// Tests only: when set, asked first by every spawn with its command; a code it returns is that
// spawn's failure, and nothing is started.
inline std::function<std::optional<std::error_code>(const Command&)> spawn_fault_for_testing;

// How a child ended.
struct ExitStatus {
  int code = -1;   // exit code, -1 when ended by a signal
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool success() const { return code == 0; }
};

// An owned child process. Not thread-safe: one task uses it at a time.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Applies the kill-on-drop mode to a child that has not been reaped, then reaps it.
  ~Child();

  // The child's pid while it has not been reaped.
  std::optional<pid_t> id() const;
  // Whether the child leads its own process group.
  bool leads_group() const { return leads_group_; }

  // The daemon's ends of the piped streams (close-on-exec); empty when not piped or taken.
  fs::Fd take_stdin() { return std::move(stdin_); }
  fs::Fd take_stdout() { return std::move(stdout_); }
  fs::Fd take_stderr() { return std::move(stderr_); }

  // A descriptor that becomes readable once the child has exited (pidfd), or empty where the
  // system has none; owned by the child.
  int exit_descriptor() const { return pidfd_.get(); }

  // Whether the child has exited, without reaping it and without waiting.
  bool has_exited() const;
  // Reaps the child when it has exited, without waiting; its status once reaped.
  std::optional<ExitStatus> try_wait();
  // Waits for the child to exit and reaps it (blocking). Returns the status kept from an
  // earlier reap when there was one.
  ExitStatus wait();
  // Sends `signal` to the child (or to its group); ignored once reaped. Returns false when the
  // signal could not be sent.
  bool signal(int signal) const;
  bool signal_group(int signal) const;
  // SIGKILL to the child alone.
  bool start_kill() const;

  std::optional<ExitStatus> status() const { return status_; }

 private:
  friend class Command;
  Child(pid_t pid, fs::Fd pidfd, bool leads_group, KillOnDrop mode)
      : pid_(pid), pidfd_(std::move(pidfd)), leads_group_(leads_group), kill_on_drop_(mode) {}
  void reap_status(int raw);

  pid_t pid_ = -1;
  fs::Fd pidfd_;
  fs::Fd stdin_;
  fs::Fd stdout_;
  fs::Fd stderr_;
  bool leads_group_ = false;
  KillOnDrop kill_on_drop_ = KillOnDrop::process;
  std::optional<ExitStatus> status_;
};

}  // namespace velmor::support::process

template <>
struct std::is_error_code_enum<velmor::support::process::SpawnRefusal> : std::true_type {};
