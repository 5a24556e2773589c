#include "support/process_spawn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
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

// The two ends of a pipe; both close-on-exec until dup3 puts one in place in the child.
struct Pipe {
  fs::Fd read;
  fs::Fd write;
};

// `fd` moved above the standard streams, so that putting the child's streams in place can never
// overwrite one that is still to be placed (with a standard stream closed, a new pipe may get 0).
std::expected<fs::Fd, std::error_code> above_standard_streams(fs::Fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return fs::Fd(moved);
}

std::expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(std::error_code(errno, std::system_category()));
  auto read = above_standard_streams(fs::Fd(fds[0]));
  auto write = above_standard_streams(fs::Fd(fds[1]));
  if (!read) return std::unexpected(read.error());
  if (!write) return std::unexpected(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

fs::Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return fs::Fd(static_cast<int>(fd));
#else
  (void)pid;
#endif
  return fs::Fd();
}

// The soft open-file limit children start with; kNoLimit: the daemon's own.
constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};
std::atomic<std::uint64_t> child_open_file_limit{kNoLimit};

// Everything the child does between its start and its program, prepared by the caller: the
// child shares the daemon's memory until it execs, so it may not allocate, lock or touch
// anything but this.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;  // null: the daemon's own
  int streams[3] = {-1, -1, -1};    // put in place as 0, 1, 2; -1: left as the daemon has it
  bool new_session = false;
  bool new_group = false;
  pid_t daemon = -1;  // the child's parent; any other means the daemon is gone
  std::uint64_t open_file_limit = kNoLimit;
  // The failed step's errno, written by the child before it exits. The daemon reads it once the
  // child has exec'd or exited, which is when clone returns.
  volatile int error = 0;
};

// The kernel's sigaction record for SIG_DFL with no flags and an empty mask, and an empty
// signal set, are all zeros on every architecture; this is larger than any of them.
struct ZeroRecord {
  unsigned long words[8];
};
constexpr ZeroRecord kZeroRecord{};

struct OpenFileLimit {
  std::uint64_t soft, hard;
};

// The code that runs in the child before exec is not instrumented and makes raw system calls
// only: a sanitizer's runtime, or the C library's wrappers it intercepts, would keep their
// bookkeeping in the memory of the daemon's thread that is suspended meanwhile.
#if defined(__clang__)
#define VELMOR_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread", "coverage")))
#else
#define VELMOR_CHILD_CODE __attribute__((no_sanitize("address", "undefined", "thread")))
#endif

// ThreadSanitizer takes clone(2) for a fork and resets its bookkeeping in the child, which here
// shares the daemon's memory: glibc's own entry, which it does not intercept, starts the child.
#if defined(__SANITIZE_THREAD__)
#define VELMOR_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMOR_THREAD_SANITIZER 1
#endif
#endif
#ifdef VELMOR_THREAD_SANITIZER
extern "C" int __clone(int (*)(void*), void*, int, void*, ...);
int start_clone(int (*body)(void*), void* stack, int flags, void* argument) {
  return __clone(body, stack, flags, argument);
}
#else
int start_clone(int (*body)(void*), void* stack, int flags, void* argument) {
  return ::clone(body, stack, flags, argument);
}
#endif

// Hands the failed step's error to the daemon and ends the child.
[[noreturn]] VELMOR_CHILD_CODE void give_up(ChildPlan* plan, int error) {
  plan->error = error != 0 ? error : EINVAL;
  while (true) ::syscall(SYS_exit_group, 127);
}

VELMOR_CHILD_CODE int run_child(void* argument) {
  auto* plan = static_cast<ChildPlan*>(argument);
  // Killed with the daemon; and a daemon that died before this was set leaves no child behind.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) give_up(plan, errno);
  if (::syscall(SYS_getppid) != plan->daemon) give_up(plan, ESRCH);
  if (plan->new_session) {
    if (::syscall(SYS_setsid) < 0) give_up(plan, errno);
  } else if (plan->new_group) {
    if (::syscall(SYS_setpgid, 0, 0) != 0) give_up(plan, errno);
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (plan->streams[stream] < 0) continue;
    if (::syscall(SYS_dup3, plan->streams[stream], stream, 0) < 0) give_up(plan, errno);
  }
  if (plan->directory != nullptr && ::syscall(SYS_chdir, plan->directory) != 0) {
    give_up(plan, errno);
  }
  // Whatever the daemon holds (sockets of the management API, other Runs' files and pipes) stays
  // out of the child even where a descriptor missed its close-on-exec flag.
  if (::syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    if (errno != ENOSYS && errno != EINVAL) give_up(plan, errno);
    OpenFileLimit limit{};
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit);
    const std::uint64_t end = limit.soft > 65536 || limit.soft == 0 ? 65536 : limit.soft;
    for (std::uint64_t fd = 3; fd < end; ++fd) ::syscall(SYS_close, static_cast<int>(fd));
  }
  if (plan->open_file_limit != kNoLimit) {
    OpenFileLimit limit{};
    if (::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &limit) == 0) {
      limit.soft = plan->open_file_limit < limit.hard ? plan->open_file_limit : limit.hard;
      ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &limit, nullptr);
    }
  }
  // Ignored signals survive exec: a child must not start with SIGPIPE ignored because we do.
  // Handlers are reset too, so that a signal arriving before exec never runs one of the daemon's
  // in the child.
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, signal, &kZeroRecord, nullptr, NSIG / 8);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &kZeroRecord, nullptr, NSIG / 8);
  ::syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  give_up(plan, errno);
}

