/*
 * Checks how JSON request bodies are judged against record specs, through read_body, which returns
 * the record or a rejection, and check_body, which returns a rejection or nothing. Some tables
 * spell out the expected record or message, while others compare both functions with a separately
 * written oracle. A 400 marks a fault in the text and a 422 a fault in its shape, each with its
 * own message prefix. The later tests cover what grows with the input: quoted excerpts, huge
 * numbers and the memory held while checking. UUID faults are also tested on their own.
 */
#include <gtest/gtest.h>

#include <string>

#include "management/request_body.hpp"
#include "request_body_oracle.hpp"
#include "support/heap_usage.hpp"

namespace velmor::management {
namespace {

using nlohmann::json;

// Prefix of the 400 answers, as kShape is of the 422 ones; the tables below leave both out of
// their messages.
constexpr const char* kParse = "Failed to parse the request body as JSON: ";
constexpr const char* kShape = "Failed to deserialize the JSON body into the target type: ";
// The lower-case hyphenated form that accepted UUIDs are normalised to, whichever form the body
// used.
constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// The daemon's answer to a body, in both of its modes (the record built for an authorised
// request, the answer alone for one without the token), is the answer of the reader written
// apart from it over the JSON library's document.
void expect_answered_as_the_oracle(const RecordSpec& record, const std::string& body) {
  // The oracle's result is the reference for both modes. The assertions here leave this helper
  // alone when they fail, so a caller's loop still goes on to its next body.
  const auto expected = oracle::read_body(record, body);
  const auto read = read_body(record, body);
  const auto checked = check_body(record, body);
  ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? "read" : read.error().text);
  // check_body's optional has the opposite sense to read_body's result: a value in it is a
  // refusal. Hence the negation.
  ASSERT_EQ(checked.has_value(), !expected.has_value()) << (checked ? checked->text : "checked");
  // An accepted body has no error to compare, and calling error() on a result that holds a value
  // is undefined, so this returns first.
  if (expected) {
    EXPECT_EQ(*read, *expected);
    return;
  }
  EXPECT_EQ(read.error().status, expected.error().status);
  EXPECT_EQ(read.error().text, expected.error().text);
  EXPECT_EQ(checked->status, expected.error().status);
  EXPECT_EQ(checked->text, expected.error().text);
}

TEST(RequestBody, AcceptedBodiesInBothFormsWithDefaultsFilled) {
  struct Case {
    const RecordSpec* record;
    std::string body;
    json expected;
  };
  // The rows cover objects and positional lists, and UUIDs written without hyphens, as a URN and
  // in braces, which all come out as kId. Omitted fields are filled in by kind: an empty string
  // for name, null for reference, an empty list for args. The nested source, in contrast, comes
  // back with just the two fields given. The workspace record drops the unknown field "blocked",
  // which the enabled record refuses in the next test.
  const std::vector<Case> cases = {
      {&kCapabilityEnabledInput, R"({"enabled":true})", {{"enabled", true}}},
      {&kCapabilityEnabledInput, "[true]", {{"enabled", true}}},
      {&kPluginInstallInput,
       R"({"inspection_id":"0190A1B2C3D47E5F8A9B0C1D2E3F4A5B","expected_content_digest":"d"})",
       {{"inspection_id", kId}, {"expected_content_digest", "d"}}},
      {&kPluginInstallInput,
       R"(["urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","d"])",
       {{"inspection_id", kId}, {"expected_content_digest", "d"}}},
      {&kEnsureWorkspaceDirectoryInput,
       R"({"workspace_id":"{0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b}","blocked":{"x":[1]}})",
       {{"workspace_id", kId}}},
      {&kMarketplaceRegisterInput,
       R"({"location":"/m","kind":"git"})",
       {{"name", ""}, {"kind", "git"}, {"location", "/m"}, {"reference", nullptr}}},
      {&kStandaloneMcpInstallInput,
       R"({"name":"n","command":null})",
       {{"name", "n"},
        {"description", ""},
        {"command", nullptr},
        {"url", nullptr},
        {"args", json::array()},
        {"environment", json::array()},
        {"package", nullptr},
        {"config_path", nullptr}}},
      {&kConnectorConfigurationInput, "{}", {{"environment", json::array()}}},
      {&kSkillInspectInput,
       R"({"source":{"kind":"git","location":"u"}})",
       {{"source", {{"kind", "git"}, {"location", "u"}}}}},
      {&kStandaloneSkillPreflightInput,
       R"( {"identities":["a","b"]} )",
       {{"identities", {"a", "b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_body(*c.record, c.body);
    ASSERT_TRUE(read) << read.error().text;
    // Comparing whole documents also catches a field too many, such as a dropped one that found
    // its way into the record.
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(RequestBody, RefusedBodiesWithTheirStatusAndExactMessage) {
  struct Case {
    const RecordSpec* record;
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&kCapabilityEnabledInput, "[]", 422,
       "invalid length 0, expected struct CapabilityEnabledInput with 1 element at line 1 column "
       "2"},
      {&kCapabilityEnabledInput, "[true,false]", 400, "trailing characters at line 1 column 11"},
      {&kCapabilityEnabledInput, R"({"enabled":true,"enabled":false})", 422,
       "duplicate field `enabled` at line 1 column 25"},
      {&kCapabilityEnabledInput, R"({"enabled":"true"})", 422,
       "enabled: invalid type: string \"true\", expected a boolean at line 1 column 17"},
      {&kCapabilityEnabledInput, R"({"enabled":true,"blocked":false})", 422,
       "unknown field `blocked`, expected `enabled` at line 1 column 25"},
      {&kCapabilityEnabledInput, "null", 422,
       "invalid type: null, expected struct CapabilityEnabledInput at line 1 column 4"},
      {&kCapabilityEnabledInput, "", 400, "EOF while parsing a value at line 1 column 0"},
      {&kCapabilityEnabledInput, "{\"enabled\":true} x", 400,
       "trailing characters at line 1 column 18"},
      {&kMarketplaceRegisterInput, "{}", 422, "missing field `kind` at line 1 column 2"},
      {&kMarketplaceRegisterInput, "[]", 422,
       "invalid length 1, expected struct MarketplaceRegisterInput with 4 elements at line 1 "
       "column 2"},
      {&kMarketplaceRegisterInput, R"({"kind":"svn","location":"x"})", 422,
       "kind: unknown variant `svn`, expected one of `github`, `git`, `remote_manifest`, "
       "`local_directory`, `local_manifest` at line 1 column 13"},
      {&kPluginUpdatePolicyInput, R"({"policy":"Auto"})", 422,
       "policy: unknown variant `Auto`, expected one of `auto`, `manual`, `pinned` at line 1 "
       "column 16"},
      {&kStandaloneMcpPreflightInput, "{\"requirements\":\n[{}]}", 422,
       "requirements[0]: missing field `connector_identity` at line 2 column 3"},
      {&kStandaloneMcpPreflightInput, R"({"requirements":null})", 422,
       "requirements: invalid type: null, expected a sequence at line 1 column 20"},
      {&kStandaloneSkillPreflightInput, R"({"identities":["a",5]})", 422,
       "identities[1]: invalid type: integer `5`, expected a string at line 1 column 20"},
      {&kSkillInstallInput, R"({"inspection_id":"0190a1b2-c3d4","expected_content_digest":"d"})",
       422,
       "inspection_id: UUID parsing failed: invalid group count: expected 5, found 2 at line 1 "
       "column 32"},
      {&kSkillInstallInput, R"({"inspection_id":7})", 422,
       "inspection_id: invalid type: integer `7`, expected a formatted UUID string at line 1 "
       "column 18"},
      {&kSkillInspectInput, R"({"source":{"kind":"ftp","location":"x"}})", 422,
       "source: unknown variant `ftp`, expected one of `local_directory`, `local_archive`, "
       "`git`, `https` at line 1 column 39"},
      // A fault of the record is answered only once the whole text has parsed: a fault of the
      // text anywhere after it is the answer.
      {&kCapabilityEnabledInput, R"({"enabled":1} x)", 400,
       "trailing characters at line 1 column 15"},
      {&kSkillInspectInput, R"({"source":{"kind":"ftp","location":"x"})", 400,
       "EOF while parsing an object at line 1 column 39"},
      // What a faulty string holds is never read as the reader's own words.
      {&kCapabilityEnabledInput, R"(["'; expected \q and more"])", 400,
       "syntax error while parsing value - invalid string: forbidden character after backslash "
       "at line 1 column 16"},
      {&kCapabilityEnabledInput, R"(["unexpected end of input\q"])", 400,
       "syntax error while parsing value - invalid string: forbidden character after backslash "
       "at line 1 column 27"},
  };
  // The two unknown kinds are located differently. For the marketplace, svn is reported at its own
  // closing quote, column 13, under the path "kind". For a nested source, ftp is reported at the
  // brace closing the source, column 39, under the path "source".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = read_body(*c.record, c.body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, c.status);
    // The status alone picks the prefix. A surplus list element counts as trailing characters, so
    // [true,false] takes the 400 prefix even though it is well-formed JSON.
    EXPECT_EQ(read.error().text, (c.status == 400 ? kParse : kShape) + c.message);
    // Running the oracle on these rows as well ties it to the literal messages above, which gives
    // weight to the comparisons that rest on the oracle alone.
    expect_answered_as_the_oracle(*c.record, c.body);
  }
}

// However much of it the body holds, a message quotes at most a kibibyte of a name or a value,
// cut on a character boundary and marked with "…"; the rest of the message is as always.
TEST(RequestBody, RefusalsQuoteAtMostAKibibyteOfTheBody) {
  // Far above the 1024-byte cut, so a message quoting the whole name could not match.
  const std::string name(100'000, 'z');
  const std::string name_cut = std::string(1024, 'z') + "\u2026";
  const std::string digits(60'000, '9');
  const std::string digits_cut = std::string(1024, '9') + "\u2026";
  // Three-byte characters after two bytes: the kibibyte ends inside the 341st.
  std::string variant = "ab";
  for (int i = 0; i < 20'000; ++i) variant += "\u20ac";
  std::string variant_cut = "ab";
  // Two bytes and 340 characters of three make 1022; one more would reach 1025. The cut therefore
  // falls two bytes short of the kibibyte instead of splitting a character.
  for (int i = 0; i < 340; ++i) variant_cut += "\u20ac";
  variant_cut += "\u2026";
  // Held in a variable because the expected column comes from its length: the fault is reported at
  // the brace closing the source, one before the last character.
  const std::string nested_source =
      R"({"source":{"kind":"git","location":"u",")" + name + R"(":1}})";
  struct Case {
    std::string name;
    const RecordSpec* record;
    std::string body;
    int status;
    std::string message;
  };
  // The columns are computed from the uncut body, so shortening the quote must not move them. In
  // the list row, 19 characters stand before the name and its closing quote is at size + 20. The
  // variant row adds variant.size(), a byte count, so columns count bytes and not characters. A
  // string of the wrong type is cut at 100 characters, well below the kibibyte. The digits start
  // at column 12 and their end shows at the following brace, hence size + 12.
  const std::vector<Case> cases = {
      {"an unknown field in a list", &kStandaloneMcpPreflightInput,
       R"({"requirements":[{")" + name + R"(":1}]})", 422,
       "requirements[0]: unknown field `" + name_cut +
           "`, expected `connector_identity` at line "
           "1 column " +
           std::to_string(name.size() + 20)},
      {"an unknown field of a nested source", &kSkillInspectInput, nested_source, 422,
       "source: unknown field `" + name_cut +
           "`, expected one of `kind`, `location`, `reference` at line 1 column " +
           std::to_string(nested_source.size() - 1)},
      {"a kind outside a fixed set", &kMarketplaceRegisterInput,
       R"({"kind":")" + variant + R"(","location":"x"})", 422,
       "kind: unknown variant `" + variant_cut +
           "`, expected one of `github`, `git`, `remote_manifest`, `local_directory`, "
           "`local_manifest` at line 1 column " +
           std::to_string(variant.size() + 10)},
      {"a long string where a boolean belongs", &kCapabilityEnabledInput,
       R"({"enabled":")" + name + R"("})", 422,
       "enabled: invalid type: string \"" + std::string(100, 'z') +
           "\u2026\", expected a boolean at line 1 column " + std::to_string(name.size() + 13)},
      {"an integer too large for any number", &kCapabilityEnabledInput,
       R"({"enabled":)" + digits + "}", 400,
       "number overflow parsing '" + digits_cut + "' at line 1 column " +
           std::to_string(digits.size() + 12)},
  };
  for (const auto& c : cases) {
    // Named rows keep bodies of up to 100,000 bytes out of the trace.
    SCOPED_TRACE(c.name);
    auto read = read_body(*c.record, c.body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().status, c.status);
    EXPECT_EQ(read.error().text, (c.status == 400 ? kParse : kShape) + c.message);
  }
}

// Both modes of the judge answer every body exactly as the oracle does: here the faults of the
// text itself (where the lexer stops, what it names), of the records and of the nested records,
// each with its location and position, and the records built from accepted bodies.
TEST(RequestBody, TheJudgeAnswersAsTheOracle) {
  // Braces around 70 zeros, a hyphen and a digit: 74 characters, much longer than any UUID form,
  // yet with a group separator.
  const std::string long_uuid = "{" + std::string(70, '0') + "-1}";
  struct Case {
    const RecordSpec* record;
    std::string body;
  };
  // No outcome is written here, since the oracle supplies it. The literal "[true]\0x" ends at its
  // NUL when converted to a string, so that row is plain [true]; the next passes a length of 8 to
  // keep the NUL and the x. The integers are the largest unsigned 64-bit value and one below the
  // smallest signed one. The bracket rows nest 130 and 127 lists. Other rows hold whole and broken
  // byte order marks, lone surrogates, and UTF-8 that is overlong or past the last code point.
  const std::vector<Case> cases = {
      {&kCapabilityEnabledInput, ""},
      {&kCapabilityEnabledInput, "   \n "},
      {&kCapabilityEnabledInput, "{"},
      {&kCapabilityEnabledInput, "[true"},
      {&kCapabilityEnabledInput, "[true,"},
      {&kCapabilityEnabledInput, "{\"enabled\""},
      {&kCapabilityEnabledInput, "{\"enabled\":}"},
      {&kCapabilityEnabledInput, "{\"enabled\" true}"},
      {&kCapabilityEnabledInput, "{\"enabled\":true,}"},
      {&kCapabilityEnabledInput, "{1:true}"},
      {&kCapabilityEnabledInput, "[true}"},
      {&kCapabilityEnabledInput, "{\"enabled\":true]"},
      {&kCapabilityEnabledInput, "tru"},
      {&kCapabilityEnabledInput, "nul"},
      {&kCapabilityEnabledInput, "-"},
      {&kCapabilityEnabledInput, "1."},
      {&kCapabilityEnabledInput, "1e"},
      {&kCapabilityEnabledInput, "1e+"},
      {&kCapabilityEnabledInput, "[1e999]"},
      {&kCapabilityEnabledInput, "[-1e999 ]"},
      {&kCapabilityEnabledInput, "[123456789012345678901234567890]"},
      {&kCapabilityEnabledInput, "[-0]"},
      {&kCapabilityEnabledInput, "[18446744073709551615]"},
      {&kCapabilityEnabledInput, "[-9223372036854775809]"},
      {&kCapabilityEnabledInput, "[0.5e-400]"},
      {&kCapabilityEnabledInput, "\xEF\xBB\xBF[true]"},
      {&kCapabilityEnabledInput, "\xEF\xBB[true]"},
      {&kCapabilityEnabledInput, "[true]\0x"},
      {&kCapabilityEnabledInput, std::string("[true]\0x", 8)},
      {&kCapabilityEnabledInput, std::string("[\0true]", 7)},
      {&kCapabilityEnabledInput, "[true] [false]"},
      {&kCapabilityEnabledInput, "[\"a\x01\"]"},
      {&kCapabilityEnabledInput, "[\"a\n\"]"},
      {&kCapabilityEnabledInput, "[\"\\x\"]"},
      {&kCapabilityEnabledInput, "[\"\\u12G4\"]"},
      {&kCapabilityEnabledInput, "[\"\\uD800\"]"},
      {&kCapabilityEnabledInput, "[\"\\uD800\\u0041\"]"},
      {&kCapabilityEnabledInput, "[\"\\uDC00\"]"},
      {&kCapabilityEnabledInput, "[\"\xC0\xAF\"]"},
      {&kCapabilityEnabledInput, "[\"\xE0\x80\x80\"]"},
      {&kCapabilityEnabledInput, "[\"\xF4\x90\x80\x80\"]"},
      {&kCapabilityEnabledInput, "[\"unterminated"},
      {&kCapabilityEnabledInput, "[\"unexpected end of input\\q\"]"},
      {&kCapabilityEnabledInput, "[\"'; expected \\q and more\"]"},
      {&kCapabilityEnabledInput, "{\"enabled\":\"x\\u00e9\\ud83d\\ude00\"}"},
      {&kCapabilityEnabledInput, std::string(130, '[') + std::string(130, ']')},
      {&kCapabilityEnabledInput, "[" + std::string(126, '[') + std::string(127, ']')},
      {&kCapabilityEnabledInput, "{\"enabled\":[1,{\"a\":2}],\"x\":1}"},
      {&kMarketplaceRegisterInput, "[\"n\",\"git\"]"},
      {&kMarketplaceRegisterInput, "[\"n\",\"git\",\"l\",null,5]"},
      {&kMarketplaceRegisterInput, "[\"n\",\"git\",\"l\",null,{\"a\":[}]"},
      {&kMarketplaceRegisterInput, "[\"n\",\"gitlab\",\"l\"]"},
      {&kMarketplaceRegisterInput, "{\"kind\":{\"a\":1},\"location\":2}"},
      {&kStandaloneMcpPreflightInput, "{\"requirements\":[[\"a\"],{\"connector_identity\":5}]}"},
      {&kStandaloneMcpPreflightInput, "{\"requirements\":[[]]}"},
      {&kStandaloneMcpPreflightInput, "{\"requirements\":[7]}"},
      {&kEnsureWorkspaceDirectoryInput, "{\"x\":{\"y\":[1,2,{}]},\"workspace_id\":\"abc\"}"},
      {&kEnsureWorkspaceDirectoryInput, "{\"workspace_id\":\"" + long_uuid + "\"}"},
      {&kEnsureWorkspaceDirectoryInput,
       "{\"workspace_id\":\"urn:uuid:0190a1b2-c3d4-7e5f-8a9b-"
       "0c1d2e3f4a5b\"}"},
      {&kEnsureWorkspaceDirectoryInput,
       "{\"workspace_id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5\\u00e9x\"}"},
      {&kPluginInspectInput,
       "{\"source\":{\"kind\":\"npm\",\"location\":\"x\","
       "\"default_update_policy\":\"Auto\"}}"},
      {&kPluginInspectInput, "{\"source\":{\"kind\":\"git\"}}"},
      {&kPluginInspectInput, "{\"source\":[\"git\",\"u\"]}"},
      {&kPluginInspectInput, "{\"source\":{\"kind\":5,\"location\":\"u\"}}"},
      {&kPluginInspectInput, "{\"source\":{\"kind\":\"git\",\"location\":\"u\",\"x\":[1,2]}}"},
      {&kPluginInspectInput, "{\"source\":{\"kind\":\"git\",\"location\":{}},\"x\":1}"},
      {&kPluginInspectInput,
       "[{\"kind\":\"git\",\"location\":\"u\",\"reference\":null,"
       "\"installation_identity\":null,\"default_update_policy\":null}]"},
      {&kSkillInspectInput,
       "{\"source\":{\"kind\":\"git\",\"location\":\"u\",\"location\":\"v\"}}"},
      {&kSkillInspectInput, "{\"source\":{\"kind\":\"git\",\"location\":\"u\"} x"},
      {&kStandaloneMcpInstallInput,
       "{\"name\":\"n\",\"environment\":[{\"connector_name\":\"A\","
       "\"host\":\"B\"}]}"},
      {&kStandaloneMcpInstallInput, "{\"name\":\"n\",\"environment\":[5]}"},
      {&kStandaloneMcpInstallInput, "{\"name\":\"n\",\"environment\":[[\"A\",\"B\"]]}"},
      {&kStandaloneMcpInstallInput, "{\"name\":\"n\",\"environment\":{}}"},
      {&kStandaloneMcpInstallInput, "[\"n\",\"d\",null,\"u\",[\"a\",1]]"},
      {&kConnectorConfigurationInput,
       "{\"environment\":[{\"connector_name\":\"A\","
       "\"host_name\":\"B\"},{\"connector_name\":\"C\"}]}"},
      {&kConnectorConfigurationInput, "{}"},
      {&kStandaloneMcpInstallInput,
       "{\"url\":null,\"name\":\"n\\u00e9\\ud83d\\ude00\\\"\",\"args\":[\"a\",\"\\n\"],"
       "\"environment\":[{\"host_name\":\"B\",\"connector_name\":\"A\"}],\"package\":\"p\"}"},
      {&kStandaloneMcpPreflightInput,
       "{\"requirements\":[{\"connector_identity\":\"x\"},[\"y\"]]}"},
      {&kMarketplaceRegisterInput, "[\"n\",\"git\",\"l\"]"},
      {&kSkillInspectInput,
       "{\"source\":{\"reference\":null,\"kind\":\"https\",\"location\":\"u\"}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Agreement is what is tested: a row accepted by both sides passes just as one refused by
    // both. Exact wording is pinned in the refusal table above.
    expect_answered_as_the_oracle(*c.record, c.body);
  }
}

// A number is refused as too large exactly when the library's strtod of its whole text is not
// finite, however many digits stand before an exponent that cancels them.
TEST(RequestBody, NumbersOverflowAsTheLibraryReadsThem) {
  struct Case {
    std::string name;
    std::string number;
    int status;
  };
  // A finite number still has the wrong type for a boolean and gets 422, while an overflowing one
  // gets 400. A million ones with e-10000000 shrink to zero, and a zero mantissa stays zero under
  // any exponent. With a 1 after the 1,000,400 zeros the value is about 1e8999599, which
  // overflows. The last two rows sit on either side of the rounding limit: ...158e308 rounds down
  // to the largest double, ...159e308 to infinity.
  const std::vector<Case> cases = {
      {"many integer digits, a far negative exponent", std::string(1'000'401, '1') + "e-10000000",
       422},
      {"many zeros after the point, a far exponent",
       "0." + std::string(1'000'400, '0') + "e10000000", 422},
      {"many zeros then a digit, a far exponent", "0." + std::string(1'000'400, '0') + "1e10000000",
       400},
      {"an exponent beyond any count of digits", "1e-99999999999999999999999", 422},
      {"the largest double", "1.7976931348623158e308", 422},
      {"past the largest double", "1.7976931348623159e308", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number stands where a boolean belongs, so each row is refused and the status shows which
    // fault was found.
    const std::string body = "{\"enabled\":" + c.number + "}";
    const auto checked = check_body(kCapabilityEnabledInput, body);
    ASSERT_TRUE(checked);
    // Some numbers run past a million characters, so the failure output is trimmed.
    EXPECT_EQ(checked->status, c.status) << checked->text.substr(0, 200);
    expect_answered_as_the_oracle(kCapabilityEnabledInput, body);
  }
}

// What the judge holds when it builds no record does not follow the body: a 2 MiB body of any
// shape, a refusal quoting it included, costs it no more than a few kibibytes beside the text.
TEST(RequestBody, TheStreamingCheckHoldsLittleWhateverTheBody) {
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  // One thirty-second of the body's size, so keeping a copy of the text, or of a large part of it,
  // would fail the test.
  constexpr std::size_t kBound = 64 * 1024;
  // Trailing spaces bring a short body up to size without changing its meaning. The body must not
  // be longer than kSize, or the unsigned subtraction wraps around.
  auto padded = [&](std::string body) { return body + std::string(kSize - body.size(), ' '); };
  // The first zero is already a fault, as identities takes strings, but the remaining million or
  // so must still be read in case the text itself breaks. The loop stops two bytes short, and the
  // closing brackets make exactly 2 MiB.
  std::string zeros = "{\"identities\":[0";
  while (zeros.size() + 4 <= kSize) zeros += ",0";
  zeros += "]}";
  // The keys are all different and sit inside a field the workspace record ignores, so remembering
  // names seen in skipped content would show up as growth.
  std::string keys = "{\"x\":{";
  for (int i = 0; keys.size() + 32 < kSize; ++i) keys += "\"k" + std::to_string(i) + "\":[1],";
  keys += "\"z\":0},\"workspace_id\":\"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b\"}";
  // Each six-byte escape stands for a single 0, giving a UUID of about 350,000 characters once
  // decoded. Holding the decoded string would exceed the bound.
  std::string escaped = "{\"workspace_id\":\"";
  while (escaped.size() + 8 < kSize) escaped += "\\u0030";
  escaped += "\"}";
  struct Case {
    std::string name;
    const RecordSpec* record;
    std::string body;
  };
  // Each row aims at something a reader might be tempted to store: elements, open levels, names,
  // decoded strings, or text for the message. The row at the nesting bound has 126 lists inside
  // one object, 127 levels in all. The row with the syntax fault puts it at the end of a long
  // string that also contains words resembling a parser message.
  const std::vector<Case> cases = {
      {"an array of zeros", &kStandaloneSkillPreflightInput, zeros},
      {"as deep as the bound", &kStandaloneSkillPreflightInput,
       padded("{\"identities\":" + std::string(126, '[') + std::string(126, ']') + "}")},
      {"deeper than the bound", &kStandaloneSkillPreflightInput,
       std::string(kSize / 2, '[') + std::string(kSize / 2, ']')},
      {"a long name", &kStandaloneSkillPreflightInput,
       "{\"" + std::string(kSize - 6, 'z') + "\":1}"},
      {"many keys", &kEnsureWorkspaceDirectoryInput, keys},
      {"a long escaped UUID", &kEnsureWorkspaceDirectoryInput, escaped},
      {"a long nested location", &kPluginInspectInput,
       "{\"source\":{\"kind\":\"git\",\"location\":\"" + std::string(kSize - 40, 'l') + "\"}}"},
      {"a long string before a syntax fault", &kStandaloneSkillPreflightInput,
       "{\"identities\":[\"'; expected " + std::string(kSize - 40, 's') + "\\q\"]}"},
      {"a long number", &kStandaloneSkillPreflightInput,
       "{\"identities\":[" + std::string(kSize - 20, '9') + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the measured block so that the rejection outlives the heap probe and can be
    // compared afterwards.
    std::optional<Rejection> checked;
    std::size_t grew = 0;
    {
      // The bodies were built before the probe starts, so they do not count towards the growth.
      const test::HeapPeak heap;
      // The rejection's text is created while the probe is active, so a message quoting too much
      // of the body counts against the bound too.
      checked = check_body(*c.record, c.body);
      // Read while the probe is still in scope, before the oracle runs.
      grew = heap.growth();
    }
    EXPECT_LT(grew, kBound);
    // The oracle works over a whole JSON document, so it must stay outside the measured block or
    // its memory would be charged to the check.
    const auto expected = oracle::read_body(*c.record, c.body);
    ASSERT_EQ(expected.has_value(), !checked.has_value());
    if (!expected) {
      // A refusal must still carry the full expected message, so low memory use cannot be bought
      // with a vaguer answer.
      EXPECT_EQ(checked->text, expected.error().text);
    }
  }
}

TEST(RequestBody, UuidFailuresNameTheFault) {
  // Groups are numbered from 0, so the short fifth group is group 4, while characters are counted
  // from 1: the g ending a 36-character UUID is at 36. The é after 32 hex digits is at 33 and is
  // quoted as a whole character, not as its first byte. Text with neither hyphens nor a valid
  // length, such as abc, is refused for its length.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "invalid length: found 3"},
      {"0190a1b2-c3d4-7e5f-8a9b", "invalid group count: expected 5, found 4"},
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5",
       "invalid group length in group 4: expected 12, found 11"},
      {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g", "invalid character: found `g` at 36"},
      {"0190a1b2c3d47e5f8a9b0c1d2e3f4a5bé", "invalid character: found `é` at 33"},
  };
  for (const auto& [text, failure] : cases) {
    EXPECT_EQ(uuid_failure(text), failure) << text;
  }
  // An empty optional means the UUID is well formed.
  EXPECT_EQ(uuid_failure(kId), std::nullopt);
}

}  // namespace
}  // namespace velmor::management
