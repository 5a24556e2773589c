#pragma once

// Trace events of a Run: spans that start and finish, messages, and the closing of the trace.
// Shapes only: every text is free text here; what a Run accepts is the trace buffer's decision.

#include <optional>
#include <string>
#include <variant>

#include "protocol/trace_coverage.hpp"
#include "protocol/wire.hpp"
#include "support/uuid.hpp"

namespace velmor::protocol {

// The body of an event.
struct TraceDetail {
  std::string format;
  std::string content;
  bool truncated = false;

  friend bool operator==(const TraceDetail&, const TraceDetail&) = default;
  static constexpr auto wire_description() {
    return wire::record<TraceDetail>("TraceDetail", wire::required("format", &TraceDetail::format),
                                     wire::required("content", &TraceDetail::content),
                                     wire::required("truncated", &TraceDetail::truncated));
  }
};

inline constexpr wire::UnionInfo kTraceEventUnion{"TraceEvent", "kind"};

namespace trace_event {

struct SpanStarted {
  support::Uuid event_id;
  support::Uuid span_id;
  std::optional<support::Uuid> parent_span_id;
  std::string span_kind;
  std::optional<std::string> name;
  std::string occurred_at;
  std::string summary;
  std::optional<TraceDetail> detail;

  friend bool operator==(const SpanStarted&, const SpanStarted&) = default;
  static constexpr auto wire_description() {
    return wire::variant<SpanStarted>(
        kTraceEventUnion, "SpanStarted", "span.started",
        wire::required("event_id", &SpanStarted::event_id),
        wire::required("span_id", &SpanStarted::span_id),
        wire::optional("parent_span_id", &SpanStarted::parent_span_id),
        wire::required("span_kind", &SpanStarted::span_kind),
        wire::optional("name", &SpanStarted::name),
        wire::required("occurred_at", &SpanStarted::occurred_at),
        wire::required("summary", &SpanStarted::summary),
        wire::optional("detail", &SpanStarted::detail));
  }
};

struct SpanFinished {
  support::Uuid event_id;
  support::Uuid span_id;
  std::string span_kind;
  std::optional<std::string> name;
  std::string occurred_at;
  std::string status;
  std::string summary;
  std::optional<TraceDetail> detail;

  friend bool operator==(const SpanFinished&, const SpanFinished&) = default;
  static constexpr auto wire_description() {
    return wire::variant<SpanFinished>(kTraceEventUnion, "SpanFinished", "span.finished",
                                       wire::required("event_id", &SpanFinished::event_id),
                                       wire::required("span_id", &SpanFinished::span_id),
                                       wire::required("span_kind", &SpanFinished::span_kind),
                                       wire::optional("name", &SpanFinished::name),
                                       wire::required("occurred_at", &SpanFinished::occurred_at),
                                       wire::required("status", &SpanFinished::status),
                                       wire::required("summary", &SpanFinished::summary),
                                       wire::optional("detail", &SpanFinished::detail));
  }
};

struct MessageEmitted {
  support::Uuid event_id;
  std::optional<support::Uuid> parent_span_id;
  std::string occurred_at;
  std::string summary;
  std::optional<TraceDetail> detail;

  friend bool operator==(const MessageEmitted&, const MessageEmitted&) = default;
  static constexpr auto wire_description() {
    return wire::variant<MessageEmitted>(
        kTraceEventUnion, "MessageEmitted", "message.emitted",
        wire::required("event_id", &MessageEmitted::event_id),
        wire::optional("parent_span_id", &MessageEmitted::parent_span_id),
        wire::required("occurred_at", &MessageEmitted::occurred_at),
        wire::required("summary", &MessageEmitted::summary),
        wire::optional("detail", &MessageEmitted::detail));
  }
};

struct TraceClosed {
  support::Uuid event_id;
  std::string occurred_at;

  friend bool operator==(const TraceClosed&, const TraceClosed&) = default;
  static constexpr auto wire_description() {
    return wire::variant<TraceClosed>(kTraceEventUnion, "TraceClosed", "trace.closed",
                                      wire::required("event_id", &TraceClosed::event_id),
                                      wire::required("occurred_at", &TraceClosed::occurred_at));
  }
};

}  // namespace trace_event

// One trace event, tagged on the wire by "kind".
using TraceEvent = std::variant<trace_event::SpanStarted, trace_event::SpanFinished,
                                trace_event::MessageEmitted, trace_event::TraceClosed>;

// Reads an event from a JSON value (the first fault, as the wire reader words it). Pure.
support::Result<TraceEvent> read_trace_event(const nlohmann::json& value);

// The event as a JSON object: "kind", then the variant's keys; absent optional keys are left out
// and UUIDs are hyphenated lower-case. Never fails.
nlohmann::json write_trace_event(const TraceEvent& event);

}  // namespace velmor::protocol