#undef VELMOR_CHILD_CODE

// The one thread that starts children (see the header). It lives as long as the process: it is
// never joined and its state is never destroyed, so it is still there while static objects are
// destroyed at exit.
class Spawner {
 public:
  // The spawner of this process, started on first use; none when its thread cannot start. A
  // child of fork() gets one of its own: threads do not survive a fork.
  static Spawner* get() {
    static std::mutex starting;
    static std::atomic<Spawner*> current{nullptr};
    Spawner* spawner = current.load(std::memory_order_acquire);
    if (spawner != nullptr && spawner->process_ == ::getpid()) return spawner;
    std::lock_guard guard(starting);
    spawner = current.load(std::memory_order_acquire);
    if (spawner != nullptr && spawner->process_ == ::getpid()) return spawner;
    auto* started = new Spawner();
    if (!started->start()) {
      delete started;
      return nullptr;
    }
    current.store(started, std::memory_order_release);
    return started;
  }

  // Starts the child of `plan` on the spawner's thread; its pid, or the error of the start.
  std::expected<pid_t, std::error_code> spawn(ChildPlan& plan) {
    Job job{&plan};
    std::unique_lock lock(mutex_);
    queue_.push_back(&job);
    lock.unlock();
    wake_.notify_one();
    lock.lock();
    // The job lives on this frame: the spawner touches it only under the lock.
    finished_.wait(lock, [&job] { return job.done; });
    if (job.error != 0) return std::unexpected(std::error_code(job.error, std::system_category()));
    return job.pid;
  }

 private:
  struct Job {
    ChildPlan* plan;
    pid_t pid = -1;
    int error = 0;
    bool done = false;
  };

  static constexpr std::size_t kStackSize = 64 * 1024;

  bool start() {
    // One stack for every child, used by one at a time; its lowest page guards against overflow.
    const long page = ::sysconf(_SC_PAGESIZE);
    void* stack = ::mmap(nullptr, kStackSize + static_cast<std::size_t>(page),
                         PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return false;
    ::mprotect(stack, static_cast<std::size_t>(page), PROT_NONE);
    stack_top_ = static_cast<char*>(stack) + kStackSize + page;
    try {
      std::thread(&Spawner::run, this).detach();
    } catch (const std::system_error&) {
      ::munmap(stack, kStackSize + static_cast<std::size_t>(page));
      return false;
    }
    return true;
  }

  [[noreturn]] void run() {
    // A child starts with its parent thread's signal mask: all blocked, so that no signal runs
    // one of the daemon's handlers in the child before it has set its own dispositions. The
    // thread itself takes no signal meant for the process either.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ::pthread_setname_np(::pthread_self(), "velmor-spawn");
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Job* job = queue_.front();
      queue_.pop_front();
      lock.unlock();
      const auto [pid, error] = start_child(*job->plan);
      lock.lock();
      job->pid = pid;
      job->error = error;
      job->done = true;
      // Notified without the lock, so that a caller does not wake only to wait for it. The job
      // may be gone by then; the condition variable is the spawner's.
      lock.unlock();
      finished_.notify_all();
      lock.lock();
    }
  }

