/*
 * Checks that trace events of four kinds survive reading and writing, and that faulty ones are
 * refused with an exact message. Most cases are built by event() as JSON text, parsed to a value
 * and given to read_trace_event, so those errors have no position. Repeated keys are tested apart
 * through wire::read_text, since they are gone once the text has been parsed.
 */
#include "protocol/trace_event.hpp"

#include <gtest/gtest.h>

namespace velmor::protocol {
namespace {

// The ids differ only in the last digit, which is enough to show an event id and a span id that
// were swapped.
const std::string kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const std::string kSpan = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";

// Puts kind and event_id in front of the given members. The comma after event_id is fixed, so rest
// must hold at least one member; an empty rest would leave a trailing comma that parse rejects.
std::string event(std::string_view kind, std::string_view rest) {
  return R"({"kind":")" + std::string(kind) + R"(","event_id":")" + kId + R"(",)" +
         std::string(rest) + "}";
}

TEST(TraceEvent, ReadsAndWritesBack) {
  struct Case {
    std::string in;
    std::string written;  // keys in byte order
  };
  // The span id is given as 32 bare digits, in braces (38 characters) and with the urn:uuid:
  // prefix (45 characters), and is always expected back in the form of kSpan. Empty strings count
  // as present: span_kind and summary are written as "".
  const std::vector<Case> cases = {
      {event("span.started",
             R"("span_id":")" + kSpan + R"(","span_kind":"tool","occurred_at":"t","summary":"s")"),
       R"({"event_id":")" + kId + R"(","kind":"span.started","occurred_at":"t","span_id":")" +
           kSpan + R"(","span_kind":"tool","summary":"s"})"},
      // Null optionals read as absent and are left out; other UUID forms come back hyphenated
      // lower-case.
      {event(
           "span.started",
           R"("span_id":"0190A1B2C3D47E5F8A9B0C1D2E3F4A5C","parent_span_id":null,"name":null,"detail":null,"span_kind":"","occurred_at":"t","summary":"")"),
       R"({"event_id":")" + kId + R"(","kind":"span.started","occurred_at":"t","span_id":")" +
           kSpan + R"(","span_kind":"","summary":""})"},
      {event(
           "span.finished",
           R"("span_id":"{)" + kSpan +
               R"(}","span_kind":"engine","name":"Codex","occurred_at":"t","status":"ok","summary":"s","detail":{"format":"text","content":"c","truncated":true})"),
       R"({"detail":{"content":"c","format":"text","truncated":true},"event_id":")" + kId +
           R"(","kind":"span.finished","name":"Codex","occurred_at":"t","span_id":")" + kSpan +
           R"(","span_kind":"engine","status":"ok","summary":"s"})"},
      {event("message.emitted",
             R"("parent_span_id":"urn:uuid:)" + kSpan + R"(","occurred_at":"t","summary":"m")"),
       R"({"event_id":")" + kId +
           R"(","kind":"message.emitted","occurred_at":"t","parent_span_id":")" + kSpan +
           R"(","summary":"m"})"},
      {event("trace.closed", R"("occurred_at":"t")"),
       R"({"event_id":")" + kId + R"(","kind":"trace.closed","occurred_at":"t"})"},
  };
  for (const auto& c : cases) {
    auto read = read_trace_event(nlohmann::json::parse(c.in));
    ASSERT_TRUE(read) << c.in << "\n" << read.error().full();
    EXPECT_EQ(write_trace_event(*read).dump(), c.written);
    // Reading the written form must give an equal event, so dropping null members and rewriting
    // ids changes nothing that the event holds.
    EXPECT_EQ(read_trace_event(write_trace_event(*read)).value(), *read);
  }
  // A started span without its optional keys is written with exactly six keys.
  auto started = read_trace_event(nlohmann::json::parse(cases[0].in));
  // The keys are event_id, kind, occurred_at, span_id, span_kind and summary. This uses the first
  // case by position, so that case must stay a started span without optional members.
  EXPECT_EQ(write_trace_event(*started).size(), 6u);
}

