#pragma once

// Tests wait for the event they check (a file, a log line, a request), never for a time: the
// machine that runs them may be heavily loaded. A limit only turns a hang into a failure.

#include <chrono>
#include <functional>
#include <thread>

namespace velmor::test {

// How long a test waits for something it expects to happen. Only a hang reaches it.
inline constexpr std::chrono::seconds kHangLimit{60};

// A limit handed to the code under test where the test checks that it is *not* what ended an
// operation: reaching it takes longer than a test ever waits.
inline constexpr std::chrono::seconds kBeyondHangLimit = 2 * kHangLimit;

// Polls `done` every few milliseconds until it holds or `limit` passes; returns its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kHangLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velmor::test