  // The child's pid, or the errno of its failed start.
  std::pair<pid_t, int> start_child(ChildPlan& plan) {
    plan.error = 0;
    // CLONE_VFORK: this thread resumes once the child has exec'd or exited, so the stack is free
    // again and the child's error is final.
    const int pid = start_clone(run_child, stack_top_, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
    if (pid < 0) return {-1, errno};
    if (plan.error != 0) {
      int raw = 0;
      while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      return {-1, plan.error};
    }
    return {pid, 0};
  }

  const pid_t process_ = ::getpid();
  void* stack_top_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;      // a job was queued
  std::condition_variable finished_;  // a job is done
  std::deque<Job*> queue_;
};

std::optional<SpawnRefusal> refusal_of(const std::filesystem::path& program,
                                       const std::vector<std::string>& args,
                                       const std::optional<std::filesystem::path>& cwd,
                                       const std::vector<EnvVar>& env) {
  if (!refuse_nul("program", program.native())) return SpawnRefusal::nul_in_program;
  for (const auto& arg : args) {
    if (!refuse_nul("argument", arg)) return SpawnRefusal::nul_in_argument;
  }
  if (cwd && !refuse_nul("directory", cwd->native())) return SpawnRefusal::nul_in_directory;
  for (const auto& var : env) {
    if (!refuse_nul("variable", var.name) || !refuse_nul("variable", var.value)) {
      return SpawnRefusal::nul_in_environment;
    }
  }
  return std::nullopt;
}

class SpawnRefusalCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "velmor.spawn"; }
  std::string message(int value) const override {
    switch (static_cast<SpawnRefusal>(value)) {
      case SpawnRefusal::nul_in_program:
        return "the program path holds a NUL character";
      case SpawnRefusal::nul_in_argument:
        return "an argument holds a NUL character";
      case SpawnRefusal::nul_in_directory:
        return "the working directory holds a NUL character";
      case SpawnRefusal::nul_in_environment:
        return "an environment variable holds a NUL character";
    }
    return "the child cannot be started";
  }
};

}  // namespace

const std::error_category& spawn_refusal_category() {
  static const SpawnRefusalCategory category;
  return category;
}

std::error_code make_error_code(SpawnRefusal refusal) {
  return {static_cast<int>(refusal), spawn_refusal_category()};
}

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur >= limit.rlim_max) return;
  const auto original = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  // Children keep their own limit unless the daemon's has changed.
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) set_child_open_file_limit(original);
}

void set_child_open_file_limit(std::optional<std::uint64_t> soft) {
  child_open_file_limit.store(soft.value_or(kNoLimit), std::memory_order_relaxed);
}

std::expected<Child, std::error_code> Command::spawn() const {
  const auto sys = [](int code) {
    return std::unexpected(std::error_code(code, std::system_category()));
  };
  if (spawn_fault_for_testing) {
    if (auto fault = spawn_fault_for_testing(*this)) return std::unexpected(*fault);
  }
  if (auto refused = refusal_of(program_, args_, cwd_, env_)) {
    return std::unexpected(make_error_code(*refused));
  }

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

  ChildPlan plan;
  fs::Fd parent_ends[3];
  fs::Fd child_ends[3];
  const Stdio modes[3] = {stdin_, stdout_, stderr_};
  for (int stream = 0; stream < 3; ++stream) {
    switch (modes[stream]) {
      case Stdio::inherit:
        break;
      case Stdio::null: {
        fs::Fd opened(::open("/dev/null", (stream == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!opened) return sys(errno);
        auto null = above_standard_streams(std::move(opened));
        if (!null) return std::unexpected(null.error());
        child_ends[stream] = std::move(*null);
        break;
      }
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
        break;
      }
    }
    plan.streams[stream] = child_ends[stream].get();
  }

  std::vector<std::string> argv_strings;
  argv_strings.reserve(args_.size() + 1);
  argv_strings.push_back(program_text);
  for (const auto& a : args_) argv_strings.push_back(a);
  std::vector<std::string> env_strings;
  env_strings.reserve(env_.size());
  for (const auto& var : env_) env_strings.push_back(var.name + "=" + var.value);
  std::vector<char*> argv;
  argv.reserve(argv_strings.size() + 1);
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env_strings.size() + 1);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  plan.program = resolved.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.directory = cwd_ ? cwd_->c_str() : nullptr;
  plan.new_session = new_session_;
  plan.new_group = new_group_;
  plan.daemon = ::getpid();
  plan.open_file_limit = child_open_file_limit.load(std::memory_order_relaxed);

  Spawner* spawner = Spawner::get();
  if (spawner == nullptr) return sys(EAGAIN);
  auto pid = spawner->spawn(plan);
  if (!pid) return std::unexpected(pid.error());

  Child child(*pid, open_pidfd(*pid), new_group_ || new_session_, kill_on_drop_);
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

Error spawn_error(const std::filesystem::path& program, std::error_code error) {
  auto name = utf8::lossy(program.string());
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return system_error(std::move(name), error.value());
  }
  return Error(name + ": " + error.message());
}

}  // namespace velmor::support::process
