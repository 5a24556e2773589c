#pragma once

// How the process gives freed memory back to the system: when work goes quiet, never on the hot
// path. glibc keeps what a burst of large blocks freed for the next burst (its adaptive mmap and
// trim thresholds make a large body cost what its parse costs); once no large body or long job has
// run for a second, what is free goes back, at most once a second. A daemon that idles for weeks
// after a burst then holds what its idle work needs. Nothing is set in the environment, so
// children keep their own allocators' defaults.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace velmor::support {

// Gives memory back (`give_back`) once `quiet` has passed with no work begun or ended, and at
// least `quiet` after the last give-back; once after each stretch of work, never while work runs.
// Its thread waits without waking while nothing happens. Thread-safe.
class QuietGiveBack {
 public:
  QuietGiveBack(std::chrono::milliseconds quiet, std::function<void()> give_back);
  ~QuietGiveBack();
  QuietGiveBack(const QuietGiveBack&) = delete;
  QuietGiveBack& operator=(const QuietGiveBack&) = delete;

  // A piece of work that may take much memory starts, or ends. Every begin is matched by one end.
  void begin();
  void end();
  // How many times memory was given back so far.
  std::size_t given_back() const;

 private:
  void run();

  const std::chrono::milliseconds quiet_;
  const std::function<void()> give_back_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t running_ = 0;
  bool pending_ = false;
  bool stopping_ = false;
  std::size_t given_back_ = 0;
  std::chrono::steady_clock::time_point last_activity_;
  std::chrono::steady_clock::time_point last_give_back_;
  std::thread thread_;
};

// The process's own give-back: `malloc_trim` after a quiet second. Lives as long as the process.
QuietGiveBack& process_give_back();

// Keeps the process to two malloc arenas. glibc gives a thread arena's top chunk back only on a
// free past its trim threshold, never in `malloc_trim`, so what a burst left in the arenas of
// the runtime's threads would stay after the give-back. Called first in the `main` of every
// program that hosts the servers, before any thread starts; set in the process, never through
// the environment, which children would inherit.
void keep_two_malloc_arenas();

// Work that may take much memory (a large request body or answer, a source job), from its
// construction to its destruction, for the process's give-back. Cheap: a lock and a counter.
class LargeWork {
 public:
  LargeWork() { process_give_back().begin(); }
  ~LargeWork() {
    if (active_) process_give_back().end();
  }
  LargeWork(LargeWork&& other) noexcept : active_(other.active_) { other.active_ = false; }
  LargeWork& operator=(LargeWork&&) = delete;
  LargeWork(const LargeWork&) = delete;
  LargeWork& operator=(const LargeWork&) = delete;

 private:
  bool active_ = true;
};

}  // namespace velmor::support
