#include "support/utf8.hpp"

#include <gtest/gtest.h>

#include "support/excerpt.hpp"

#include <string>
#include <vector>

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

TEST(Utf8, ValidatesDecodesAndTrims) {
  EXPECT_TRUE(is_valid("plain"));
  EXPECT_TRUE(is_valid("caf\xc3\xa9 \xe2\x80\x93 \xf0\x9f\x98\x80"));
  for (const std::string bad : {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xe2\x80", "a\x80"}) {
    EXPECT_FALSE(is_valid(bad)) << bad;
    EXPECT_FALSE(decode(bad)) << bad;
  }
  const std::string mixed = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  auto code_points = decode(mixed);
  ASSERT_TRUE(code_points);
  EXPECT_EQ(*code_points, (std::vector<char32_t>{U'a', 0xe9, 0x20ac, 0x1f600}));
  EXPECT_EQ(encode(*code_points), mixed);
  EXPECT_EQ(trim(" \t\xe3\x80\x80x y\xc2\x85\n"), "x y");
  EXPECT_EQ(trim("\xc2\xa0"), "");
  EXPECT_EQ(trim("\xff "), "\xff");
}

// An excerpt never splits a character and never grows past its limit and the mark, whatever
// bytes it is given.
TEST(Excerpt, CutsOnACharacterBoundaryWithinTheLimit) {
  const std::string mark = "\u2026";
  struct Case {
    std::string text;
    std::string excerpt;
  };
  const Case cases[] = {
      {"abcd", "abcd"},
      {"abcde", "abcd" + mark},
      {"ab\u00e9\u00e9", "ab\u00e9" + mark},
      {"abc\u00e9", "abc" + mark},
      {"a\u20ac\u20ac", "a\u20ac" + mark},
      {"\U0001F600\U0001F600", "\U0001F600" + mark},
      {"\U0001F600x", "\U0001F600" + mark},
      // No lead byte within reach: the bytes are no character, and are cut at the limit.
      {std::string(6, '\x80'), std::string(4, '\x80') + mark},
      {"\xF0\x9F\x98", "\xF0\x9F\x98"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excerpt(c.text, 4), c.excerpt) << c.text;
  }
}

}  // namespace
}  // namespace velmor::support::utf8