TEST(TraceEvent, RefusesFaults) {
  // A finished span has no parent_span_id, so the key is refused there even when it is null,
  // although a started span accepts it. The names are in the order the reader prints them.
  const std::string finished_keys =
      "one of `event_id`, `span_id`, `span_kind`, `name`, `occurred_at`, `status`, `summary`, "
      "`detail`";
  struct Case {
    std::string in;
    std::string error;
  };
  // A wrong kind is reported ahead of the unknown member x beside it. The short event_id lacks one
  // digit, and the string "true" is not taken for a boolean. A trace.closed event accepts only
  // event_id and occurred_at besides its kind, so even a summary is refused.
  const std::vector<Case> cases = {
      {event(
           "span.finished",
           R"("span_id":")" + kSpan +
               R"(","parent_span_id":null,"span_kind":"k","occurred_at":"t","status":"ok","summary":"s")"),
       "unknown field `parent_span_id`, expected " + finished_keys},
      {event("trace.closed", R"("occurred_at":"t","summary":"s")"),
       "unknown field `summary`, expected `event_id` or `occurred_at`"},
      {event("span.finished",
             R"("span_id":")" + kSpan + R"(","span_kind":"k","occurred_at":"t","summary":"s")"),
       "missing field `status`"},
      {event("message.emitted", R"("parent_span_id":null)"), "missing field `occurred_at`"},
      {event("Span.Started", R"("x":1)"),
       "unknown variant `Span.Started`, expected one of `span.started`, `span.finished`, "
       "`message.emitted`, `trace.closed`"},
      {R"({"event_id":")" + kId + R"(","occurred_at":"t"})", "missing field `kind`"},
      {event("trace.closed", R"("occurred_at":3)"), "invalid type: integer `3`, expected a string"},
      {R"({"kind":"trace.closed","event_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5","occurred_at":"t"})",
       "UUID parsing failed: "},
      {R"({"kind":"trace.closed","event_id":7,"occurred_at":"t"})",
       "invalid type: integer `7`, expected a formatted UUID string"},
      {event("message.emitted",
             R"("occurred_at":"t","summary":"s","detail":{"format":"f","content":"c"})"),
       "missing field `truncated`"},
      {event(
           "message.emitted",
           R"("occurred_at":"t","summary":"s","detail":{"format":"f","content":"c","truncated":"true"})"),
       R"(invalid type: string "true", expected a boolean)"},
      {event("message.emitted", R"("occurred_at":"t","summary":"s","detail":"text")"),
       R"(invalid type: string "text", expected struct TraceDetail)"},
      {event(
           "message.emitted",
           R"("occurred_at":"t","summary":"s","detail":{"format":"f","content":"c","truncated":false,"size":1})"),
       "unknown field `size`, expected one of `format`, `content`, `truncated`"},
      {"[]", "invalid type: sequence, expected internally tagged enum TraceEvent"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
  };
  for (const auto& c : cases) {
    auto read = read_trace_event(nlohmann::json::parse(c.in));
    ASSERT_FALSE(read) << c.in;
    // Only the beginning of a UUID parsing message is compared; other messages must match in full.
    if (c.error == "UUID parsing failed: ")
      EXPECT_EQ(read.error().message().rfind(c.error, 0), 0u) << read.error().message();
    else
      EXPECT_EQ(read.error().message(), c.error) << c.in;
  }
}

TEST(TraceEvent, RefusesRepeatedKeysInText) {
  // Repeated keys exist only in text (a parsed value keeps one of them): read inside a worker line.
  for (const auto& [members, key] : std::vector<std::pair<std::string, std::string>>{
           {R"("kind":"trace.closed","kind":"trace.closed","event_id":")" + kId +
                R"(","occurred_at":"t")",
            "kind"},
           {R"("kind":"trace.closed","event_id":")" + kId +
                R"(","occurred_at":"t","occurred_at":"u")",
            "occurred_at"},
           {R"("kind":"message.emitted","event_id":")" + kId +
                R"(","parent_span_id":null,"parent_span_id":null,"occurred_at":"t","summary":"s")",
            "parent_span_id"}}) {
    // The members come without braces, which are added here. read_text works on the text itself,
    // so it meets both copies of a key. The parent_span_id case shows that a repeat counts even
    // when both values are null and would read as absent.
    auto read = wire::read_text<TraceEvent>("{" + members + "}");
    ASSERT_FALSE(read) << members;
    // The match is anchored at the start and ends before the column number, so the test pins which
    // key is repeated and the line, but not the column.
    EXPECT_EQ(read.error().message().rfind("duplicate field `" + key + "` at line 1 column ", 0),
              0u)
        << read.error().message();
  }
}

}  // namespace
}  // namespace velmor::protocol
