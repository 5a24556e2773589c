#include "support/process_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/utf8.hpp"

extern char** environ;

namespace velmor::support::process {

namespace stdfs = std::filesystem;

std::vector<EnvVar> current_environment() {
  std::vector<EnvVar> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // A name may itself begin with "=", so the separator is searched from the second byte.
    const auto eq = text.find('=', 1);
    if (eq == std::string_view::npos) continue;
    out.push_back({std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))});
  }
  return out;
}

std::optional<std::string> find_variable(const std::vector<EnvVar>& env, std::string_view name) {
  for (const auto& var : env) {
    if (var.name == name) return var.value;
  }
  return std::nullopt;
}

namespace {

std::optional<stdfs::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      pw.pw_dir != nullptr) {
    return stdfs::path(pw.pw_dir);
  }
  return std::nullopt;
}

bool is_executable_file(const stdfs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(candidate.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<stdfs::path> find_executable(std::string_view name,
                                           const std::optional<std::string>& path_value,
                                           const stdfs::path& cwd) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    stdfs::path candidate(name);
    if (candidate.is_relative()) candidate = cwd / candidate;
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  if (!path_value) return std::nullopt;
  std::optional<stdfs::path> home;
  bool home_looked_up = false;
  std::string_view rest(*path_value);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    if (!entry.empty()) {
      stdfs::path dir;
      if (entry == "~" || entry.starts_with("~/")) {
        if (!home_looked_up) {
          home = home_directory();
          home_looked_up = true;
        }
        if (home) {
          dir = *home;
          if (entry.size() > 2) dir /= entry.substr(2);
        }
      } else {
        dir = stdfs::path(entry);
      }
      // Empty and relative entries would search the working directory, where an agent may
      // have planted a program of the same name.
      if (!dir.empty() && dir.is_absolute()) {
        auto candidate = dir / name;
        if (is_executable_file(candidate)) return candidate;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Command& Command::env(std::string name, std::string value) {
  for (auto& var : env_) {
    if (var.name == name) {
      var.value = std::move(value);
      return *this;
    }
  }
  env_.push_back({std::move(name), std::move(value)});
  return *this;
}

namespace {

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// The two ends of a pipe; both close-on-exec until dup2 puts one in place in the child.
struct Pipe {
  fs::Fd read;
  fs::Fd write;
};

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  return Pipe{fs::Fd(fds[0]), fs::Fd(fds[1])};
}

// RAII for the posix_spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

fs::Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return fs::Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return fs::Fd();
}

}  // namespace

std::expected<Child, std::error_code> Command::spawn() const {
  const auto sys = [](int code) {
    return std::unexpected(std::error_code(code, std::system_category()));
  };

  stdfs::path resolved = program_;
  const std::string program_text = program_.string();
  if (program_text.find('/') == std::string::npos) {
    auto path_value = find_variable(env_, "PATH");
    if (!path_value) {
      if (const char* daemon_path = std::getenv("PATH")) path_value = daemon_path;
    }
    auto found = find_executable(program_text, path_value, stdfs::path("/"));
    if (!found) return sys(ENOENT);
    resolved = std::move(*found);
  }

  const bool any_pipe = stdin_ == Stdio::pipe || stdout_ == Stdio::pipe || stderr_ == Stdio::pipe;
  if (any_pipe) ignore_sigpipe_once();

  SpawnSetup setup;
  fs::Fd parent_ends[3];
  fs::Fd child_ends[3];
  const Stdio modes[3] = {stdin_, stdout_, stderr_};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case Stdio::inherit:
        break;
      case Stdio::null:
        posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                         stream == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::pipe: {
        auto pipe = make_pipe();
        if (!pipe) return std::unexpected(pipe.error());
        if (stream == 0) {
          child_ends[0] = std::move(pipe->read);
          parent_ends[0] = std::move(pipe->write);
        } else {
          child_ends[stream] = std::move(pipe->write);
          parent_ends[stream] = std::move(pipe->read);
        }
        posix_spawn_file_actions_adddup2(&setup.actions, child_ends[stream].get(), stream);
        break;
      }
    }
  }
  if (cwd_) posix_spawn_file_actions_addchdir_np(&setup.actions, cwd_->c_str());
  // Whatever the daemon holds (sockets of the management API, other Runs' files and pipes) stays
  // out of the child even where a descriptor missed its close-on-exec flag, or got it only after
  // another thread's spawn had begun. The standard streams are already in place at this point.
  if (const int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3); rc != 0) {
    return sys(rc);
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  // Ignored signals survive exec; a child must not start with SIGPIPE ignored because we do.
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (new_session_) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (new_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);

  std::vector<std::string> argv_strings;
  argv_strings.push_back(program_text);
  for (const auto& a : args_) argv_strings.push_back(a);
  std::vector<std::string> env_strings;
  env_strings.reserve(env_.size());
  for (const auto& var : env_) env_strings.push_back(var.name + "=" + var.value);
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, resolved.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) return sys(rc);

  Child child(pid, open_pidfd(pid), new_group_ || new_session_, kill_on_drop_);
  child.stdin_ = std::move(parent_ends[0]);
  child.stdout_ = std::move(parent_ends[1]);
  child.stderr_ = std::move(parent_ends[2]);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      leads_group_(other.leads_group_),
      kill_on_drop_(other.kill_on_drop_),
      status_(other.status_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0) return;
  switch (kill_on_drop_) {
    case KillOnDrop::none: {
      // Still reaped, off the caller's thread, so that no zombie stays behind.
      const pid_t pid = pid_;
      std::thread([pid] {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
      }).detach();
      pid_ = -1;
      return;
    }
    case KillOnDrop::group:
      if (leads_group_) {
        ::kill(-pid_, SIGKILL);
      }
      ::kill(pid_, SIGKILL);
      break;
    case KillOnDrop::process:
      ::kill(pid_, SIGKILL);
      break;
  }
  // SIGKILL cannot be caught, so this wait is short.
  wait();
}

