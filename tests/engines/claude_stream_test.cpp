/*
 * Feeds lines of Claude's JSON event stream, whole or cut short, to the functions of
 * claude_stream.hpp and compares what comes back. A whole line goes through
 * map_machine_event_for_results_with_schema and must give exactly one event. Fragments of a
 * structured answer go through a StructuredTextStream, which remembers earlier pushes, so their
 * order matters; json_string_field_prefix is checked separately on unfinished JSON text. The last
 * test forwards deltas to a live sink whose io_context is not run, so the frames can be counted in
 * its queue and no server is needed.
 */
#include "engines/claude_stream.hpp"

#include <boost/asio/io_context.hpp>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "support/deep_json.hpp"

namespace velmor::engines {
namespace {

namespace me = machine_event;
using nlohmann::json;
using Text = StructuredResultEnvelope::Text;
using Structured = StructuredResultEnvelope::StructuredResult;

// The ticket envelope below fits this entry: its name matches and its payload {"id":7} takes 8 of
// the 1000 bytes allowed. The row that names "nope" is refused because no entry here has that
// name. The JSON library reads the braced pair in schema as the object {"type":"object"}, not as
// an array.
std::vector<EnabledStructuredResult> one_result() {
  return {EnabledStructuredResult{.name = "ticket",
                                  .description = "a ticket",
                                  .schema = {{"type", "object"}},
                                  .max_payload_bytes = 1000,
                                  .accepts_reply = true}};
}

// A nullopt code is still a failure, only one without a diagnostic. The table expects it for a
// success result with is_error true, for an error subtype that has no code of its own, and for a
// subtype that is not a string.
MachineEvent failure(std::optional<std::string> code) {
  return me::Terminal{ClaudeFailure{std::move(code)}};
}

// extra is pasted straight after the type member, so it must be empty or begin with a comma and
// hold whole members. With ,"parent_tool_use_id":null the line becomes
// {"type":"stream_event","parent_tool_use_id":null,"event":...}. event must be JSON text, not a
// bare word.
std::string stream(const std::string& event, const std::string& extra = "") {
  return R"({"type":"stream_event")" + extra + R"(,"event":)" + event + "}";
}

// One row puts this valid envelope in a line that has no result member and still expects an
// invalid result, so there the refusal comes from the missing string and not from the envelope.
const std::string kTextEnvelope =
    R"({"kind":"text","body":"hello","name":"","payload":{},"artifacts":[]})";
// The two literals join into one JSON object, which is why the first ends in a comma. The expected
// Structured value lists the same parts in another order: name, payload, body, artifacts.
const std::string kTicketEnvelope =
    R"({"kind":"structured_result","body":"done","name":"ticket","payload":{"id":7},)"
    R"("artifacts":[{"name":"a.txt","path":"out/a.txt"}]})";

// Each row is mapped by itself, so no row depends on an earlier one and new rows can go anywhere.
TEST(ClaudeMachineEvents, Table) {
  struct Case {
    const char* what;
    std::string line;
    // Passed on as the last argument of the mapping. It decides where a success line's answer is
    // read: from result when false, from structured_output when true.
    bool schema;
    MachineEvent expected;
  };
  // The body alone has as many bytes as the limit, so the keys and quotes around it carry the
  // envelope over the bound. Its shape is otherwise that of the valid text envelope, which leaves
  // size as the reason for refusal.
  const std::string huge_output =
      R"({"kind":"text","body":")" + std::string(CLAUDE_STRUCTURED_OUTPUT_LIMIT, 'x') +
      R"(","name":"","payload":{},"artifacts":[]})";
  // Text that is not JSON gives a terminal failure, but valid JSON of no interest is ignored: a
  // cut-off object fails while 42 does not. A blank line is ignored too. A parent_tool_use_id that
  // is a string hides an otherwise good stream event, while null counts as absent. Structured
  // block events need an index, and a block start with index -1 is ignored. An empty text delta is
  // dropped, yet an empty text result is kept as an answer. With a schema, result must still be a
  // string, though its text is not used.
  const Case cases[] = {
      {"empty line", "", false, me::Ignored{}},
      {"blank line", " \t\r", false, me::Ignored{}},
      {"plain words", "Loading configuration...", false, failure("claude.machine_event_malformed")},
      {"truncated JSON", R"({"type":"result")", false, failure("claude.machine_event_malformed")},
      {"a JSON value that is not an event", "42", false, me::Ignored{}},
      {"init event", R"({"type":"system","subtype":"init","skills":[]})", false, me::Ignored{}},
      {"assistant message", R"({"type":"assistant","message":{}})", false, me::Ignored{}},
      // stream events
      {"message start", stream(R"({"type":"message_start","message":{}})"), false,
       me::MessageStarted{}},
      {"message start, parent null", stream(R"({"type":"message_start"})", R"(,"parent_tool_use_id":null)"),
       false, me::MessageStarted{}},
      {"nested tool's stream event", stream(R"({"type":"message_start"})", R"(,"parent_tool_use_id":"toolu_1")"),
       false, me::Ignored{}},
      {"nested tool's text delta",
       stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
              R"(,"parent_tool_use_id":"toolu_1")"),
       false, me::Ignored{}},
      {"event not an object", stream(R"("message_start")"), false, me::Ignored{}},
      {"structured block start",
       stream(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","name":"StructuredOutput","input":{}}})"),
       true, me::StructuredBlockStarted{2}},
      {"tool-use block of another name",
       stream(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","name":"Bash"}})"),
       true, me::Ignored{}},
      {"structured block start without index",
       stream(R"({"type":"content_block_start","content_block":{"type":"tool_use","name":"StructuredOutput"}})"),
       true, me::Ignored{}},
      {"structured block start, negative index",
       stream(R"({"type":"content_block_start","index":-1,"content_block":{"type":"tool_use","name":"StructuredOutput"}})"),
       true, me::Ignored{}},
      {"text delta",
       stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"),
       false, me::TextDelta{"Hi"}},
      {"empty text delta",
       stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})"),
       false, me::Ignored{}},
      {"input JSON delta",
       stream(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"ki"}})"),
       true, me::StructuredJsonDelta{"{\"ki", 1}},
      {"input JSON delta without index",
       stream(R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{"}})"),
       true, me::Ignored{}},
      {"thinking delta",
       stream(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})"),
       false, me::Ignored{}},
      {"block stop", stream(R"({"type":"content_block_stop","index":3})"), true,
       me::StructuredBlockStopped{3}},
      {"block stop without index", stream(R"({"type":"content_block_stop"})"), true, me::Ignored{}},
      {"message delta", stream(R"({"type":"message_delta","delta":{}})"), true, me::Ignored{}},
      // API retries
      {"api_retry rate_limit", R"({"type":"system","subtype":"api_retry","error":"rate_limit"})",
       false, me::ApiRetry{"claude.api_retry.rate_limit"}},
      {"api_retry oauth_org_not_allowed",
       R"({"type":"system","subtype":"api_retry","error":"oauth_org_not_allowed"})", false,
       me::ApiRetry{"claude.api_retry.oauth_org_not_allowed"}},
      {"api_retry word in other case",
       R"({"type":"system","subtype":"api_retry","error":"Rate_Limit"})", false, me::Ignored{}},
      {"api_retry unknown word", R"({"type":"system","subtype":"api_retry","error":"teapot"})",
       false, me::Ignored{}},
      {"api_retry without string error", R"({"type":"system","subtype":"api_retry","error":5})",
       false, me::Ignored{}},
      // results
      {"text result without schema",
       R"({"type":"result","subtype":"success","is_error":false,"result":"Answer"})", false,
       me::Terminal{Text{"Answer", {}}}},
      {"empty text result is still a text", R"({"type":"result","subtype":"success","result":""})",
       false, me::Terminal{Text{"", {}}}},
      {"success without string result", R"({"type":"result","subtype":"success","result":3})",
       false, failure("claude.structured_result_invalid")},
      {"success with is_error true", R"({"type":"result","subtype":"success","is_error":true,"result":"x"})",
       false, failure(std::nullopt)},
      {"error_max_turns", R"({"type":"result","subtype":"error_max_turns","is_error":true})", false,
       failure("claude.terminal.max_turns")},
      {"error_during_execution", R"({"type":"result","subtype":"error_during_execution"})", true,
       failure("claude.terminal.execution_error")},
      {"other error subtype", R"({"type":"result","subtype":"error_max_budget_usd"})", true,
       failure(std::nullopt)},
      {"subtype not a string", R"({"type":"result","subtype":1,"result":"x"})", false,
       failure(std::nullopt)},
      {"schema: text envelope from structured_output",
       R"({"type":"result","subtype":"success","result":"ignored","structured_output":)" +
           kTextEnvelope + "}",
       true, me::Terminal{Text{"hello", {}}}},
      {"schema: structured result with artifacts",
       R"({"type":"result","subtype":"success","result":"","structured_output":)" +
           kTicketEnvelope + "}",
       true,
       me::Terminal{Structured{"ticket", {{"id", 7}}, "done", {{"a.txt", "out/a.txt"}}}}},
      {"schema: structured_output missing",
       R"({"type":"result","subtype":"success","result":"plain"})", true,
       failure("claude.structured_result_invalid")},
      {"schema: envelope refused (unknown name)",
       R"({"type":"result","subtype":"success","result":"","structured_output":{"kind":"structured_result","body":"","name":"nope","payload":{},"artifacts":[]}})",
       true, failure("claude.structured_result_invalid")},
      {"schema: structured_output over the bound",
       R"({"type":"result","subtype":"success","result":"","structured_output":)" + huge_output +
           "}",
       true, failure("claude.structured_result_invalid")},
      {"schema: result not a string", R"({"type":"result","subtype":"success","structured_output":)" +
                                           kTextEnvelope + "}",
       true, failure("claude.structured_result_invalid")},
  };
  // The same enabled results go to every row, also to those with schema false, so the flag alone
  // separates the two ways of reading an answer.
  const auto results = one_result();
  for (const auto& c : cases) {
    // Comparing whole events checks the alternative held and its contents together. EXPECT, unlike
    // ASSERT, lets the remaining rows run after a mismatch.
    EXPECT_EQ(map_machine_event_for_results_with_schema(c.line, results, c.schema), c.expected)
        << c.what;
  }
}

