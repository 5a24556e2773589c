/*
 * Checks how one line of JSON from a worker becomes a typed WorkerToHostMessage, and which text a
 * refused line produces. Valid lines are read through read_ok and compared with whole expected
 * alternatives; refused lines are compared by message and, in nearly all cases, by position. Most
 * lines are built by a small helper that fills in the tag, version and identifiers, so a case
 * shows just the members it is about. Separate tests cover JSON syntax and nesting, a line of
 * exactly one mebibyte, and artifact declarations read from a value that is already parsed, where
 * messages have no position.
 */
#include "protocol/worker_message.hpp"

#include <gtest/gtest.h>

namespace velmor::protocol {
namespace {

using namespace worker_message;

// A plain string, used for both the request and the run: those two fields are text and are
// compared character by character. The message identifier below is a parsed Uuid instead, so
// different spellings of it compare equal.
const std::string kRun = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const auto kMessageId = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");

// `"message_type":"<tag>","protocol_version":1,"request_id":"<run>","run_id":"<run>"` and more.
std::string line(std::string_view tag, std::string_view rest) {
  std::string out = R"({"message_type":")" + std::string(tag) +
                    R"(","protocol_version":1,"request_id":")" + kRun + R"(","run_id":")" + kRun +
                    "\"";
  // With no further members the comma must be left out too, since JSON does not allow one before
  // the closing brace.
  if (!rest.empty()) out += "," + std::string(rest);
  return out + "}";
}

// ASSERT macros return without a value and so cannot be used in a function that returns one. A
// failed read is recorded with EXPECT, and a default message is returned so that the calling test
// can go on to its own comparison.
WorkerToHostMessage read_ok(const std::string& text) {
  auto message = WorkerToHostMessage::deserialize(text);
  EXPECT_TRUE(message) << text << "\n" << message.error().full();
  return message ? *message : WorkerToHostMessage{};
}

// Sets only the two members that the catalogue case sends. The others keep their defaults, so the
// comparison also shows that absent keys leave them alone.
WorkerCatalogEntry pi_entry() {
  WorkerCatalogEntry entry;
  entry.engine_protocol = "pi";
  entry.display_name = "Pi";
  return entry;
}

TEST(WorkerToHostMessage, ReadsEachKind) {
  // Differs from kMessageId in its last digit, so swapping the event and span identifiers would be
  // noticed.
  const auto span = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d");
  struct Case {
    std::string line;
    // Holds the variant itself, so a case checks both which alternative was chosen and the value
    // of its fields.
    WorkerToHostMessage::Alternatives expected;
  };
  // Several cases pair different spellings with one meaning. A stage or a failure reason may be a
  // plain string or an object with a single key, whose value is null or empty here. An explicit
  // null and an absent key both give an empty optional. The message identifier is read in upper
  // case, without hyphens, in braces and as a URN, and each equals kMessageId. The largest usage
  // count is 2^64 - 1, which a reader going through a signed or floating type would lose.
  const std::vector<Case> cases = {
      {R"({"message_type":"ready","protocol_version":1,"request_id":"ready","catalog":[]})",
       Ready{1, "ready", {}}},
      {R"({"protocol_version":1,"request_id":"ready","catalog":[{"engine_protocol":"pi","display_name":"Pi"}],"message_type":"ready"})",
       Ready{1, "ready", {pi_entry()}}},
      {line("progress", R"("stage":"tool","tool_name":"bash")"),
       Progress{1, kRun, kRun, RunProgressStage::tool, "bash"}},
      {line("progress", R"("stage":"preparing")"),
       Progress{1, kRun, kRun, RunProgressStage::preparing, std::nullopt}},
      {line("progress", R"("stage":{"thinking":null},"tool_name":null)"),
       Progress{1, kRun, kRun, RunProgressStage::thinking, std::nullopt}},
      {line("assistant_text_delta",
            R"("message_id":"0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5C","delta":"Hel")"),
       AssistantTextDelta{1, kRun, kRun, kMessageId, "Hel"}},
      {line("assistant_text_delta",
            R"("message_id":"0190a1b2c3d47e5f8a9b0c1d2e3f4a5c","delta":"")"),
       AssistantTextDelta{1, kRun, kRun, kMessageId, ""}},
      {line("assistant_text_delta",
            R"("message_id":"{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c}","delta":"x")"),
       AssistantTextDelta{1, kRun, kRun, kMessageId, "x"}},
      {line("assistant_text_delta",
            R"("message_id":"urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","delta":"x")"),
       AssistantTextDelta{1, kRun, kRun, kMessageId, "x"}},
      {line("assistant_text_delta", R"("message_id":null,"delta":"x")"),
       AssistantTextDelta{1, kRun, kRun, std::nullopt, "x"}},
      {line(
           "usage",
           R"("uncached_input":1,"cache_read":2,"cache_write":3,"output":4,"reasoning":18446744073709551615)"),
       Usage{1, kRun, kRun, 1, 2, 3, 4, 18446744073709551615ull}},
      {line("completed", R"("body":"done")"), Completed{1, kRun, kRun, "done", {}}},
      {line(
           "completed",
           R"("body":"done","artifacts":[{"path":"out/a.md","name":"a"},{"name":"b","path":"b.txt"}])"),
       Completed{1, kRun, kRun, "done", {{"a", "out/a.md"}, {"b", "b.txt"}}}},
      {line("structured_result", R"("name":"verdict","payload":null)"),
       StructuredResult{1, kRun, kRun, "verdict", nullptr, std::nullopt, {}}},
      {line("structured_result",
            R"("name":"verdict","payload":{"z":1,"a":[true]},"body":"ok","artifacts":[])"),
       StructuredResult{
           1, kRun, kRun, "verdict", nlohmann::json{{"a", {true}}, {"z", 1}}, "ok", {}}},
      {line("failed", R"("reason":"managed_limit_exceeded","summary":"limit")"),
       Failed{1, kRun, kRun, RunFailureReason::managed_limit_exceeded, "limit"}},
      {line("failed", R"("reason":{"runtime_lost":{}},"summary":"")"),
       Failed{1, kRun, kRun, RunFailureReason::runtime_lost, ""}},
      {line(
           "trace_event",
           R"("event":{"kind":"span.started","event_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","span_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d","span_kind":"tool","occurred_at":"2026-12-13T00:00:00Z","summary":"s"})"),
       TraceEventMessage{
           1, kRun, kRun,
           trace_event::SpanStarted{kMessageId, span, std::nullopt, "tool", std::nullopt,
                                    "2026-12-13T00:00:00Z", "s", std::nullopt}}},
      // The reader does not judge the version.
      {R"({"message_type":"ready","protocol_version":0,"request_id":"x","catalog":[]})",
       Ready{0, "x", {}}},
      {R"({"message_type":"ready","protocol_version":255,"request_id":"x","catalog":[]})",
       Ready{255, "x", {}}},
      // Surrounding whitespace of the value itself.
      {" \t{\"message_type\":\"ready\",\"protocol_version\":2,\"request_id\":\"ready\",\"catalog\":"
       "[]}\r\n ",
       Ready{2, "ready", {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_ok(c.line).message, c.expected) << c.line;
}

// Both lines have the same members, with the tag first in one and last in the other, after the
// fields whose meaning depends on it.
TEST(WorkerToHostMessage, TagPositionDoesNotMatter) {
  const std::string first = line("completed", R"("body":"b")");
  const std::string last = R"({"protocol_version":1,"request_id":")" + kRun + R"(","run_id":")" +
                           kRun + R"(","body":"b","message_type":"completed"})";
  EXPECT_EQ(read_ok(first), read_ok(last));
}

// Lists the tags in the order in which the reader reports them. A new message kind changes this
// text, and with it the two cases for a tag in the wrong letter case.
const char* const kAllTags =
    "one of `ready`, `progress`, `assistant_text_delta`, `usage`, `completed`, "
    "`structured_result`, `failed`, `trace_event`";

TEST(WorkerToHostMessage, RefusesWithTheReaderTexts) {
  struct Case {
    std::string line;
    std::string error;  // without the position, which is the end of the object unless `at` says
    // Empty means that the whole message is compared, with the column at the end of the line. The
    // value "prefix" means that only the beginning is compared; it is used for the malformed
    // identifier, whose detailed wording is covered by the tests of the reader core.
    std::string at = {};
  };
  // The tag key is not among the expected names, because it has been consumed before the fields of
  // the variant are matched.
  const std::string ready_keys = "one of `protocol_version`, `request_id`, `catalog`";
  // When a line has more than one fault, the order of checks decides which is reported. A progress
  // line without a version but with a catalog key is refused for the unknown key, as absent fields
  // are looked for only after the members have been gone through. Without a tag no variant is
  // known, so that is the fault reported even if other members are present. An artifacts key may
  // be absent but may not be null, unlike the optional tool_name. The versions 256 and -1 are just
  // outside the range of u8.
  const std::vector<Case> cases = {
      // Tags.
      {R"({"message_type":"ready","protocol_version":1,"request_id":"ready","catalog":[],"run_id":"r"})",
       "unknown field `run_id`, expected " + ready_keys},
      {R"({"message_type":"ready","message_type":"ready","protocol_version":1,"request_id":"ready","catalog":[]})",
       "duplicate field `message_type`"},
      {R"({"message_type":"Ready","protocol_version":1,"request_id":"ready","catalog":[]})",
       std::string("unknown variant `Ready`, expected ") + kAllTags},
      {R"({"message_type":"READY"})", std::string("unknown variant `READY`, expected ") + kAllTags},
      {R"({"message_type":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({})", "missing field `message_type`"},
      {R"({"protocol_version":1})", "missing field `message_type`"},
      // Not an object.
      {R"("ready")",
       R"(invalid type: string "ready", expected internally tagged enum WorkerToHostMessage)"},
      {R"(null)", "invalid type: null, expected internally tagged enum WorkerToHostMessage"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum WorkerToHostMessage"},
      {R"(["ready",1,"ready",[]])",
       "invalid type: sequence, expected internally tagged enum WorkerToHostMessage"},
      // Fields.
      {R"({"message_type":"ready","protocol_version":1,"protocol_version":1,"request_id":"ready","catalog":[]})",
       "duplicate field `protocol_version`"},
      {R"({"message_type":"ready","protocol_version":256,"request_id":"ready","catalog":[]})",
       "invalid value: integer `256`, expected u8"},
      {R"({"message_type":"ready","protocol_version":-1,"request_id":"ready","catalog":[]})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"message_type":"ready","protocol_version":1.0,"request_id":"ready","catalog":[]})",
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"message_type":"ready","protocol_version":"1","request_id":"ready","catalog":[]})",
       R"(invalid type: string "1", expected u8)"},
      {R"({"message_type":"ready","protocol_version":1,"request_id":null,"catalog":[]})",
       "invalid type: null, expected a string"},
      {R"({"message_type":"ready","protocol_version":1,"request_id":"ready","catalog":null})",
       "invalid type: null, expected a sequence"},
      {R"({"message_type":"ready","protocol_version":1,"request_id":"ready"})",
       "missing field `catalog`"},
      {R"({"message_type":"progress","protocol_version":1})", "missing field `request_id`"},
      {R"({"message_type":"progress","request_id":"r","run_id":"r","stage":"tool","catalog":[]})",
       "unknown field `catalog`, expected one of `protocol_version`, `request_id`, `run_id`, "
       "`stage`, `tool_name`"},
      {line("progress", R"("stage":"tool","tool_name":7)"),
       "invalid type: integer `7`, expected a string"},
      {line("progress", R"("stage":"Tool")"),
       "unknown variant `Tool`, expected one of `preparing`, `generating`, `thinking`, `writing`, "
       "`tool`"},
      {line("progress", "\"stage\":null"), "invalid type: null, expected string or map"},
      {line("assistant_text_delta", R"("message_id":"abc","delta":"x")"),
       "UUID parsing failed: ", "prefix"},
      {line("assistant_text_delta", R"("message_id":5,"delta":"x")"),
       "invalid type: integer `5`, expected a formatted UUID string"},
      {line("usage", R"("uncached_input":1,"cache_read":2,"cache_write":3,"reasoning":5)"),
       "missing field `output`"},
      {line("usage",
            R"("uncached_input":-1,"cache_read":2,"cache_write":3,"output":4,"reasoning":5)"),
       "invalid value: integer `-1`, expected u64"},
      {line(
           "usage",
           R"("uncached_input":18446744073709551616,"cache_read":2,"cache_write":3,"output":4,"reasoning":5)"),
       "invalid value: integer `18446744073709551616`, expected u64"},
      {line("completed", R"("body":"b","artifacts":null)"),
       "invalid type: null, expected a sequence"},
      {line("completed", R"("artifacts":[])"), "missing field `body`"},
      {line("completed", R"("body":"b","artifacts":[{"name":"a","path":"p","size":1}])"),
       "unknown field `size`, expected `name` or `path`"},
      {line("completed", R"("body":"b","artifacts":[{"name":"a"}])"), "missing field `path`"},
      {line("completed", R"("body":"b","artifacts":[{"name":"a","name":"b","path":"p"}])"),
       "duplicate field `name`"},
      {line("completed", R"("body":"b","artifacts":["a"])"),
       R"(invalid type: string "a", expected struct ArtifactDeclaration)"},
      {line("structured_result", R"("name":"n")"), "missing field `payload`"},
      {line("failed", R"("reason":"runtime_lost")"), "missing field `summary`"},
      {line("failed", R"("reason":1,"summary":"")"),
       "invalid type: integer `1`, expected string or map"},
      {line("trace_event", "\"event\":{}"), "missing field `kind`"},
      // Faults among the members come before missing fields.
      {R"({"message_type":"ready","request_id":"ready","catalog":[],"delta":"x"})",
       "unknown field `delta`, expected " + ready_keys},
  };
  for (const auto& c : cases) {
    auto message = WorkerToHostMessage::deserialize(c.line);
    // Stops at the first line that is read by mistake, since the next statement needs an error to
    // exist.
    ASSERT_FALSE(message) << c.line;
    const std::string& text = message.error().message();
    if (c.at == "prefix") {
      // Searching backwards from position 0 can only match at the very start, so a result of 0
      // means that the text begins with the expected words.
      EXPECT_EQ(text.rfind(c.error, 0), 0u) << c.line << "\n" << text;
    } else {
      // Each case is a single line, so its length is also the column of its last character: {} is
      // reported at 2 and null at 4. Even a fault deep inside, such as an unknown key of an
      // artifact, is reported where the outer object ends.
      EXPECT_EQ(text, c.error + " at line 1 column " + std::to_string(c.line.size())) << c.line;
    }
  }
}

