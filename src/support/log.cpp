/*
 * Turns runtime events into one-line records on standard error, each carrying its fields as
 * compact JSON. An event goes from log_event through runtime_event_fields, which builds the
 * object, to log_fields, which filters by level and writes it. They share the one logger that
 * initialize_logging registers with spdlog; logger() looks it up on its first call and keeps what
 * it finds, so initialize_logging has to run before the first record is written.
 */
#include "support/log.hpp"

#include <spdlog/cfg/env.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmor::support {

namespace {

constexpr const char* kTarget = "velmor_daemon";

// Level words in upper case, padded like a compact layout's level column.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  // Each word fills five columns, so " INFO" and "ERROR" leave the target name at the same offset;
  // critical shares the word of err.
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace: word = "TRACE"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::info: word = " INFO"; break;
      case spdlog::level::warn: word = " WARN"; break;
      case spdlog::level::err: word = "ERROR"; break;
      case spdlog::level::critical: word = "ERROR"; break;
      default: word = "  OFF"; break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  // spdlog clones a formatter, custom flags included, when it hands it to more than one sink; this
  // flag holds no state, so a fresh object is a full copy.
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::shared_ptr<spdlog::logger> logger() {
  static std::shared_ptr<spdlog::logger> instance;
  static std::once_flag once;
  // The choice is made once per process: after a first call that found nothing registered, the
  // fallback stays in use even if initialize_logging runs later.
  std::call_once(once, [] {
    instance = spdlog::get(kTarget);
    if (!instance) {
      // Used before initialize_logging (tests of single modules): a plain stderr logger.
      instance = std::make_shared<spdlog::logger>(kTarget, std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
  });
  return instance;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return spdlog::level::debug;
    case LogLevel::info: return spdlog::level::info;
    case LogLevel::warn: return spdlog::level::warn;
    case LogLevel::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

void initialize_logging() {
  if (spdlog::get(kTarget)) {
    std::fputs("Unable to install global subscriber\n", stderr);
    std::abort();
  }
  // Set before the environment is read, so that a level from SPDLOG_LEVEL overrides this default.
  spdlog::set_level(spdlog::level::info);
  // Unknown level words are ignored by the loader, which leaves the "info" default in force.
  spdlog::cfg::load_env_levels();

  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // add_flag has to precede set_pattern, which compiles the pattern at once and would not yet know
  // %* as a custom flag.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %* %n: %v");
  auto instance = std::make_shared<spdlog::logger>(kTarget, std::move(sink));
  instance->flush_on(spdlog::level::trace);
  // Registration applies the registry's level and formatter; ours goes on afterwards.
  spdlog::initialize_logger(instance);
  instance->set_formatter(std::move(formatter));
  spdlog::set_default_logger(instance);
}

LogLevel level_from_word(std::string_view word) {
  if (word == "error") return LogLevel::error;
  if (word == "warn") return LogLevel::warn;
  return LogLevel::info;
}

void log_fields(LogLevel level, const nlohmann::ordered_json& fields) {
  auto log = logger();
  const auto spd_level = to_spdlog(level);
  // Checked before the dump so that a filtered event costs no JSON serialisation.
  if (!log->should_log(spd_level)) return;
  // Replace invalid UTF-8 rather than throw: a log line must never fail.
  log->log(spd_level, fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

nlohmann::ordered_json runtime_event_fields(const Uuid& host_id, std::string_view event,
                                            const std::optional<Uuid>& run_id,
                                            std::optional<std::string_view> reason) {
  nlohmann::ordered_json fields;
  fields["message"] = "runtime host event";
  fields["component"] = "runtime-host";
  fields["event"] = std::string(event);
  fields["host_id"] = host_id.to_string();
  fields["run_id"] = run_id ? run_id->to_string() : std::string();
  fields["reason"] = reason ? std::string(*reason) : std::string();
  return fields;
}

void log_event(const Uuid& host_id, std::string_view event, std::string_view level_word,
               const std::optional<Uuid>& run_id, std::optional<std::string_view> reason) {
  log_fields(level_from_word(level_word), runtime_event_fields(host_id, event, run_id, reason));
}

}  // namespace velmor::support