std::optional<pid_t> Child::id() const {
  if (pid_ <= 0) return std::nullopt;
  return pid_;
}

bool Child::has_exited() const {
  if (pid_ <= 0) return true;
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
    return true;
  return info.si_pid != 0;
}

void Child::reap_status(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) {
    status.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    status.signal = WTERMSIG(raw);
  }
  status_ = status;
  pid_ = -1;
  pidfd_ = fs::Fd();
}

std::optional<ExitStatus> Child::try_wait() {
  if (pid_ <= 0) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reap_status(raw);
  } else if (r < 0) {
    // Not our child any more (reaped elsewhere): nothing is left to wait for.
    status_ = ExitStatus{};
    pid_ = -1;
    pidfd_ = fs::Fd();
  }
  return status_;
}

ExitStatus Child::wait() {
  if (pid_ <= 0) return status_.value_or(ExitStatus{});
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    reap_status(raw);
  } else {
    status_ = ExitStatus{};
    pid_ = -1;
    pidfd_ = fs::Fd();
  }
  return *status_;
}

bool Child::signal(int signal) const {
  if (pid_ <= 0) return false;
  return ::kill(pid_, signal) == 0;
}

bool Child::start_kill() const { return signal(SIGKILL); }

bool Child::signal_group(int signal) const {
  if (pid_ <= 0) return false;
  return ::kill(-pid_, signal) == 0;
}

Error command_start_error(const std::filesystem::path& program, std::error_code error) {
  std::string name = program.filename().string();
  if (name.empty()) name = program.string();
  name = utf8::lossy(name);
  if (error == std::errc::no_such_file_or_directory) {
    return Error("无法启动 " + name +
                 "：未找到可执行文件。请确认已安装并可通过 Runtime Host 的 PATH 访问。");
  }
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return Error("无法启动 " + name + "：没有执行权限。");
  }
  return Error("无法启动 " + name + "：" + error.message());
}

}  // namespace velmor::support::process