// These faults concern the text and not the message, so the position is where reading stopped and
// is given in full for each case.
TEST(WorkerToHostMessage, RefusesBadJsonText) {
  struct Case {
    std::string line;
    std::string error;
  };
  // Valid on its own, so the cases that append to it fail because of what follows the object. A
  // space before the extra value is skipped and moves the column by one, from size + 1 to size +
  // 2.
  const std::string ready =
      R"({"message_type":"ready","protocol_version":1,"request_id":"ready","catalog":[]})";
  // Ends right after the catalog key; the nested arrays and the closing brace are added in the
  // cases.
  std::string deep =
      R"({"message_type":"ready","protocol_version":1,"request_id":"ready","catalog":)";
  std::string nested126 = std::string(126, '[') + std::string(126, ']');
  std::string nested127 = std::string(127, '[') + std::string(127, ']');
  // With 126 arrays the syntax is accepted and the line fails later, because the catalogue entry
  // is an array and not an object; like other content faults, that is reported at the end of the
  // line. With 127 arrays parsing stops at the last opening bracket, hence the column of the
  // unfinished text plus 127. The two columns show at which stage each line was refused.
  const std::vector<Case> cases = {
      {ready + " {}", "trailing characters at line 1 column " + std::to_string(ready.size() + 2)},
      {ready + "x", "trailing characters at line 1 column " + std::to_string(ready.size() + 1)},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"message_type":"ready")", "EOF while parsing an object at line 1 column 23"},
      {R"({message_type:"ready"})",
       "syntax error while parsing object key - invalid literal; expected string literal at line 1 "
       "column 2"},
      // The line's object is level 1: 126 more levels read (and fail on the catalogue's content),
      // 127 more are refused while parsing.
      {deep + nested126 + "}",
       "invalid type: sequence, expected struct WorkerCatalogEntry at line 1 column " +
           std::to_string(deep.size() + nested126.size() + 1)},
      {deep + nested127 + "}",
       "recursion limit exceeded at line 1 column " + std::to_string(deep.size() + 127)},
  };
  for (const auto& c : cases) {
    auto message = WorkerToHostMessage::deserialize(c.line);
    ASSERT_FALSE(message) << c.line;
    EXPECT_EQ(message.error().message(), c.error) << c.line;
  }
}

