#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmor::support::utf8 {
namespace {

TEST(Utf8, ReplacesEachMaximalInvalidSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string input;
    std::string lossy;
    std::optional<std::size_t> first_invalid;
    std::size_t code_points;
  };
  const Case cases[] = {
      {"plain", "plain", std::nullopt, 5},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80", std::nullopt, 6},
      {"caf\xE9", "caf" + r, 3, 4},
      {"a\xF0\x9F\x98", "a" + r, 1, 2},           // truncated four-byte sequence: one subpart
      {"\xED\xA0\x80", r + r + r, 0, 3},          // surrogate: every byte on its own
      {"\xC0\xAF", r + r, 0, 2},                  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r, 0, 4},  // past U+10FFFF
      {"\xE2\x82x", r + "x", 0, 2},               // cut short by an ASCII byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.input), c.lossy) << c.input;
    EXPECT_EQ(first_invalid(c.input), c.first_invalid) << c.input;
    EXPECT_EQ(count_code_points(c.input), c.code_points) << c.input;
  }
}

}  // namespace
}  // namespace velmor::support::utf8
