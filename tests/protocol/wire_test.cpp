// The strict reader core and the two writers, on small records made for these tests.

#include "protocol/wire.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "protocol/claim.hpp"
#include "protocol/records_test_util.hpp"
#include "protocol/terminal_records.hpp"
#include "protocol/worker_message.hpp"

namespace velmor::protocol {
namespace {

using support::Uuid;

// The strings stand in the same order as the enumerators, and the reader tests expect "dark_blue"
// to give Color::dark_blue. Keep both lists in step when adding a colour.
enum class Color { light_red, dark_blue };
// Only the type of the parameter matters, so it has no name. The first string is the name that
// faults mention: a number in place of a colour gives "expected enum Color".
constexpr auto wire_enum(Color) {
  return wire::enumeration<Color>("Color", "light_red", "dark_blue");
}

// A nested record with a single field, which makes an unknown key inside it produce the short form
// of the message, with one expected name and no "one of".
struct Inner {
  std::string label;
  friend bool operator==(const Inner&, const Inner&) = default;
  static constexpr auto wire_description() {
    return wire::record<Inner>("Inner", wire::required("label", &Inner::label));
  }
};

// Has a field for each way a member may be declared (required, optional, defaulted) and for four
// integer types, so one record serves most reader tests. The member initializers are what a
// defaulted key gives when it is absent.
struct Sample {
  Uuid id;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::vector<std::string> tags;
  bool flag = false;
  Color color = Color::light_red;
  std::optional<Inner> inner;
  nlohmann::json payload;
  std::int64_t delta = 0;
  std::uint8_t small = 0;
  std::int32_t revision = 0;
  friend bool operator==(const Sample&, const Sample&) = default;
  // The order here is visible in two places: the list of expected names in an unknown field
  // message, and the member order of write_text. Reordering the fields breaks both sets of
  // expected strings. With omit_default, an empty tags and a false flag are left out of the
  // output, while a plain defaulted field such as delta is still written as 0.
  static constexpr auto wire_description() {
    return wire::record<Sample>(
        "Sample", wire::required("id", &Sample::id), wire::optional("note", &Sample::note),
        wire::required("count", &Sample::count),
        wire::defaulted("tags", &Sample::tags, wire::Write::omit_default),
        wire::defaulted("flag", &Sample::flag, wire::Write::omit_default),
        wire::defaulted("color", &Sample::color), wire::optional("inner", &Sample::inner),
        wire::defaulted("payload", &Sample::payload), wire::defaulted("delta", &Sample::delta),
        wire::defaulted("small", &Sample::small), wire::defaulted("revision", &Sample::revision));
  }
};

// Shared by both variants, so they agree on the tag key "kind" and on the name that appears in
// "internally tagged enum Shape".
constexpr wire::UnionInfo kShapeUnion{"Shape", "kind"};
// Has one required and one optional field. With null_when_none an empty name is written as null,
// whereas the empty note of Sample is left out of the text.
struct Circle {
  std::uint32_t radius = 0;
  std::optional<std::string> name;
  friend bool operator==(const Circle&, const Circle&) = default;
  static constexpr auto wire_description() {
    return wire::variant<Circle>(
        kShapeUnion, "Circle", "circle", wire::required("radius", &Circle::radius),
        wire::optional("name", &Circle::name, wire::Write::null_when_none));
  }
};
// A variant with no fields besides its tag. The reader treats such a variant differently: other
// keys in the object are ignored, where Circle refuses them.
struct Dot {
  friend bool operator==(const Dot&, const Dot&) = default;
  static constexpr auto wire_description() { return wire::variant<Dot>(kShapeUnion, "Dot", "dot"); }
};
using Shape = std::variant<Circle, Dot>;

// Puts the union inside an array, so a shape always starts after the 11 characters of {"shapes":[
// and its end column can be computed from its length.
struct Holder {
  std::vector<Shape> shapes;
  friend bool operator==(const Holder&, const Holder&) = default;
  static constexpr auto wire_description() {
    return wire::record<Holder>("Holder", wire::required("shapes", &Holder::shapes));
  }
};

// Hyphenated lower case, the form that the writers produce, so it can be compared with output
// directly. Its 36 characters are counted in the columns expected below; an identifier of another
// length would shift them.
constexpr const char* kId = "6f1c1a0e-3b8e-4c59-9a55-0c2b8d7e1f20";

// The argument goes between the count member and the closing brace, so it has to be empty or begin
// with a comma. An empty one gives 55 characters: 7 up to the opening quote, 36 for the
// identifier, 1 quote, 10 for the count member and 1 brace. Added text therefore starts at column
// 55.
std::string with_id(const std::string& rest) {
  return std::string(R"({"id":")") + kId + R"(","count":1)" + rest + "}";
}

// A text that is read by mistake gives a marker that equals no expected message, so the comparison
// fails with a readable result and error() is not called on a result that holds a value.
std::string read_error(const std::string& text) {
  auto result = wire::read_text<Sample>(text);
  if (result) return "<read>";
  return result.error().message();
}

// A null note and an absent note both leave the optional empty. The first half checks the defaults
// of absent keys, the second gives each field a value.
TEST(WireReader, ReadsDefaultsAndOptionalsByKind) {
  auto s = wire::read_text<Sample>(with_id(R"(,"note":null)"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id.to_string(), kId);
  EXPECT_FALSE(s->note);
  EXPECT_TRUE(s->tags.empty());
  EXPECT_EQ(s->color, Color::light_red);
  EXPECT_TRUE(s->payload.is_null());

  // The three integers sit on a limit of their type: the lowest i64, the highest u8 and the lowest
  // i32. A reader that went through a narrower or a floating type on the way would change or
  // refuse them.
  auto full = wire::read_text<Sample>(
      with_id(R"(,"note":"n","tags":["a"],"flag":true,"color":"dark_blue","inner":{"label":"x"},)"
              R"("payload":{"z":1,"a":[null,1.5,-2]},"delta":-9223372036854775808,"small":255,)"
              R"("revision":-2147483648)"));
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->note, "n");
  EXPECT_EQ(full->color, Color::dark_blue);
  EXPECT_EQ(full->inner->label, "x");
  EXPECT_EQ(full->delta, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(full->small, 255);
  EXPECT_EQ(full->revision, std::numeric_limits<std::int32_t>::min());
  // nlohmann::json keeps object keys sorted, so "a" is printed before "z" although the input has
  // them the other way round.
  EXPECT_EQ(full->payload.dump(), R"({"a":[null,1.5,-2],"z":1})");
}

TEST(WireReader, RefusesWithExactTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The column is mostly that of the last character of the offending key or value. In the first
  // case the comma is at 55 and the key with its quotes fills 56 to 62, hence 62. A field that is
  // absent is noticed only at the closing brace, so {"count":1} reports column 11. An array in the
  // wrong place is reported at its closing bracket: [1] gives 3. Faults found by the lexer in or
  // after a number can be one further on, since the next character has to be read to end the
  // number: 1e999 ends at 11 and is reported at 12.
  const std::vector<Case> cases = {
      {with_id(R"(,"Count":2)"),
       "unknown field `Count`, expected one of `id`, `note`, `count`, `tags`, `flag`, `color`, "
       "`inner`, `payload`, `delta`, `small`, `revision` at line 1 column 62"},
      {with_id(R"(,"count":2)"), "duplicate field `count` at line 1 column 62"},
      {with_id(R"(,"note":null,"note":"x")"), "duplicate field `note` at line 1 column 73"},
      {R"({"count":1})", "missing field `id` at line 1 column 11"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {with_id(R"(,"tags":null)"), "invalid type: null, expected a sequence at line 1 column 66"},
      {with_id(R"(,"flag":null)"), "invalid type: null, expected a boolean at line 1 column 66"},
      {with_id(R"(,"flag":"true")"),
       "invalid type: string \"true\", expected a boolean at line 1 column 68"},
      {with_id(R"(,"color":"Dark_blue")"),
       "unknown variant `Dark_blue`, expected `light_red` or `dark_blue` at line 1 column 74"},
      {with_id(R"(,"color":1)"),
       "invalid type: integer `1`, expected enum Color at line 1 column 64"},
      {with_id(R"(,"inner":{"label":"x","extra":1})"),
       "unknown field `extra`, expected `label` at line 1 column 83"},
      {with_id(R"(,"inner":[])"),
       "invalid type: sequence, expected struct Inner at line 1 column 65"},
      {"[1]", "invalid type: sequence, expected struct Sample at line 1 column 3"},
      {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"({"id":"abc","count":1})",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 3 at line "
       "1 column 11"},
      {R"({"id":"6f1c1a0e-3b8e-4c59-9a55-0c2b8d7e1f2g","count":1})",
       "UUID parsing failed: invalid character or group layout at line 1 column 44"},
      {R"({"id":5,"count":1})",
       "invalid type: integer `5`, expected a formatted UUID string at line 1 column 7"},
      {with_id("") + "x", "trailing characters at line 1 column 56"},
      {with_id("") + " {}", "trailing characters at line 1 column 57"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"id":)", "EOF while parsing an object at line 1 column 6"},
      {R"({"id":[1,)", "EOF while parsing a list at line 1 column 9"},
      {R"({"id" 1})",
       "syntax error while parsing object separator - unexpected number literal; expected ':' at "
       "line 1 column 8"},
      {R"({"id":1e999})", "number overflow parsing '1e999' at line 1 column 12"},
      {"{\"id\":\"\x01\"}",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be "
       "escaped to \\u0001 at line 1 column 8"},
      {R"({"id":"unexpected end of input\q"})",
       "syntax error while parsing value - invalid string: forbidden character after backslash at "
       "line 1 column 32"},
      {"{\n  \"id\": \"x\",\n  \"count\": 1\n}",
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 1 at "
       "line 2 column 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// nlohmann's own parse errors quote the last token read, which would carry input into logs. The
// first text has the secret as a bare token, the second inside a string that also imitates the
// wording of the lexer, so cutting the message at the first or last familiar phrase could leave
// the secret in.
TEST(WireReader, SyntaxFaultsKeepNoInputText) {
  const std::string secret = "s3cr3t-bearer";
  // The lexer's own words inside the text are not taken for them.
  for (const std::string& text :
       {R"({"id":)" + secret + "}", R"({"id":"'; expected ')" + secret + R"('\q"})"}) {
    const std::string error = read_error(text);
    EXPECT_EQ(error.find(secret), std::string::npos) << error;
    // The position must survive, so dropping the whole message would not pass either.
    EXPECT_NE(error.find("at line 1 column"), std::string::npos) << error;
  }
}

// Two kinds of refusal are told apart. A whole number outside the range of the field is an invalid
// value; a number written with a fraction or an exponent is an invalid type, even when it is
// integral, as 10.0 and 1e2 are.
TEST(WireReader, IntegersAreTypedAndRanged) {
  struct Case {
    std::string member;
    std::string error;  // empty: read
  };
  // Each limit is tested on both sides: 4294967295 reads as u32 and 4294967296 does not. The
  // number of 30 digits fits no 64-bit type, yet it must still be reported as an integer with its
  // digits intact, not as a rounded floating point value. The cases for other fields repeat count
  // because it is required.
  const std::vector<Case> cases = {
      {R"("count":4294967295)", ""},
      {R"("count":0)", ""},
      {R"("count":4294967296)", "invalid value: integer `4294967296`, expected u32"},
      {R"("count":-1)", "invalid value: integer `-1`, expected u32"},
      {R"("count":10.0)", "invalid type: floating point `10.0`, expected u32"},
      {R"("count":1e2)", "invalid type: floating point `1e2`, expected u32"},
      {R"("count":"1")", "invalid type: string \"1\", expected u32"},
      {R"("count":1,"delta":9223372036854775807)", ""},
      {R"("count":1,"delta":9223372036854775808)",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("count":1,"delta":-9223372036854775809)",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {R"("count":1,"delta":1.5)", "invalid type: floating point `1.5`, expected i64"},
      {R"("count":1,"small":256)", "invalid value: integer `256`, expected u8"},
      {R"("count":1,"revision":2147483648)", "invalid value: integer `2147483648`, expected i32"},
      {R"("count":1,"revision":-1)", ""},
      {R"("count":1,"delta":123456789012345678901234567890)",
       "invalid value: integer `123456789012345678901234567890`, expected i64"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"id":")") + kId + "\"," + c.member + "}";
    auto result = wire::read_text<Sample>(text);
    if (c.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not reached
      // for a result that holds a value.
      EXPECT_TRUE(result) << text << ": " << result.error().message();
    } else {
      ASSERT_FALSE(result) << text;
      // Only the beginning is compared, because the column depends on the length of the member
      // under test.
      EXPECT_TRUE(result.error().message().starts_with(c.error + " at line 1 column "))
          << result.error().message();
    }
  }
}

// The four forms have 36, 32, 38 and 45 characters, the same lengths that the length error lists.
// They all name the identifier in kId.
TEST(WireReader, UuidFormsReadAndWriteHyphenatedLowerCase) {
  for (const std::string form :
       {"6F1C1A0E-3B8E-4C59-9A55-0C2B8D7E1F20", "6f1c1a0e3b8e4c599a550c2b8d7e1f20",
        "{6f1c1a0e-3b8e-4c59-9a55-0c2b8d7e1f20}",
        "urn:uuid:6f1c1a0e-3b8e-4c59-9a55-0c2b8d7e1f20"}) {
    auto s = wire::read_text<Sample>(R"({"id":")" + form + R"(","count":1})");
    ASSERT_TRUE(s) << form;
    // The first 45 characters are 7 for the opening of the object, 36 for the identifier and 2 for
    // the closing quote and the comma. Comparing just these shows the normalized form without
    // fixing the rest of the output.
    EXPECT_EQ(wire::write_text(*s).substr(0, 45), std::string(R"({"id":")") + kId + "\",");
  }
  // One digit short: 35 characters is none of the accepted lengths.
  EXPECT_FALSE(
      wire::read_text<Sample>(R"({"id":"6f1c1a0e-3b8e-4c59-9a55-0c2b8d7e1f2","count":1})"));
}

TEST(WireReader, TaggedUnionTagAnywhereAndErrorsAtObjectEnd) {
  auto first = wire::read_text<Holder>(R"({"shapes":[{"kind":"circle","radius":2}]})");
  // Here radius comes before the tag, so at that point the reader cannot yet know to which variant
  // the key belongs. The result still has to equal the one with the tag in front.
  auto last = wire::read_text<Holder>(R"({"shapes":[{"radius":2,"kind":"circle"}]})");
  ASSERT_TRUE(first);
  ASSERT_TRUE(last);
  EXPECT_EQ(*first, *last);

  struct Case {
    std::string shape;
    std::string error;
  };
  // The tag is matched exactly, so "Circle" is refused. It is also left out of the expected names:
  // an unknown key lists radius and name, not kind.
  const std::vector<Case> cases = {
      {R"({"radius":2})", "missing field `kind`"},
      {R"({"kind":"circle","radius":2,"kind":"circle"})", "duplicate field `kind`"},
      {R"({"kind":"Circle","radius":2})", "unknown variant `Circle`, expected `circle` or `dot`"},
      {R"({"kind":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"kind":"circle","radius":2,"side":1})",
       "unknown field `side`, expected `radius` or `name`"},
      {R"({"kind":"circle"})", "missing field `radius`"},
      {R"("circle")", "invalid type: string \"circle\", expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"shapes":[)" + c.shape + "]}";
    auto result = wire::read_text<Holder>(text);
    ASSERT_FALSE(result) << text;
    // Faults inside a union are reported where its object ends.
    const std::string where = " at line 1 column " + std::to_string(11 + c.shape.size());
    // For the first case the shape has 12 characters, so the fault is expected at column 11 + 12 =
    // 23.
    EXPECT_EQ(result.error().message(), c.error + where) << text;
  }

  // A variant without fields ignores other keys; a variant with fields does not.
  auto dot = wire::read_text<Holder>(R"({"shapes":[{"kind":"dot","anything":[1,{}],"x":1}]})");
  ASSERT_TRUE(dot) << dot.error().message();
  EXPECT_TRUE(std::holds_alternative<Dot>(dot->shapes[0]));
}

// The deepest accepted nesting is 127 levels, counting the outermost container as 1. The container
// that would open level 128 is refused as soon as its bracket is read.
TEST(WireReader, NestingLimitIsCheckedWhileParsing) {
  // The depth includes the record's own object and must be at least 1, since depth - 1 is
  // unsigned. A depth of 127 adds 126 arrays.
  auto nested = [](std::size_t depth) {
    // `payload` is a free value: the record's own object is level 1.
    std::string text = with_id(R"(,"payload":)");
    // Removes the brace that with_id puts at the end, so the arrays can follow the key; the next
    // statement adds it back.
    text.pop_back();
    text += std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    return text;
  };
  auto ok = wire::read_text<Sample>(nested(127));
  EXPECT_TRUE(ok) << ok.error().message();
  auto refused = wire::read_text<Sample>(nested(128));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("recursion limit exceeded at line 1 column"));

  // The larger depth would exhaust the stack of a reader that recursed once per bracket before
  // checking the limit. The column stays 128 for both depths, which shows that reading stops
  // there.
  for (const std::size_t depth : {10'000u, 1'000'000u}) {
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    auto error = wire::read_text<Sample>(deep);
    ASSERT_FALSE(error);
    EXPECT_EQ(error.error().message(), "recursion limit exceeded at line 1 column 128");
    // The objects are never closed, so the text has two faults. Only the refusal is checked, not
    // which of them is named.
    const std::string objects = [&] {
      std::string s;
      for (std::size_t i = 0; i < depth; ++i) s += R"({"a":)";
      return s;
    }();
    EXPECT_FALSE(wire::read_text<Sample>(objects));
  }

  // A value that the caller built deeper than the limit is refused too, without recursion.
  nlohmann::json deep = nlohmann::json::array();
  // Starting from one empty array, 200 rounds give 201 levels. Moving the value avoids copying the
  // whole nest in each round.
  for (int i = 0; i < 200; ++i) deep = nlohmann::json::array({std::move(deep)});
  nlohmann::json sample = {{"id", kId}, {"count", 1}, {"payload", deep}};
  auto from_value = wire::read_value<Sample>(sample);
  ASSERT_FALSE(from_value);
  // A value has no line or column, so the message ends without a position.
  EXPECT_EQ(from_value.error().message(), "recursion limit exceeded");
}

TEST(WireReader, DroppingDeepPartsKeepsTheRestWithinTheBound) {
  // Here the depth counts the arrays alone, unlike the helper in the test above, which counted the
  // surrounding object too.
  const auto arrays = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Inside the root object: 126 more levels are kept whole, the container opening at level 128
  // becomes one discarded value.
  auto kept = wire::parse_value_dropping_deep(R"({"type":"result","ok":)" + arrays(126) +
                                              R"(,"deep":)" + arrays(127) + "}");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)["type"], "result");
  EXPECT_TRUE(wire::nests_within((*kept)["ok"], 126));
  const nlohmann::json* level = &(*kept)["deep"];
  // The pointer starts at the array on level 2, just inside the root object. After 126 steps
  // inward it stands on level 128, where the discarded value replaces the container.
  for (int i = 0; i < 126; ++i) level = &level->at(0);
  EXPECT_TRUE(level->is_discarded());
  EXPECT_FALSE(wire::nests_within((*kept)["deep"], 1'000)) << "it holds a dropped part";

  // Any depth costs neither stack nor the rest of the value; what is dropped is still checked.
  for (const std::size_t depth : {10'000u, 1'000'000u}) {
    auto value = wire::parse_value_dropping_deep(R"({"a":1,"d":)" + arrays(depth) + "}");
    ASSERT_TRUE(value) << depth;
    EXPECT_EQ((*value)["a"], 1);
    // A discarded part has no known depth, so the answer is false although what remains in memory
    // is within the limit.
    EXPECT_FALSE(wire::nests_within(*value, wire::kMaxDepth));
    const nlohmann::json copy = *value;  // bounded: no deeper than the reader's limit
    EXPECT_EQ(copy["a"], 1);
    // The brackets are left open and the text ends in a stray comma and brace, all inside the part
    // that would be dropped. Dropping must not hide such a syntax fault.
    EXPECT_FALSE(wire::parse_value_dropping_deep(R"({"d":)" + std::string(depth, '[') + "1,}"));
  }
  using namespace std::string_literals;
  // The s suffix matters for the second text: a plain character pointer would end at the NUL and
  // test a valid object instead.
  for (const auto& bad : {"{\"a\":1} x"s, "{\"a\":1}\0"s, "{\"a\":"s, ""s}) {
    EXPECT_FALSE(wire::parse_value_dropping_deep(bad)) << nlohmann::json(bad).dump();
  }
  // Repeated keys keep the last value, as parse_value does.
  EXPECT_EQ(*wire::parse_value_dropping_deep(R"({"a":1,"a":[2]})"), nlohmann::json({{"a", {2}}}));
}

TEST(WireReader, NestsWithinCountsContainersAndNeverRecursesPastTheBound) {
  nlohmann::json deep = nlohmann::json::array();
  // The loop starts at 1 because the empty array already counts as one level, so the result has
  // 200,000 of them.
  for (int i = 1; i < 200'000; ++i) deep = nlohmann::json::array({std::move(deep)});
  // A scalar needs no level and an empty container needs one. The nested example is an object
  // holding an array holding an object holding an array, so 3 levels are too few and 4 are enough.
  // A discarded part fails under a bound of 10 too.
  const struct {
    nlohmann::json value;
    std::size_t levels;
    bool within;
  } cases[] = {
      {7, 0, true},
      {nlohmann::json::object(), 0, false},
      {nlohmann::json::object(), 1, true},
      {{{"a", {1, {{"b", nlohmann::json::array()}}}}}, 3, false},
      {{{"a", {1, {{"b", nlohmann::json::array()}}}}}, 4, true},
      {{{"a", nlohmann::json(nlohmann::json::value_t::discarded)}}, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::nests_within(c.value, c.levels), c.within) << c.value;
  EXPECT_FALSE(wire::nests_within(deep, wire::kMaxDepth));
}

TEST(WireReader, WhitespaceAroundTheValueIsAccepted) {
  EXPECT_TRUE(wire::read_text<Sample>(" \r\n\t" + with_id("") + " \r\n\t"));
}

// Every reader of JSON text takes white space after the value and nothing else: not even a NUL
// byte, which the JSON lexer underneath would take for the end of the input.
TEST(WireReader, EveryTextReaderRefusesBytesAfterTheValue) {
  using Read = std::function<support::Status(std::string_view)>;
  // The readers return results with different value types. This drops the value and keeps the
  // error, so that they fit one function type and can share a loop.
  auto status = [](const auto& result) -> support::Status {
    if (result) return {};
    return std::unexpected(result.error());
  };
  struct Reader {
    const char* name;
    // Has to be readable as it stands. Otherwise the refusals below could come from the text
    // itself and would say nothing about the suffix.
    std::string valid;
    Read read;
  };
  const Reader readers[] = {
      {"claimed Run", test_util::minimal_claim().dump(),
       [&](std::string_view t) { return status(read_claimed_run(t)); }},
      {"active Runs", R"({"run_ids":[]})",
       [&](std::string_view t) { return status(read_active_runs(t)); }},
      {"cancellation status", R"({"requested":false})",
       [&](std::string_view t) { return status(read_cancellation_status(t)); }},
      {"worker line",
       R"({"message_type":"progress","protocol_version":1,"request_id":"r","run_id":"r","stage":"thinking"})",
       [&](std::string_view t) { return status(WorkerToHostMessage::deserialize(t)); }},
      {"terminal receipt", R"({"disposition":"accepted"})",
       [&](std::string_view t) { return status(read_terminal_receipt(t)); }},
      {"free value", R"({"id":"x","run_ids":[1,{"a":null}]})",
       [&](std::string_view t) { return status(wire::parse_value(t)); }},
      {"free value without repeated keys", R"({"a":{"b":1,"c":[{"b":2}]}})",
       [&](std::string_view t) {
         return status(wire::parse_value(t, wire::RepeatedKeys::refuse));
       }},
  };
  using namespace std::string_literals;
  // These are std::string literals because most contain a NUL, at which a character pointer would
  // end. One has a newline before its NUL, which is why the check below leaves the line number
  // open.
  const std::string refused[] = {"\0garbage{"s, "\0"s, " \n\0 "s, "\0\0{}"s, "x"s, " {}"s};
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    auto read = reader.read(reader.valid + " \r\n\t");
    ASSERT_TRUE(read) << read.error().message();
    for (const auto& suffix : refused) {
      auto after = reader.read(reader.valid + suffix);
      ASSERT_FALSE(after) << nlohmann::json(suffix).dump();
      EXPECT_TRUE(after.error().message().starts_with("trailing characters at line "))
          << after.error().message();
    }
  }
  // A NUL byte is refused where it stands, as any other byte after the value would be.
  EXPECT_EQ(wire::read_text<Sample>(with_id("") + "  \0{"s).error().message(),
            "trailing characters at line 1 column 58");
}

TEST(WireReader, ReadsFromAValueWithoutPositions) {
  nlohmann::json v = {{"id", kId}, {"count", 3}, {"color", "dark_blue"}};
  auto s = wire::read_value<Sample>(v);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->count, 3u);
  // Stored as a floating point number, so it is refused by its type even though it equals 1. The
  // message prints it as 1.0, which keeps the difference visible.
  v["count"] = 1.0;
  auto bad = wire::read_value<Sample>(v);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: floating point `1.0`, expected u32");
  v["count"] = -1;
  EXPECT_EQ(wire::read_value<Sample>(v).error().message(),
            "invalid value: integer `-1`, expected u32");
}

// write_text follows the order of wire_description. write_value builds a nlohmann::json, whose
// objects sort their keys. The payload is such a value itself, so its keys come out sorted in
// both.
TEST(WireWriter, TextIsCompactInDeclarationOrderValueIsSorted) {
  Sample s;
  s.id = *Uuid::parse(kId);
  s.count = 7;
  s.payload = nlohmann::json::parse(R"({"b":"\n","a":[true]})");
  EXPECT_EQ(wire::write_text(s), std::string(R"({"id":")") + kId +
                                     R"(","count":7,"color":"light_red","payload":{"a":[true],)"
                                     R"("b":"\n"},"delta":0,"small":0,"revision":0})");
  EXPECT_EQ(wire::write_value(s).dump(),
            std::string(R"({"color":"light_red","count":7,"delta":0,"id":")") + kId +
                R"(","payload":{"a":[true],"b":"\n"},"revision":0,"small":0})");

  s.tags = {"q\"\\\x01"};
  s.flag = true;
  s.note = "é";
  const std::string text = wire::write_text(s);
  EXPECT_NE(text.find(R"("tags":["q\"\\\u0001"],"flag":true)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("note":"é")"), std::string::npos) << text;
  auto back = wire::read_text<Sample>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
  // Ties the two writers together: parsing the text gives the same value, as key order plays no
  // part in comparing objects.
  EXPECT_EQ(wire::write_value(s), nlohmann::json::parse(text));
}

// In the text the tag comes first because the writer puts it there. In the value it comes first
// only because "kind" sorts before "name" and "radius".
TEST(WireWriter, UnionTagFirstAndNullWhenNone) {
  Holder h{{Circle{3, std::nullopt}, Dot{}}};
  EXPECT_EQ(wire::write_text(h),
            R"({"shapes":[{"kind":"circle","radius":3,"name":null},{"kind":"dot"}]})");
  EXPECT_EQ(wire::write_value(h).dump(),
            R"({"shapes":[{"kind":"circle","name":null,"radius":3},{"kind":"dot"}]})");
  auto back = wire::read_text<Holder>(wire::write_text(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

}  // namespace
}  // namespace velmor::protocol