TEST(WorkerToHostMessage, ReadsLinesOfExactlyOneMebibyte) {
  // 2^20 bytes, counted over the whole line with its braces and quotes, not just the delta.
  constexpr std::size_t kLine = 1048576;
  // The helper closes the object right after the opening quote of the delta, so this is not valid
  // JSON yet. The next statement takes the brace off to make room for the text.
  const std::string head = line("assistant_text_delta", R"("delta":")");
  const std::string prefix = head.substr(0, head.size() - 1);  // without the closing brace
  // The 2 leaves room for the closing quote and the closing brace.
  const std::string delta(kLine - prefix.size() - 2, 'a');
  const std::string text = prefix + delta + "\"}";
  // Guards the arithmetic above: with another length the test would still pass but would no longer
  // be about the size it names.
  ASSERT_EQ(text.size(), kLine);
  auto message = read_ok(text);
  // The line has no message_id, which is allowed for a delta, so the text is all that needs
  // checking.
  EXPECT_EQ(std::get<AssistantTextDelta>(message.message).delta, delta);

  // The same size with a fault at its very end reports the position there.
  std::string bad = text;
  // The string is already closed at this point, so the wrong bracket is a syntax fault on the very
  // last byte. Expecting that column shows that counting holds up over the full length.
  bad.back() = ']';
  auto refused = WorkerToHostMessage::deserialize(bad);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("at line 1 column " + std::to_string(kLine)),
            std::string::npos)
      << refused.error().message();
}

