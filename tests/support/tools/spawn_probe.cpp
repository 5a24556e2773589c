// A parent for tests of what becomes of a child when its parent dies: starts one child through
// the daemon's process layer and lives until it is killed.
//
//   spawn_probe <program> [arguments...]
//
// The child is started from a thread that ends at once (as the threads of the daemon's pools
// may), with its standard input and output piped to the probe. Once that thread is gone, the
// probe writes the line "alive" to the child and prints "<child pid> <the child's answer line>"
// (an empty answer when the child is gone). Then it waits until it is killed.

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/process_spawn.hpp"

namespace process = velmor::support::process;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: spawn_probe <program> [arguments...]\n");
    return 2;
  }
  std::optional<process::Child> child;
  pid_t starter = 0;
  std::thread([&] {
    starter = static_cast<pid_t>(::syscall(SYS_gettid));
    process::Command command(argv[1]);
    for (int i = 2; i < argc; ++i) command.arg(argv[i]);
    command.env("PATH", "/usr/bin:/bin")
        .stdin_mode(process::Stdio::pipe)
        .stdout_mode(process::Stdio::pipe)
        .kill_on_drop(process::KillOnDrop::none);
    auto started = command.spawn();
    if (started) child.emplace(std::move(*started));
  }).join();
  if (!child) {
    std::fprintf(stderr, "spawn_probe: the child did not start\n");
    return 1;
  }
  // The thread has left this list once the kernel is done with its exit, a parent-death signal
  // included.
  const auto task = "/proc/self/task/" + std::to_string(starter);
  while (std::filesystem::exists(task)) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto in = child->take_stdin();
  const auto out = child->take_stdout();
  [[maybe_unused]] const auto written = ::write(in.get(), "alive\n", 6);
  std::string answer;
  char c = 0;
  while (true) {
    const auto n = ::read(out.get(), &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    answer.push_back(c);
  }
  std::printf("%d %s\n", static_cast<int>(*child->id()), answer.c_str());
  std::fflush(stdout);
  while (true) ::pause();
}
