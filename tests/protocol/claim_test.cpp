// Claim exchange, claimed Run, and the managed model, provider and structured-result records.

#include "protocol/claim.hpp"

#include <gtest/gtest.h>

#include "protocol/records_test_util.hpp"

namespace velmor::protocol {
namespace {

using namespace test_util;
using nlohmann::json;

// Reads the smallest claim and checks what the record holds for each member that may be left out:
// empty optionals, empty lists, or a fixed default.
TEST(ClaimedRun, MinimalClaimTakesEveryDefault) {
  auto run = read_claimed_run(minimal_claim().dump());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->run_id.to_string(), kRun);
  EXPECT_FALSE(run->session_scope);
  EXPECT_FALSE(run->resolved_model_id);
  EXPECT_FALSE(run->resolved_model);
  EXPECT_FALSE(run->brief_context);
  EXPECT_FALSE(run->managed_provider);
  EXPECT_FALSE(run->trace);
  EXPECT_FALSE(run->workspace_directory_binding);
  EXPECT_FALSE(run->capability_install);
  EXPECT_TRUE(run->enabled_structured_results.empty());
  EXPECT_TRUE(run->platform_skills.empty());
  // This member is a plain record, not an optional, so "nothing given" shows as equality with a
  // default-constructed value.
  EXPECT_EQ(run->capabilities, FrozenCapabilities{});
  EXPECT_EQ(run->artifact_delivery, ArtifactDelivery::host_local);
  // The input is a variant. This asserts which alternative the minimal claim selects.
  ASSERT_TRUE(std::holds_alternative<RunInputTask>(run->input));
}

// Each case starts from the minimal claim, sets `extra`, then removes `drop`, so the expected
// message comes from that one change.
TEST(ClaimedRun, MembersByKind) {
  struct Case {
    const char* name;
    json extra;         // members set over the minimal claim
    const char* drop;   // member removed, or nullptr
    std::string error;  // "<read>" when it reads
  };
  // Null means "none" for the optional members in the first case, but is a type fault for
  // `artifact_delivery`, `capabilities` and the two lists. The unknown-key message names all
  // eighteen members in order, so adding or moving a member of the claim changes that text. An
  // engine name is not checked on reading, and `resolved_model_id` may come without
  // `resolved_model`.
  const std::vector<Case> cases = {
      {"null optionals read as none",
       {{"session_scope", nullptr},
        {"resolved_model_id", nullptr},
        {"brief_context", nullptr},
        {"trace", nullptr},
        {"capability_install", nullptr}},
       nullptr,
       "<read>"},
      {"artifact_delivery channel", {{"artifact_delivery", "channel"}}, nullptr, "<read>"},
      {"artifact_delivery null",
       {{"artifact_delivery", nullptr}},
       nullptr,
       "invalid type: null, expected enum ArtifactDelivery"},
      {"artifact_delivery upper case",
       {{"artifact_delivery", "HOST_LOCAL"}},
       nullptr,
       "unknown variant `HOST_LOCAL`, expected `host_local` or `channel`"},
      {"capabilities null",
       {{"capabilities", nullptr}},
       nullptr,
       "invalid type: null, expected struct FrozenCapabilities"},
      {"platform_skills null",
       {{"platform_skills", nullptr}},
       nullptr,
       "invalid type: null, expected a sequence"},
      {"enabled_structured_results null",
       {{"enabled_structured_results", nullptr}},
       nullptr,
       "invalid type: null, expected a sequence"},
      {"session scope without user",
       {{"session_scope", {{"workspace_id", kIdA}, {"agent_id", kIdB}}}},
       nullptr,
       "missing field `user_id`"},
      {"no task_operations_allowed", json::object(), "task_operations_allowed",
       "missing field `task_operations_allowed`"},
      {"resolved_model_id alone", {{"resolved_model_id", "m"}}, nullptr, "<read>"},
      {"nineteenth key",
       {{"priority", 1}},
       nullptr,
       "unknown field `priority`, expected one of `run_id`, `session_scope`, `conversation_id`, "
       "`engine_protocol`, `resolved_model_id`, `resolved_model`, `instructions`, `input`, "
       "`brief_context`, `managed_provider`, `enabled_structured_results`, "
       "`task_operations_allowed`, `trace`, `workspace_directory_binding`, `artifact_delivery`, "
       "`capabilities`, `platform_skills`, `capability_install`"},
      {"unknown engine reads", {{"engine_protocol", "gemini"}}, nullptr, "<read>"},
      {"task_operations_allowed as number",
       {{"task_operations_allowed", 1}},
       nullptr,
       "invalid type: integer `1`, expected a boolean"},
      {"trace without level",
       {{"trace", {{"span_kinds", json::array()}}}},
       nullptr,
       "missing field `level`"},
      {"workspace binding not a uuid",
       {{"workspace_directory_binding", "nope"}},
       nullptr,
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 4"},
  };
  for (const auto& c : cases) {
    json claim = minimal_claim(c.extra);
    // The key is erased after the extra members are set, so a case that names both would still end
    // without it.
    if (c.drop) claim.erase(c.drop);
    EXPECT_EQ(error_of<ClaimedRun>(claim.dump()), c.error) << c.name;
  }

  // With two members missing only one is reported. It is `run_id`, which comes first in the
  // record's member list, although `input` sorts first alphabetically.
  json without_both = minimal_claim();
  without_both.erase("run_id");
  without_both.erase("input");
  EXPECT_EQ(error_of<ClaimedRun>(without_both.dump()), "missing field `run_id`");

  // A key given twice, even with the same value.
  std::string twice = minimal_claim().dump();
  // A json object cannot hold the same key twice, so the repeat is spliced into the text. Position
  // 1 is just after the opening brace, and the trailing comma joins it to the members that follow.
  twice.insert(1, R"("engine_protocol":"pi",)");
  EXPECT_EQ(error_of<ClaimedRun>(twice), "duplicate field `engine_protocol`");
}

// Covers the small bodies around a claim: the request that is written, the list of active runs,
// the cancellation answer and the delivery names.
TEST(ClaimExchange, SmallRecords) {
  const auto host = *support::Uuid::parse(kIdA);
  const auto request = *support::Uuid::parse(kIdB);
  // The comparison is on exact text, so it fixes the key order, `host_id` before `request_id`, and
  // the absence of whitespace.
  EXPECT_EQ(write_claim_run_request(host, request),
            std::string(R"({"host_id":")") + kIdA + R"(","request_id":")" + kIdB + R"("})");

  auto active = read_active_runs(R"({"run_ids":[]})");
  ASSERT_TRUE(active);
  EXPECT_TRUE(active->run_ids.empty());
  EXPECT_EQ(error_of<ActiveRuns>("{}"), "missing field `run_ids`");
  // Upper-case hex digits are accepted, but the id is written in lower case: the final `A` comes
  // back as `a`. Ids should therefore be compared as values, not as the text received.
  auto upper = read_active_runs(R"({"run_ids":["11111111-1111-4111-8111-11111111111A"]})");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->run_ids[0].to_string(), "11111111-1111-4111-8111-11111111111a");

  struct Case {
    std::string body;
    std::string error;
  };
  // Whitespace around the object is allowed, but a further brace after it is not. Keys match by
  // exact case, and neither the string "true" nor the number 1 is turned into a boolean.
  const std::vector<Case> cases = {
      {R"({"requested":true})", "<read>"},
      {R"( {"requested":false} )"
       "\n",
       "<read>"},
      {R"({"requested":true,"reason":"x"})", "unknown field `reason`, expected `requested`"},
      {R"({"requested":true,"requested":true})", "duplicate field `requested`"},
      {R"({"Requested":true})", "unknown field `Requested`, expected `requested`"},
      {R"({"requested":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"requested":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"requested":true}})", "trailing characters"},
      {R"([true])", "invalid type: sequence, expected struct CancellationStatus"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<CancellationStatus>(c.body), c.error) << c.body;

  // The reader takes a JSON value and matches names by exact case, so `Channel` is refused.
  EXPECT_EQ(read_artifact_delivery(json("channel")).value(), ArtifactDelivery::channel);
  EXPECT_FALSE(read_artifact_delivery(json("Channel")));
  EXPECT_EQ(artifact_delivery_name(ArtifactDelivery::host_local), "host_local");
}

// The baseline that the validity tests alter one member at a time. The values are given by
// position: the context window of 200000 comes before the output limit of 8192, and swapping them
// would make the baseline invalid.
ManagedModelExecution valid_execution() {
  return {"anthropic-messages", 200000, 8192, {"text", "image"}, true};
}

TEST(ManagedModel, ExecutionValidity) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; each one edits the
    // record passed to it.
    void (*change)(ManagedModelExecution&);
    bool valid;
  };
  // The API name must match exactly, both limits must be above zero and tool calls must be
  // supported. Output may equal the context window, so 200000 of 200000 passes and 200001 fails.
  // The modalities must include `text`, may add `image` in either order, and may hold no repeat or
  // other name.
  const std::vector<Case> cases = {
      {"as given", [](ManagedModelExecution&) {}, true},
      {"api case", [](ManagedModelExecution& e) { e.api = "Anthropic-messages"; }, false},
      {"api trailing space", [](ManagedModelExecution& e) { e.api += " "; }, false},
      {"context 0", [](ManagedModelExecution& e) { e.context_window = 0; }, false},
      {"output 0", [](ManagedModelExecution& e) { e.max_output_tokens = 0; }, false},
      {"output = context", [](ManagedModelExecution& e) { e.max_output_tokens = e.context_window; },
       true},
      {"output > context",
       [](ManagedModelExecution& e) { e.max_output_tokens = e.context_window + 1; }, false},
      {"no modalities", [](ManagedModelExecution& e) { e.input_modalities = {}; }, false},
      {"image alone", [](ManagedModelExecution& e) { e.input_modalities = {"image"}; }, false},
      {"text twice",
       [](ManagedModelExecution& e) {
         e.input_modalities = {"text", "text"};
       },
       false},
      {"audio",
       [](ManagedModelExecution& e) {
         e.input_modalities = {"text", "audio"};
       },
       false},
      {"three",
       [](ManagedModelExecution& e) {
         e.input_modalities = {"text", "image", "image"};
       },
       false},
      {"text alone", [](ManagedModelExecution& e) { e.input_modalities = {"text"}; }, true},
      {"image then text",
       [](ManagedModelExecution& e) {
         e.input_modalities = {"image", "text"};
       },
       true},
      {"no tool calls", [](ManagedModelExecution& e) { e.supports_tool_calls = false; }, false},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each case keeps one change from carrying over into the next.
    ManagedModelExecution e = valid_execution();
    c.change(e);
    EXPECT_EQ(e.is_valid(), c.valid) << c.name;
  }
}

TEST(ManagedModel, DescriptorIdValidity) {
  std::string three_byte;
  for (int i = 0; i < 100; ++i) three_byte += "\u20ac";  // 100 characters, 300 bytes
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit is 256 bytes, not characters: the 100 three-byte characters are refused at
  // 300 bytes. Spaces may stand inside an id but not at either end, and that includes Unicode
  // spaces such as U+00A0 and U+3000. Control characters are refused inside it too, and so is the
  // byte 0xFF, which cannot occur in UTF-8.
  const std::vector<Case> cases = {
      {"claude-sonnet", true},
      {std::string(256, 'm'), true},
      {std::string(257, 'm'), false},
      {three_byte, false},
      {"", false},
      {" model", false},
      {"model\t", false},
      {"model\u00a0", false},
      {"model\u3000", false},
      {"my model", true},
      {"my\nmodel", false},
      {"my\u0085model", false},
      {"my\u007fmodel", false},
      {"model\xff", false},
  };
  for (const auto& c : cases) {
    // The execution part is valid in each case, so the result depends on the id alone.
    ManagedModelDescriptor d{c.id, valid_execution()};
    EXPECT_EQ(d.is_valid(), c.valid) << c.id;
  }
  // The reverse check: the id is fine and the execution is not, which shows that the descriptor's
  // validity includes that of its execution.
  ManagedModelDescriptor bad_execution{"m", valid_execution()};
  bad_execution.execution.supports_tool_calls = false;
  EXPECT_FALSE(bad_execution.is_valid());
}

TEST(ManagedModel, ReadingAndWriting) {
  // Reading checks types and integer ranges, not validity. 4294967295 is the largest value a u32
  // holds, and an output limit of 0 reads here although `is_valid` refuses it.
  const json model = {{"id", "m"},
                      {"execution",
                       {{"api", "anthropic-messages"},
                        {"context_window", 4294967295u},
                        {"max_output_tokens", 0},
                        {"input_modalities", {"text"}},
                        {"supports_tool_calls", true}}}};
  auto run = read_claimed_run(
      minimal_claim({{"resolved_model_id", "m"},
                     {"resolved_model", model},
                     {"managed_provider", {{"base_url", "https://p"}, {"bearer", "b"}}}})
          .dump());
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(write_model_execution_value(run->resolved_model->execution),
            model["execution"]);  // all five keys, sorted

  // One above the u32 maximum. The value is refused with a message, not wrapped round to 0.
  json too_big = model;
  too_big["execution"]["context_window"] = 4294967296u;
  EXPECT_EQ(error_of<ClaimedRun>(minimal_claim({{"resolved_model", too_big}}).dump()),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(error_of<ClaimedRun>(
                minimal_claim({{"managed_provider", {{"base_url", "https://p"}}}}).dump()),
            "missing field `bearer`");

  struct Case {
    std::string result;
    std::string error;
  };
  // `schema` must be present but may be null, so null and absent differ here. `accepts_reply` is
  // the opposite: it may be absent but not null. A payload limit of 0 reads.
  const std::vector<Case> cases = {
      {R"({"name":"n","description":"d","schema":null,"max_payload_bytes":0})", "<read>"},
      {R"({"name":"n","description":"d","max_payload_bytes":0})", "missing field `schema`"},
      {R"({"name":"n","description":"d","schema":{},"max_payload_bytes":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"n","description":"d","schema":{},"max_payload_bytes":1,"accepts_reply":null})",
       "invalid type: null, expected a boolean"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<EnabledStructuredResult>(c.result), c.error) << c.result;
  }

  // Adjacent raw string literals join into one text, here an array of two records.
  auto results = wire::read_text<std::vector<EnabledStructuredResult>>(
      R"([{"name":"n","description":"d","schema":null,"max_payload_bytes":0},)"
      R"({"name":"r","description":"e","schema":{"type":"object","additionalProperties":false},)"
      R"("max_payload_bytes":10,"accepts_reply":true}])");
  ASSERT_TRUE(results) << results.error().message();
  // The text form writes members in the record's order, `name` first, but the keys inside `schema`
  // come out sorted: `additionalProperties` moves ahead of `type`. `accepts_reply` is left out of
  // the first record, which did not give it, and written for the second.
  EXPECT_EQ(write_structured_results_text(*results),
            R"([{"name":"n","description":"d","schema":null,"max_payload_bytes":0},)"
            R"({"name":"r","description":"e","schema":{"additionalProperties":false,)"
            R"("type":"object"},"max_payload_bytes":10,"accepts_reply":true}])");
  // Parsed JSON objects compare without regard to key order, so this checks that both forms carry
  // the same members and values, not the same layout.
  EXPECT_EQ(write_structured_results_value(*results),
            json::parse(write_structured_results_text(*results)));
}

}  // namespace
}  // namespace velmor::protocol
