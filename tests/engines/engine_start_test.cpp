#include "engines/engine_start.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/utf8.hpp"

namespace velmor::engines {
namespace {

TEST(StartFailureSummary, TheCodeThenTheCauseWithinTheLimitOnACharacterBoundary) {
  const std::string code = "claude.platform_skills_unavailable";
  auto cause = support::Error("No such file or directory").context("create /s/SKILL.md");
  EXPECT_EQ(start_failure_summary(code, cause),
            code + ": create /s/SKILL.md: No such file or directory");

  // Exactly at the limit: as it is.
  const std::string prefix = code + ": ";
  const std::string fits(START_FAILURE_SUMMARY_LIMIT - prefix.size(), 'a');
  EXPECT_EQ(start_failure_summary(code, support::Error(fits)), prefix + fits);

  // Past it, in two-byte characters whose cut falls inside one: whole characters and the mark.
  std::string path;
  while (path.size() < 3000) path += "\xc3\xa9";
  for (const auto& text : {std::string("x") + path, path}) {
    const auto summary = start_failure_summary(code, support::Error(text));
    EXPECT_LE(summary.size(), START_FAILURE_SUMMARY_LIMIT);
    EXPECT_GE(summary.size(), START_FAILURE_SUMMARY_LIMIT - 4);
    EXPECT_TRUE(support::utf8::is_valid(summary));
    EXPECT_TRUE(summary.starts_with(prefix));
    EXPECT_TRUE(summary.ends_with("\xc3\xa9\u2026")) << summary.substr(summary.size() - 8);
  }
}

}  // namespace
}  // namespace velmor::engines
