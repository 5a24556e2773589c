/*
 * Checks the support code against fixed expected values: error reports, UUIDs, digests and Base64,
 * functions bound from shared libraries at run time, and the Unicode functions. The tests keep no
 * state in common and can run in any order. Those for library binding load real libraries, so
 * libc.so.6 and the Unicode library must be present on the machine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "support/digest.hpp"
#include "support/error.hpp"
#include "support/on_demand_library.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace velmor::support {
namespace {

TEST(ErrorReport, FormatsEveryDepthOfCauses) {
  struct Case {
    std::vector<std::string> chain;  // outermost first
    std::string report;
  };
  // A single cause is indented without a number; two or more are numbered from 0. Further lines of
  // a cause are indented to start under its first character.
  const std::vector<Case> cases = {
      {{"missing executable name"}, "Error: missing executable name\n"},
      {{"another daemon already owns this Runtime Host", "Resource temporarily unavailable"},
       "Error: another daemon already owns this Runtime Host\n\nCaused by:\n"
       "    Resource temporarily unavailable\n"},
      {{"outer", "middle", "inner"}, "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
      {{"a", "b", "c", "d"}, "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n"},
      {{"a", "first line\nsecond line"},
       "Error: a\n\nCaused by:\n    first line\n    second line\n"},
      {{"a", "b", "one\ntwo"}, "Error: a\n\nCaused by:\n    0: b\n    1: one\n       two\n"},
  };
  for (const auto& c : cases) {
    // Errors are built from the inside out: for outer, middle, inner this makes Error("inner"),
    // then adds "middle" and "outer". The chain must not be empty, since back() and rbegin() + 1
    // need an element.
    Error error(c.chain.back());
    for (auto it = c.chain.rbegin() + 1; it != c.chain.rend(); ++it) error.context(*it);
    EXPECT_EQ(error_report(error), c.report);
  }
}

TEST(ErrorReport, IndexesPastNineStayRightAligned) {
  Error error("root");
  // c10, added last, becomes the headline, so c9 down to c0 take indexes 0 to 9 and the root takes
  // 10. Both indexes end in the same column, five characters wide.
  for (int i = 0; i < 11; ++i) error.context("c" + std::to_string(i));
  const auto report = error_report(error);
  EXPECT_NE(report.find("\n   10: root\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n    0: c9\n"), std::string::npos) << report;
}

TEST(Uuid, ReadsTheFourFormsAndWritesHyphenatedLowerCase) {
  const std::string canonical = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  for (const std::string text :
       {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b", "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B",
        "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b", "{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}",
        "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}) {
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->to_string(), canonical);
  }
  // Hyphens may be left out only in the bare form, not inside braces or after the URN prefix. That
  // prefix must be lower case, although the hex digits may be either case.
  for (const std::string text :
       {"", "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5", "0190a1b2-c3d4-7e5f-8a9b_0c1d2e3f4a5b",
        "{0190a1b2c3d47e5f8a9b0c1d2e3f4a5b}", "urn:uuid:0190a1b2c3d47e5f8a9b0c1d2e3f4a5b",
        "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g", "URN:UUID:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
        " 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}) {
    EXPECT_FALSE(Uuid::parse(text)) << text;
  }
}

TEST(Uuid, GeneratesVersionedDistinctIdentifiers) {
  // Both versions go into one set, so all 400 identifiers must differ from each other.
  std::set<std::string> seen;
  std::string previous_v7;
  for (int i = 0; i < 200; ++i) {
    const auto v4 = Uuid::v4();
    const auto v7 = Uuid::v7();
    EXPECT_EQ(v4.version(), 4);
    EXPECT_EQ(v7.version(), 7);
    // The top two bits of byte 8 hold the variant and must be binary 10, so the byte lies between
    // 0x80 and 0xbf.
    EXPECT_EQ(v4.bytes()[8] & 0xc0, 0x80);
    EXPECT_EQ(v7.bytes()[8] & 0xc0, 0x80);
    EXPECT_TRUE(seen.insert(v4.to_string()).second);
    EXPECT_TRUE(seen.insert(v7.to_string()).second);
    // The 48-bit millisecond prefix never goes backwards.
    const auto prefix = v7.to_string().substr(0, 13);
    // Thirteen characters are twelve hex digits and a hyphen, which is 48 bits. At fixed width and
    // in lower case, string order equals numeric order; the empty initial value sorts before any
    // prefix.
    EXPECT_GE(prefix, previous_v7);
    previous_v7 = prefix;
  }
  // The prefix is the Unix time in milliseconds when the UUID was made.
  const auto unix_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // Reading the clock on both sides brackets the stamp, so no tolerance is needed.
  const auto before = unix_ms();
  const auto made = Uuid::v7();
  const auto after = unix_ms();
  std::uint64_t stamp = 0;
  // The most significant byte comes first: 0x01 then 0x90 gives 0x0190.
  for (int i = 0; i < 6; ++i) stamp = stamp << 8 | made.bytes()[i];
  EXPECT_GE(static_cast<std::int64_t>(stamp), before);
  EXPECT_LE(static_cast<std::int64_t>(stamp), after);
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Input split over several updates must hash the same as in one piece.
  Sha256 streamed;
  streamed.update(std::string_view("a"));
  streamed.update(std::string_view("bc"));
  EXPECT_EQ(streamed.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(base64_encode(""), "");
  // One leftover byte gives two padding signs, two give one, and a multiple of three gives none.
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_TRUE(is_sha256_hex(sha256_hex("x")));
  // The length is right and A is a hex digit, but upper case is refused.
  EXPECT_FALSE(is_sha256_hex(std::string(64, 'A')));
  EXPECT_TRUE(constant_time_equal("token", "token"));
  EXPECT_FALSE(constant_time_equal("token", "tokem"));
  EXPECT_FALSE(constant_time_equal("token", "token2"));
}

TEST(OnDemandLibrary, BindsFunctionsAndNamesWhatIsMissing) {
  {
    OnDemandLibrary library("libc.so.6");
    decltype(&std::strlen) length = nullptr;
    Status status;
    library.bind(length, "strlen", status);
    ASSERT_TRUE(status) << status.error().full();
    EXPECT_EQ(length("four"), 4u);

    // The first failure stays; later binds leave their slots alone.
    decltype(&std::strlen) missing = nullptr;
    library.bind(missing, "velmor_no_such_function", status);
    library.bind(length, "strlen", status);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "libc.so.6 has no function velmor_no_such_function");
    EXPECT_EQ(missing, nullptr);
  }
  // Constructing with a library that cannot be loaded does not throw; the failure arrives through
  // the status of the first bind.
  OnDemandLibrary absent("libvelmor-absent.so.1");
  decltype(&std::strlen) length = nullptr;
  Status status;
  absent.bind(length, "strlen", status);
  ASSERT_FALSE(status);
  // Only the start is compared, because the rest of the message is not fixed here.
  EXPECT_TRUE(status.error().message().starts_with("cannot load libvelmor-absent.so.1: "))
      << status.error().message();
}

TEST(OnDemandLibrary, TheUnicodeTableLoadsOnceAndAnswers) {
  const auto& unicode = unicode_functions();
  ASSERT_TRUE(unicode) << unicode.error().full();
  // Equal addresses show that the second call returns the same stored result.
  EXPECT_EQ(&unicode, &unicode_functions());
  // The mapping is one character to one: full lower-casing of U+0130 would add a combining dot
  // after the i.
  EXPECT_EQ(unicode->to_lower(U'\u0130'), U'i');  // Latin capital I with dot above
  EXPECT_EQ(unicode->to_lower(U'\u0416'), U'\u0436');
  EXPECT_TRUE(unicode->is_white_space(U'\u3000'));
  EXPECT_TRUE(unicode->has_binary_property(U'\u00E9', UCHAR_ALPHABETIC));
}

}  // namespace
}  // namespace velmor::support
