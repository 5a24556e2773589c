// Realistic claim bodies, one per brief kind: read, written as text, read again; the value forms
// of the input and the brief against golden files (VELMOR_UPDATE_GOLDEN=1 rewrites them).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "protocol/claim.hpp"
#include "support/process.hpp"

namespace velmor::protocol {
namespace {

const std::string kDir = std::string(VELMOR_SOURCE_DIR) + "/tests/protocol/fixtures/claims/";

void check_golden(const std::string& path, const nlohmann::json& value) {
  const std::string text = value.dump(2) + "\n";
  if (std::getenv("VELMOR_UPDATE_GOLDEN") != nullptr) velmor::test::write_file(path, text);
  EXPECT_EQ(velmor::test::read_file(path), text) << path;
}

class ClaimFixture : public ::testing::TestWithParam<std::string> {};

TEST_P(ClaimFixture, RoundTripsAndMatchesGoldenValueForms) {
  const std::string name = GetParam();
  auto run = read_claimed_run(velmor::test::read_file(kDir + name + ".json"));
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->brief_context);

  const std::string text = wire::write_text(*run);
  // Compact: no whitespace between tokens, and the same text again from an order-keeping parse.
  EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);
  auto again = read_claimed_run(text);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *run);
  EXPECT_EQ(wire::write_text(*again), text);

  check_golden(kDir + name + ".input.golden.json", write_run_input_value(run->input));
  check_golden(kDir + name + ".brief.golden.json", write_brief_value(*run->brief_context));
  // The brief's text form holds the same members and values as its value form.
  EXPECT_EQ(nlohmann::json::parse(write_brief_text(*run->brief_context)),
            write_brief_value(*run->brief_context));
}

INSTANTIATE_TEST_SUITE_P(Claims, ClaimFixture,
                         ::testing::Values("channel_message", "qor_message", "qor_task",
                                           "task_delegation", "task_aggregation"));

}  // namespace
}  // namespace velmor::protocol
