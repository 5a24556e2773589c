/*
 * Starts child processes for tests, either run to completion with their output captured or kept in
 * the background as a server, and supplies the scoped directories, variables and file helpers
 * around them. Both kinds of child go through support::process::Command, and the variables they
 * are given come from the caller's map, which base_env can build. run_process feeds input first,
 * then drains both output pipes in one poll loop, and only then collects the exit status. The
 * scoped classes change state of the whole process, so nested ones must end in reverse order for
 * the right values to come back.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process_spawn.hpp"

extern char** environ;

namespace velmor::test {

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  using support::process::Stdio;
  support::process::Command command(argv.at(0));
  for (std::size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
  for (const auto& [name, value] : options.env) command.env(name, value);
  if (!options.cwd.empty()) command.current_dir(options.cwd);
  command.stdin_mode(options.stdin_text ? Stdio::pipe : Stdio::null)
      .stdout_mode(Stdio::pipe)
      .stderr_mode(Stdio::pipe);
  auto child = command.spawn();
  if (!child) throw std::runtime_error("spawn failed: " + child.error().message());
  auto out = child->take_stdout();
  auto err = child->take_stderr();

  // Standard input is a pipe only when stdin_text holds a value, so the dereference below is
  // valid. Leaving this block closes the pipe, which is how the child sees end of input.
  if (auto in = child->take_stdin()) {
    // Small inputs only: written before reading output.
    const auto& text = *options.stdin_text;
    std::size_t done = 0;
    while (done < text.size()) {
      const auto n = write(in.get(), text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    // The cast truncates, so with 0.4 ms left the count is 0 and the timeout already applies.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (!killed && left.count() <= 0) {
      result.timed_out = true;
      child->start_kill();
      killed = true;
    } else if (!killed && options.kill_when && options.kill_when(result)) {
      child->start_kill();
      killed = true;
    }
    // While `kill_when` is watched, it is asked again every few milliseconds.
    int wait_ms = killed ? 1000 : static_cast<int>(left.count());
    // With 5000 ms left the wait becomes 20 ms; with 7 ms left it stays 7, so the deadline is
    // still met.
    if (!killed && options.kill_when) wait_ms = std::min(wait_ms, 20);
    const int ready = poll(fds, 2, wait_ms);
    // An interrupted poll leaves no usable revents; starting over also recomputes the time left.
    if (ready < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed pipe may report POLLHUP without POLLIN, and it must still be read to reach its
      // end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[65536];
      const auto n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // poll skips negative descriptors, so the finished stream drops out while the other one is
        // still drained.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  // Waiting comes after both streams have ended, since a child blocked on a full pipe would never
  // exit.
  const auto status = child->wait();
  result.exit_code = status.code;
  result.signal = status.signal;
  return result;
}

std::map<std::string, std::string> base_env(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Keep sanitizer reports readable and fatal in children too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  // Applied last, so a PATH or HOME in extra replaces the one of this process.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

TempDir::TempDir() {
  // The directory is created under TMPDIR when that is set, so a live ScopedTmpdir decides where
  // it goes. mkdtemp replaces the X's in the string itself.
  std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken away its own access to the directory, which would stop the removal. The
  // error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ignored);
  std::filesystem::remove_all(path_, ignored);
}

ListeningServer::ListeningServer(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::string>& env,
                                 const std::string& stderr_path) {
  using support::process::Stdio;
  // The shell only redirects standard error, so the server starts through the one process
  // helper like every other child.
  support::process::Command command("/bin/sh");
  // The word after the script is $0 and the next one is $1, the path or a placeholder. shift drops
  // $1, so "$@" is exactly argv, and exec keeps the shell's pid for the server.
  command.arg("-c").arg(stderr_path.empty() ? R"(shift; exec "$@")" : R"(p=$1; shift; exec "$@" 2>>"$p")")
      .arg("sh")
      .arg(stderr_path.empty() ? "-" : stderr_path);
  for (const auto& a : argv) command.arg(a);
  for (const auto& [name, value] : env) command.env(name, value);
  command.stdin_mode(Stdio::pipe).stdout_mode(Stdio::pipe);
  auto started = command.spawn();
  if (!started) throw std::runtime_error("cannot start " + argv.at(0));
  stdin_ = started->take_stdin();
  const auto out = started->take_stdout();
  child_.emplace(std::move(*started));
  std::string line;
  char c;
  while (read(out.get(), &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("listening ", 0) != 0) {
    throw std::runtime_error(argv.at(0) + " did not start: " + line);
  }
  // The prefix is 10 characters long: "listening 8080" leaves "8080".
  port_ = std::stoi(line.substr(10));
}

ListeningServer::~ListeningServer() {
  // Closing standard input first lets the server see its end before the child is dropped.
  stdin_ = support::fs::Fd();
  // Killed and reaped by its owner.
  child_.reset();
}

std::optional<pid_t> parent_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The program name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last one: "42 (a) b) S 7" leaves "S 7", and the parent is 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  pid_t parent = 0;
  if (!(fields >> state >> parent)) return std::nullopt;
  return parent;
}

std::string read_file(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which lets callers poll for one that
  // does not exist yet.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

ScopedTmpdir::ScopedTmpdir(const std::string& path) {
  // An empty optional means TMPDIR was unset, which the destructor restores differently from an
  // empty value.
  if (const char* old = std::getenv("TMPDIR")) saved_ = old;
  ::setenv("TMPDIR", path.c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
  if (saved_) {
    ::setenv("TMPDIR", saved_->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

ScopedEnvironment::ScopedEnvironment(const std::vector<support::process::EnvVar>& env) {
  // The entries are copied because clearenv drops the array. environ itself may be null after an
  // earlier clearenv.
  for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
  ::clearenv();
  for (const auto& var : env) ::setenv(var.name.c_str(), var.value.c_str(), 1);
}

ScopedEnvironment::~ScopedEnvironment() {
  ::clearenv();
  for (auto& entry : saved_) {
    // Only the first '=' found splits the entry, so "A=b=c" restores A as "b=c".
    const auto eq = entry.find('=', 1);
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace velmor::test
