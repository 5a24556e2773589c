// The CPU time a process has used so far, as the benches that run the daemon apart read it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace velmor::bench {

// utime + stime of every thread of process `pid` so far, in seconds.
inline double cpu_seconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU time of each live thread of process `pid` so far, in nanoseconds by thread id: the
// scheduler's own count (/proc/PID/task/TID/schedstat), where cpu_seconds counts clock ticks of
// 10 ms, too coarse for a row of a second or two.
inline std::map<int, double> thread_cpu_ns(int pid) {
  std::map<int, double> threads;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) threads[std::atoi(task.path().filename().c_str())] = ns;
  }
  return threads;
}

// The CPU time process `pid` took since `before` (thread_cpu_ns), in seconds. A thread that
// ended meanwhile counts only up to `before`.
inline double cpu_seconds_since(int pid, const std::map<int, double>& before) {
  double ns = 0;
  for (const auto& [thread, now] : thread_cpu_ns(pid)) {
    const auto then = before.find(thread);
    ns += now - (then == before.end() ? 0 : then->second);
  }
  return ns / 1e9;
}

}  // namespace velmor::bench
