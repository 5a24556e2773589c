#pragma once

// Shared by the runs tests: captured runtime events, and running a coroutine to completion.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <boost/asio/strand.hpp>

#include "support/runtime.hpp"

namespace velmor::test {

// Every log line's fields, as JSON, for assertions on runtime events.
class CapturedLog {
 public:
  static CapturedLog& instance() {
    static CapturedLog log;
    return log;
  }
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The fields of every line whose "event" is `event`.
  std::vector<nlohmann::json> events(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) {
      auto fields = nlohmann::json::parse(line, nullptr, false);
      if (fields.is_object() && fields.value("event", "") == event) out.push_back(fields);
    }
    return out;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string out;
    for (const auto& line : lines_) out += line + "\n";
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    CapturedLog::instance().add(std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

// Registers the daemon's logger with the capturing sink before anything logs.
inline bool install_log_capture() {
  if (!spdlog::get("velmor_daemon")) {
    auto logger =
        std::make_shared<spdlog::logger>("velmor_daemon", std::make_shared<CaptureSink>());
    logger->set_level(spdlog::level::debug);
    spdlog::register_logger(logger);
  }
  return true;
}
inline const bool kLogCaptureInstalled = install_log_capture();

// Runs `body` on a strand of a fresh two-thread runtime and returns its value.
template <typename T>
T run_async(boost::asio::awaitable<T> body) {
  support::Runtime runtime(2);
  auto strand = boost::asio::make_strand(runtime.executor());
  return runtime.block_on(
      boost::asio::co_spawn(strand, std::move(body), boost::asio::use_awaitable));
}

}  // namespace velmor::test
