#pragma once

// FIFOs planted where the daemon expects a file of its own. A reader that opens one without
// O_NONBLOCK waits for a writer for ever; these helpers turn that hang into a test failure that
// ends, instead of a test binary that never does.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace velmor::test {

// Replaces whatever is at `path` with a FIFO (its directory is created when missing).
inline void plant_fifo(const std::filesystem::path& path) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// Opens each FIFO from the other side and closes it again, which ends the wait of a reader or
// a writer blocked in opening it (a reader then reads end of file).
inline void release_fifo_waiters(const std::vector<std::filesystem::path>& fifos) {
  for (const auto& fifo : fifos) {
    for (const int side : {O_RDONLY, O_WRONLY}) {
      const int fd = ::open(fifo.c_str(), side | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
}

// Runs `read` and returns its result. When it has not returned within `limit` it is blocked on
// one of `fifos`: that is reported as a failure, and the FIFOs are released until it returns.
template <typename F>
auto unless_blocked_on(const std::vector<std::filesystem::path>& fifos, F read,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto running = std::async(std::launch::async, std::move(read));
  if (running.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on a FIFO for " << limit.count() << " ms";
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      release_fifo_waiters(fifos);
    }
  }
  return running.get();
}

}  // namespace velmor::test
