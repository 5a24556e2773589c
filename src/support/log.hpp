#pragma once

// Structured runtime events on standard error. Every line: UTC timestamp, level, target,
// then the event's fields as one JSON object. Never pass a secret in a field.

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "support/uuid.hpp"

namespace velmor::support {

enum class LogLevel { debug, info, warn, error };

// Installs the process-wide logger (target "velmor_daemon") with the filter of SPDLOG_LEVEL,
// falling back to "info" when it is unset or unparsable. Call once, before anything is logged;
// a second call ends the process with "Unable to install global subscriber".
void initialize_logging();

// "error" -> error, "warn" -> warn, any other word -> info (exact, case-sensitive).
LogLevel level_from_word(std::string_view word);

// Writes one event whose fields are `fields` (an object), in their order.
void log_fields(LogLevel level, const nlohmann::ordered_json& fields);

// The runtime event: message, component, event, host_id, run_id ("" when absent),
// reason ("" when absent), at the level named by `level_word`.
void log_event(const Uuid& host_id, std::string_view event, std::string_view level_word,
               const std::optional<Uuid>& run_id = std::nullopt,
               std::optional<std::string_view> reason = std::nullopt);

// The six runtime-event fields, for callers that add fields of their own after them.
nlohmann::ordered_json runtime_event_fields(const Uuid& host_id, std::string_view event,
                                            const std::optional<Uuid>& run_id,
                                            std::optional<std::string_view> reason);

}  // namespace velmor::support
