#pragma once

// The runtime events a piece of code writes to standard error, for tests that check what is
// logged (event word, level, reason) rather than how a line looks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.hpp"
#include "support/process.hpp"

namespace velmor::test {

struct RuntimeEvent {
  std::string level;  // "INFO", "WARN", "ERROR"
  nlohmann::json fields;
};

// Installs the daemon's logger once per process. Call it before anything is logged (a test
// fixture's constructor), so every line has the daemon's own layout.
inline void ensure_logging() {
  static const bool logging = (support::initialize_logging(), true);
  (void)logging;
}

// Standard error, redirected to a private file while this lives. What was written so far can be
// read at any time, so a test can wait for a log line before it goes on.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int file = ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(file, 2);
    ::close(file);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::fflush(stderr);
    return read_file(dir_ / "stderr");
  }

 private:
  TempDir dir_;
  int saved_ = -1;
};

// The runtime events of a text written by the daemon's logger, in order.
inline std::vector<RuntimeEvent> runtime_events(const std::string& text) {
  std::istringstream lines(text);
  std::vector<RuntimeEvent> events;
  for (std::string line; std::getline(lines, line);) {
    // "<time> <LEVEL> velmor_daemon: {fields}"
    const auto target = line.find(" velmor_daemon: {");
    if (target == std::string::npos) continue;
    const auto prefix = line.substr(0, target);
    auto fields = nlohmann::json::parse(line.substr(line.find('{', target)), nullptr, false);
    if (fields.is_discarded()) continue;
    events.push_back({prefix.substr(prefix.find_last_of(' ') + 1), std::move(fields)});
  }
  return events;
}

// Runs `body` with standard error captured and returns the runtime events it wrote.
template <typename F>
std::vector<RuntimeEvent> captured_events(F&& body) {
  ensure_logging();
  std::string text;
  {
    StderrCapture capture;
    body();
    text = capture.text();
  }
  return runtime_events(text);
}

// The events of one event word, in order.
inline std::vector<RuntimeEvent> events_named(const std::vector<RuntimeEvent>& events,
                                              const std::string& event) {
  std::vector<RuntimeEvent> out;
  for (const auto& e : events) {
    if (e.fields.value("event", "") == event) out.push_back(e);
  }
  return out;
}

}  // namespace velmor::test