// A structured payload lies three levels down in a result line and in its terminal record
// alike: 125 levels of payload make both 127 deep, the most the strict reader reads.
TEST(ClaudeMachineEvents, DeepAnswersAreInvalidResultsAndDeepPartsElsewhereAreNot) {
  // The byte limit is far above the 1000 of one_result to leave room for the nested payload texts,
  // since this test is about depth and not size.
  const std::vector<EnabledStructuredResult> results = {{.name = "ticket",
                                                         .description = "t",
                                                         .schema = json::object(),
                                                         .max_payload_bytes = 4'194'304,
                                                         .accepts_reply = false}};
  // payload and extra are pasted in as raw JSON text. extra lands beside structured_output at the
  // top level of the line, so it must start with a comma, and its nesting adds nothing to the
  // depth of the payload.
  const auto result_line = [](const std::string& payload, const std::string& extra = "") {
    return R"({"type":"result","subtype":"success","result":"")" + extra +
           R"(,"structured_output":{"kind":"structured_result","body":"","name":"ticket",)"
           R"("payload":)" +
           payload + R"(,"artifacts":[]}})";
  };
  // The two levels around the payload add to its own: 125 + 2 = 127 is still read, 126 + 2 = 128
  // is one too many. The far larger depths check that refusal stays an ordinary failure event,
  // where code recursing once per level could run out of stack.
  const struct {
    std::size_t depth;
    bool accepted;
  } cases[] = {{120, true},     {125, true},     {126, false},
               {10'000, false}, {60'000, false}, {200'000, false}};
  for (const auto& c : cases) {
    const auto payload = test::deep_object_text(c.depth);
    const auto event =
        map_machine_event_for_results_with_schema(result_line(payload), results, true);
    if (c.accepted) {
      // get_if gives null when the event holds another alternative. The ASSERT after each lookup
      // leaves the test before that null could be dereferenced.
      const auto* terminal = std::get_if<me::Terminal>(&event);
      ASSERT_NE(terminal, nullptr) << c.depth;
      const auto* structured = std::get_if<Structured>(&terminal->terminal);
      ASSERT_NE(structured, nullptr) << c.depth;
      // dump() without arguments writes compact JSON, so the texts match only if deep_object_text
      // writes no white space either. Equal texts show that no level was lost on the way.
      EXPECT_EQ(structured->payload.dump(), payload);
    } else {
      EXPECT_EQ(event, failure("claude.structured_result_invalid")) << c.depth;
    }
  }
  // Deep parts the Run never reads fail nothing: the assistant message that carries the tool
  // call, a stream event, or a denied tool's input beside a valid answer.
  const auto deep = test::deep_object_text(200'000);
  EXPECT_EQ(map_machine_event_for_results_with_schema(
                R"({"type":"assistant","message":{"content":[{"type":"tool_use","input":)" + deep +
                    "}]}}",
                results, true),
            MachineEvent{me::Ignored{}});
  // The deep value sits in message, which the MessageStarted event does not carry, so the event
  // must come out as it does for a shallow line.
  EXPECT_EQ(map_machine_event_for_results_with_schema(
                stream(R"({"type":"message_start","message":)" + deep + "}"), results, true),
            MachineEvent{me::MessageStarted{}});
  // The same depth that is refused inside the payload must not matter here: the denied tool's
  // input stands ahead of structured_output in the line, and the answer after it still has to be
  // found.
  const auto beside = map_machine_event_for_results_with_schema(
      result_line(R"({"id":7})", R"(,"permission_denials":[{"tool_input":)" + deep + "}]"), results,
      true);
  // Built outside the macro because the preprocessor does not treat braces as grouping: the commas
  // inside them would split the value into extra macro arguments.
  const MachineEvent expected = me::Terminal{Structured{"ticket", {{"id", 7}}, {}, {}}};
  EXPECT_EQ(beside, expected);
}

// A known word maps to the fixed prefix plus the word itself, as in claude.api_retry.overloaded. A
// word outside the list, here the empty one, gives nullopt and no made-up code.
TEST(ClaudeMachineEvents, EveryApiRetryWordHasItsCode) {
  for (const char* word :
       {"rate_limit", "overloaded", "server_error", "billing_error", "invalid_request",
        "model_not_found", "max_output_tokens", "authentication_failed", "oauth_org_not_allowed"}) {
    EXPECT_EQ(api_retry_diagnostic(word), std::string("claude.api_retry.") + word);
  }
  EXPECT_EQ(api_retry_diagnostic(""), std::nullopt);
}

TEST(JsonStringFieldPrefix, Table) {
  using P = std::optional<std::pair<std::string, bool>>;
  struct Case {
    const char* what;
    std::string text;
    P expected;
  };
  const Case cases[] = {
      {"complete value", R"({"kind":"text"})", P{{"text", true}}},
      {"white space around the colon", "{\"kind\" \n:\t \"te", P{{"te", false}}},
      {"no value yet", R"({"kind":)", std::nullopt},
      {"no key", R"({"body":"x"})", std::nullopt},
      {"value is not a string", R"({"kind":5})", std::nullopt},
      {"escaped quote does not end it", R"({"kind":"a\"b)", P{{"a\"b", false}}},
      {"cut after a backslash", R"({"kind":"a\)", std::nullopt},
      {"cut inside a \\u escape", R"({"kind":"a\u00)", std::nullopt},
      {"unicode escape", R"({"kind":"\u00e9")", P{{"\xc3\xa9", true}}},
      {"cut inside a UTF-8 character", "{\"kind\":\"\xc3", std::nullopt},
      {"only the first occurrence counts", R"({"x":"kind","kind":"text"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_field_prefix(c.text, "kind"), c.expected) << c.what;
}

// One stream takes all fragments of a row, so the output at each position depends on everything
// pushed before it. A new call starts with a new stream.
std::vector<std::optional<std::string>> push_all(const std::vector<std::string>& fragments) {
  StructuredTextStream stream;
  std::vector<std::optional<std::string>> out;
  for (const auto& fragment : fragments) out.push_back(stream.push(fragment));
  return out;
}

// push returns only the text added since the last return, and nullopt when there is none to show.
// Body text waits until kind is known to be text; once kind is structured_result, a later
// "kind":"text" does not release it. In the escape row, x comes out first, the lone backslash
// gives nothing, and u00e9 then completes it to the two bytes c3 a9 without repeating x.
TEST(StructuredTextStream, Table) {
  using Out = std::vector<std::optional<std::string>>;
  const auto none = std::nullopt;
  struct Case {
    const char* what;
    std::vector<std::string> fragments;
    Out expected;
  };
  const Case cases[] = {
      {"body grows in two steps",
       {R"({"kind":"text","body":"Hel)", R"(lo wor)", R"(ld","name":"")"},
       Out{"Hel", "lo wor", "ld"}},
      {"kind still unterminated", {R"({"kind":"te)", R"(xt","body":"a)"}, Out{none, "a"}},
      {"structured result shows nothing, also later",
       {R"({"kind":"structured_result","body":"x)", R"(yz")", R"(,"kind":"text")"},
       Out{none, none, none}},
      {"body before kind is held back, then returned at once",
       {R"({"body":"early text","ki)", R"(nd":"text")"}, Out{none, "early text"}},
      {"a fragment ending after a backslash yields nothing until the escape is complete",
       {R"({"kind":"text","body":"x)", R"(\)", R"(u00e9)", R"(\)", R"(n")"},
       Out{"x", none, "\xc3\xa9", none, "\n"}},
      {"no body yet", {R"({"kind":"text","na)"}, Out{none}},
  };
  for (const auto& c : cases) {
    auto got = push_all(c.fragments);
    got.resize(c.expected.size());
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(StructuredTextStream, StopsPastItsBoundAndForGood) {
  StructuredTextStream stream;
  EXPECT_EQ(stream.push(R"({"kind":"text","body":"a)"), "a");
  // The first push brought 24 bytes, so this one takes the text to the limit plus 24. Nothing of
  // it is returned, not even the part that would have fitted.
  EXPECT_EQ(stream.push(std::string(CLAUDE_STRUCTURED_OUTPUT_LIMIT, 'b')), std::nullopt);
  // A single byte is refused as well: after passing the bound the stream stays silent, however
  // small the next fragment is.
  EXPECT_EQ(stream.push("c"), std::nullopt);
}

}  // namespace
}  // namespace velmor::engines

namespace velmor::engines {
namespace {

TEST(ForwardLiveDelta, NumbersFramesUntilTheSequenceIsExhausted) {
  // Must be declared before the sink, which uses its executor: locals are destroyed in reverse
  // order, so the context outlives the sink.
  boost::asio::io_context io;  // never run: frames stay queued
  const auto host = support::Uuid::v4();
  const auto run = support::Uuid::v4();
  auto sink = runs::LivePresentationSink::start(io.get_executor(), "http://127.0.0.1:9", host, "b");
  // Owned by the caller and passed to each call, which raises it by one when the frame is
  // accepted.
  std::uint64_t sequence = 0;
  EXPECT_TRUE(forward_live_delta(sink, host, run, sequence, std::nullopt, "first"));
  EXPECT_EQ(sequence, 1u);
  // Jumps to one below the largest value, so the next call can still take a number and the one
  // after cannot.
  sequence = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_TRUE(forward_live_delta(sink, host, run, sequence, support::Uuid::v4(), "last"));
  EXPECT_EQ(sequence, std::numeric_limits<std::uint64_t>::max());
  // Another step would wrap to 0 and repeat numbers already used. The call returns false instead
  // and leaves the sequence at its maximum.
  EXPECT_FALSE(forward_live_delta(sink, host, run, sequence, std::nullopt, "beyond"));
  EXPECT_EQ(sequence, std::numeric_limits<std::uint64_t>::max());
  // Two accepted calls, two frames: the refused delta was not queued.
  EXPECT_EQ(sink.queued(), 2u);
}

}  // namespace
}  // namespace velmor::engines
