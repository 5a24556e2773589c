// The daemon with a cost added to every connection it takes, a stand-in for a regression that
// the refusal bench's verdict must catch (each refusal is a connection of its own). Linked into a
// program of its own with the daemon's main, never into the daemon: its accept4 takes the place
// of the C library's for the daemon's code in that program alone. The cost is named by
// VELMOR_REFUSAL_STAND_IN, read once at start:
//   cpu:US       about US microseconds of extra computation per connection (calibrated at start
//                on this thread's CPU clock, then a fixed amount of work: no system call)
//   syscalls:N   N extra system calls per connection (getppid, which costs next to nothing)
// Unset, it costs nothing more than the daemon.
// For example, with build/release holding both programs:
//   VELMOR_REFUSAL_STAND_IN=cpu:25 bench/refusal_bench.sh build/release
//     reference=build/release stand-in=build/release/bin/refusal_stand_in

#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::uint64_t spin(std::uint64_t rounds) {
  std::uint64_t x = 1;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Kept: the compiler may not fold the loop away.
    asm volatile("" : "+r"(x));
  }
  return x;
}

double thread_cpu_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct Cost {
  std::uint64_t spin_rounds = 0;
  int system_calls = 0;
};

Cost read_cost() {
  Cost cost;
  const char* named = std::getenv("VELMOR_REFUSAL_STAND_IN");
  if (named == nullptr) return cost;
  if (std::strncmp(named, "cpu:", 4) == 0) {
    const double wanted_ns = std::strtod(named + 4, nullptr) * 1000;
    // Rounds per nanosecond of this thread's CPU, from the best of a few short tries.
    double best = 0;
    constexpr std::uint64_t kTry = 2'000'000;
    for (int i = 0; i < 5; ++i) {
      const double before = thread_cpu_ns();
      spin(kTry);
      const double took = thread_cpu_ns() - before;
      if (took > 0) best = std::max(best, static_cast<double>(kTry) / took);
    }
    cost.spin_rounds = static_cast<std::uint64_t>(wanted_ns * best);
  } else if (std::strncmp(named, "syscalls:", 9) == 0) {
    cost.system_calls = std::atoi(named + 9);
  } else {
    std::fprintf(stderr, "VELMOR_REFUSAL_STAND_IN: not cpu:US or syscalls:N: %s\n", named);
    std::exit(2);
  }
  return cost;
}

const Cost kCost = read_cost();

}  // namespace

extern "C" int accept4(int listener, sockaddr* address, socklen_t* length, int flags) {
  const int taken = static_cast<int>(::syscall(SYS_accept4, listener, address, length, flags));
  if (taken >= 0) {
    if (kCost.spin_rounds > 0) {
      const auto spun = spin(kCost.spin_rounds);
      asm volatile("" : : "r"(spun));
    }
    for (int i = 0; i < kCost.system_calls; ++i) ::syscall(SYS_getppid);
  }
  return taken;
}
