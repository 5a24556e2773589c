/*
 * Exercises the conversions between failure reasons or progress stages and their names and JSON
 * forms, and the error line that log_failure writes. An enum value doubles as an index into the
 * matching name array, so the first test walks the arrays by position. The second hands parsed
 * JSON values to wire::read_value and compares whole error messages. The logging test captures
 * standard error and parses it from the first brace on, once by hand to see the level tag and once
 * through logged_fields.
 */
#include "protocol/run_failure.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmor::protocol {
namespace {

TEST(RunFailureReason, NamesByIndexRoundTrip) {
  EXPECT_EQ(kRunFailureReasonNames.size(), 13u);
  EXPECT_EQ(wire_name(RunFailureReason::engine_failed), "engine_failed");
  EXPECT_EQ(wire_name(RunFailureReason::runtime_lost), "runtime_lost");
  EXPECT_EQ(wire_name(RunFailureReason::managed_provider_unavailable),
            "managed_provider_unavailable");
  EXPECT_EQ(wire_name(RunFailureReason::provider_outcome_unknown), "provider_outcome_unknown");
  // Thirteen names fill indexes 0 to 12, so the last reason must be 12; adding a reason changes
  // both this number and the size above.
  EXPECT_EQ(static_cast<int>(RunFailureReason::provider_outcome_unknown), 12);
  // Takes a name by index, looks it up and expects the same index back. A name standing twice in
  // the array would fail, because one lookup result cannot equal two indexes.
  for (std::size_t i = 0; i < kRunFailureReasonNames.size(); ++i) {
    auto reason = run_failure_reason_from_name(kRunFailureReasonNames[i]);
    ASSERT_TRUE(reason);
    EXPECT_EQ(static_cast<std::size_t>(*reason), i);
  }
  // Lookup is exact: another case, a space on either side, a digit and the empty string give no
  // reason.
  for (std::string_view name : {"Engine_failed", " engine_failed", "engine_failed ", "1", ""})
    EXPECT_FALSE(run_failure_reason_from_name(name)) << name;

  EXPECT_EQ(wire_name(RunProgressStage::preparing), "preparing");
  EXPECT_EQ(wire_name(RunProgressStage::tool), "tool");
  for (std::size_t i = 0; i < kRunProgressStageNames.size(); ++i)
    EXPECT_EQ(static_cast<std::size_t>(*run_progress_stage_from_name(kRunProgressStageNames[i])),
              i);
  EXPECT_FALSE(run_progress_stage_from_name("Tool"));
}

TEST(RunFailureReason, ReadsTheWireForms) {
  // Messages are compared whole, so this list must hold the names in the order the reader prints
  // them, and a new reason has to be added here too.
  const std::string all_reasons =
      "one of `engine_failed`, `runtime_lost`, `runtime_binding_required`, "
      "`workspace_directory_binding_required`, `runtime_capability_unavailable`, "
      "`runtime_capability_lost`, `agent_disabled`, `agent_permission_denied`, "
      "`managed_provider_unavailable`, `managed_rate_limited`, `managed_limit_exceeded`, "
      "`model_access_unavailable`, `provider_outcome_unknown`";
  // A set reason means the value must read and error is not looked at; std::nullopt means it must
  // be refused with exactly this error.
  struct Case {
    std::string value;
    std::optional<RunFailureReason> reason;
    std::string error;
  };
  // A reason reads from its bare name, or from an object with that name as its single key and null
  // or {} as the value. An object with no key or two keys is refused, and so is a value such as 1
  // or {"a":1}.
  const std::vector<Case> cases = {
      {R"("engine_failed")", RunFailureReason::engine_failed, ""},
      {R"("provider_outcome_unknown")", RunFailureReason::provider_outcome_unknown, ""},
      {R"({"runtime_lost":null})", RunFailureReason::runtime_lost, ""},
      {R"({"runtime_lost":{}})", RunFailureReason::runtime_lost, ""},
      {R"("Engine_failed")", std::nullopt,
       "unknown variant `Engine_failed`, expected " + all_reasons},
      {R"(" engine_failed")", std::nullopt,
       "unknown variant ` engine_failed`, expected " + all_reasons},
      {R"({"Runtime_lost":null})", std::nullopt,
       "unknown variant `Runtime_lost`, expected " + all_reasons},
      {R"({"runtime_lost":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"runtime_lost":{"a":1}})", std::nullopt, "invalid type: map, expected unit variant"},
      {R"({"runtime_lost":null,"engine_failed":null})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {"1", std::nullopt, "invalid type: integer `1`, expected string or map"},
      {"null", std::nullopt, "invalid type: null, expected string or map"},
      {R"(["runtime_lost"])", std::nullopt, "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto reason = wire::read_value<RunFailureReason>(nlohmann::json::parse(c.value));
    if (c.reason) {
      ASSERT_TRUE(reason) << c.value << "\n" << reason.error().full();
      EXPECT_EQ(*reason, *c.reason);
    } else {
      ASSERT_FALSE(reason) << c.value;
      EXPECT_EQ(reason.error().message(), c.error) << c.value;
    }
  }
  auto stage = wire::read_value<RunProgressStage>(nlohmann::json::parse(R"("writing")"));
  EXPECT_EQ(stage.value(), RunProgressStage::writing);
  auto unknown = wire::read_value<RunProgressStage>(nlohmann::json::parse(R"("Tool")"));
  EXPECT_EQ(unknown.error().message(),
            "unknown variant `Tool`, expected one of `preparing`, `generating`, `thinking`, "
            "`writing`, `tool`");
  // Stages are written straight into JSON text.
  std::string text;
  // write_text_to yields JSON text, quotes included, while write_value below yields a value that
  // compares equal to the bare name.
  wire::write_text_to(text, RunProgressStage::tool);
  EXPECT_EQ(text, R"("tool")");
  EXPECT_EQ(wire::write_value(RunFailureReason::managed_rate_limited), "managed_rate_limited");
}

// The JSON object of the last line written to standard error by `write`.
template <typename Write>
nlohmann::json logged_fields(Write write) {
  // Capture has to start before write runs, and fetching the text ends it. Parsing goes from the
  // first brace to the end of the output, so write may log just one object; a second one would
  // make parse throw.
  testing::internal::CaptureStderr();
  write();
  const std::string out = testing::internal::GetCapturedStderr();
  const auto brace = out.find('{');
  EXPECT_NE(brace, std::string::npos) << out;
  return nlohmann::json::parse(out.substr(brace));
}

TEST(LogFailure, WritesTheSevenFieldsAtErrorLevel) {
  const auto host = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
  // Given in upper case without hyphens, yet the log must show it in lower case with them.
  const auto run = *support::Uuid::parse("0190A1B2C3D47E5F8A9B0C1D2E3F4A5C");
  testing::internal::CaptureStderr();
  log_failure(host, run, RunFailureReason::managed_limit_exceeded, "limit hit");
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("[error]"), std::string::npos) << line;
  // ordered_json keeps keys in the order they were read, so the dump below also pins the order of
  // the logged fields; plain json would sort them.
  const auto fields = nlohmann::ordered_json::parse(line.substr(line.find('{')));
  EXPECT_EQ(fields.dump(),
            R"({"message":"runtime host event","component":"runtime-host","event":"run_failed",)"
            R"("host_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)"
            R"("run_id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c","reason":"managed_limit_exceeded",)"
            R"("diagnostic_summary":"limit hit"})");

  const auto without =
      logged_fields([&] { log_failure(host, run, RunFailureReason::runtime_lost); });
  EXPECT_EQ(without["reason"], "runtime_lost");
  // Leaving out the summary argument still logs the key, with an empty string.
  EXPECT_EQ(without["diagnostic_summary"], "");
}

}  // namespace
}  // namespace velmor::protocol