// The input is a nlohmann::json value, not text, so the messages are the same as for a line but
// without a position.
TEST(ArtifactDeclarations, ReadFromAValue) {
  auto ok = read_artifact_declarations(
      nlohmann::json::parse(R"([{"name":"a","path":"p"},{"path":"q","name":"b"}])"));
  ASSERT_TRUE(ok) << ok.error().full();
  // The second object names its path first. The members are matched by key, so the result still
  // has name and path in their own places.
  EXPECT_EQ(*ok, (std::vector<ArtifactDeclaration>{{"a", "p"}, {"b", "q"}}));
  EXPECT_TRUE(read_artifact_declarations(nlohmann::json::array())->empty());

  struct Case {
    std::string value;
    std::string error;
  };
  // One bad element refuses the whole list, as the last case shows with a valid declaration in
  // front. For an empty object name is reported and not path, as only the first absent field is
  // named.
  const std::vector<Case> cases = {
      {R"({"name":"a","path":"p"})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
      // No peer sends the positional form of a declaration.
      {R"([["a","p"]])", "invalid type: sequence, expected struct ArtifactDeclaration"},
      {R"([{"name":"a","path":"p","size":3}])", "unknown field `size`, expected `name` or `path`"},
      {R"([{"name":"a"}])", "missing field `path`"},
      {R"([{}])", "missing field `name`"},
      {R"([{"name":"a","path":1}])", "invalid type: integer `1`, expected a string"},
      {R"([{"name":"a","path":"p"}, 3])",
       "invalid type: integer `3`, expected struct ArtifactDeclaration"},
  };
  for (const auto& c : cases) {
    // nlohmann parses the text here and throws on bad syntax, so each case has to be valid JSON
    // and tests only the shape of the value.
    auto refused = read_artifact_declarations(nlohmann::json::parse(c.value));
    ASSERT_FALSE(refused) << c.value;
    EXPECT_EQ(refused.error().message(), c.error) << c.value;
  }
}

}  // namespace
}  // namespace velmor::protocol
