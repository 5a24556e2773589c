#pragma once

// The runtime events a piece of code writes to standard error, for tests that check what is
// logged (event word, level, reason) rather than how a line looks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/log.hpp"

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

// Runs `body` with standard error captured and returns the runtime events it wrote.
template <typename F>
std::vector<RuntimeEvent> captured_events(F&& body) {
  ensure_logging();
  testing::internal::CaptureStderr();
  body();
  std::istringstream lines(testing::internal::GetCapturedStderr());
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
