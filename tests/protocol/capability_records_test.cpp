// Trace coverage, frozen capabilities and platform skills, capability install grants.

#include <gtest/gtest.h>

#include "protocol/capability_install.hpp"
#include "protocol/claim.hpp"
#include "protocol/frozen_capabilities.hpp"
#include "protocol/records_test_util.hpp"
#include "protocol/trace_coverage.hpp"

namespace velmor::protocol {
namespace {

using namespace test_util;
using nlohmann::json;

// An absent list reads as empty and is written back as `[]`, so the written form can hold more
// keys than the text that was read. The default covers only an absent key.
TEST(TraceCoverage, ListsDefaultButAreNeverNull) {
  auto coverage = read_trace_coverage_text(R"({"level":"structured"})");
  ASSERT_TRUE(coverage);
  EXPECT_EQ(write_trace_coverage_value(*coverage),
            json::parse(R"({"level":"structured","span_kinds":[],"detail_kinds":[]})"));
  // A null list is refused rather than taken as empty. `level` has no default, and its text is not
  // checked here against a set of names: `x` is no part of the fault.
  EXPECT_EQ(error_of<TraceCoverage>(R"({"level":"x","span_kinds":null})"),
            "invalid type: null, expected a sequence");
  EXPECT_EQ(error_of<TraceCoverage>(R"({"level":"x","span_kinds":[1]})"),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_of<TraceCoverage>(R"({"span_kinds":[]})"), "missing field `level`");
  EXPECT_EQ(error_of<TraceCoverage>(R"({"level":"x","levels":[]})"),
            "unknown field `levels`, expected one of `level`, `span_kinds`, `detail_kinds`");
  // This entry point takes JSON that is already parsed. In nlohmann's brace syntax the one-element
  // `{"a"}` becomes the array `["a"]`, not a string.
  auto from_value = read_trace_coverage_value(json{{"level", "l"}, {"detail_kinds", {"a"}}});
  ASSERT_TRUE(from_value);
  EXPECT_EQ(from_value->detail_kinds, std::vector<std::string>{"a"});
}

TEST(FrozenCapabilities, ReadingRules) {
  struct Case {
    json capabilities;
    std::string error;
  };
  const json empty = json::array();
  // `skills` and `mcp_connectors` must be present even when empty, while `plugins` may be left out
  // but not be null. With both required lists absent, `skills` is the one reported. An extra pair
  // of braces around an object makes a one-element array.
  const std::vector<Case> cases = {
      {{{"skills", empty}, {"mcp_connectors", empty}}, "<read>"},
      {{{"skills", empty}}, "missing field `mcp_connectors`"},
      {json::object(), "missing field `skills`"},
      {{{"plugins", nullptr}, {"skills", empty}, {"mcp_connectors", empty}},
       "invalid type: null, expected a sequence"},
      {{{"skills", {{{"identity", "s"}, {"provenance", "Managed"}}}}, {"mcp_connectors", empty}},
       "unknown variant `Managed`, expected `managed` or `ambient`"},
      {{{"skills", {{{"identity", "s"}, {"provenance", "ambient"}}}},
        {"mcp_connectors", {{{"connector_identity", "c"}, {"provenance", "managed"}}}},
        {"plugins", {{{"identity", "p"}}}}},
       "<read>"},
      {{{"plugins", {{{"identity", "p"}, {"version", "1"}}}},
        {"skills", empty},
        {"mcp_connectors", empty}},
       "unknown field `version`, expected `identity`"},
      {{{"skills", {"s"}}, {"mcp_connectors", empty}},
       "invalid type: string \"s\", expected struct FrozenSkill"},
  };
  // Each case goes in through a whole claim, which also shows that a fault deep inside
  // `capabilities` comes out with its own message and nothing added about where it sits.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of<ClaimedRun>(minimal_claim({{"capabilities", c.capabilities}}).dump()),
              c.error)
        << c.capabilities.dump();
  }
  // Empty content is a value and reads; only a missing `content` key is a fault.
  EXPECT_EQ(error_of<ClaimedRun>(
                minimal_claim({{"platform_skills", {{{"name", "n"}, {"content", ""}}}}}).dump()),
            "<read>");
  EXPECT_EQ(error_of<ClaimedRun>(minimal_claim({{"platform_skills", {{{"name", "n"}}}}}).dump()),
            "missing field `content`");

  EXPECT_EQ(write_frozen_skill_value({"s", CapabilityProvenance::ambient}).dump(),
            R"({"identity":"s","provenance":"ambient"})");
  EXPECT_EQ(provenance_name(CapabilityProvenance::managed), "managed");
}

TEST(CapabilityInstall, GrantAndSource) {
  const json source = {{"kind", "git"}, {"location", "https://example.com/r.git"}};
  const json grant = {{"kind", "toolbox"},
                      {"source", source},
                      {"inspection_id", kIdA},
                      {"content_digest", "ab"},
                      {"name", "n"}};
  auto read = read_capability_install_authorization(grant.dump());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->kind, "toolbox");  // unknown kinds are the tool's business
  EXPECT_FALSE(read->source.reference);

  struct Case {
    json grant;
    std::string error;
  };
  // Works on a copy of `grant`, so each case differs from the valid grant in one member only.
  auto changed = [&](const char* key, json value) {
    json g = grant;
    // A discarded value stands for "remove this key". Null could not serve as the marker, because
    // it is a JSON value that a case may want to set.
    if (value.is_discarded())
      g.erase(key);
    else
      g[key] = std::move(value);
    return g;
  };
  const std::vector<Case> cases = {
      {changed("inspection_id", "abc"),
       "UUID parsing failed: invalid length: expected 32, 36, 38 or 45 characters, found 3"},
      {changed("name", json(json::value_t::discarded)), "missing field `name`"},
      {changed("extra", 1),
       "unknown field `extra`, expected one of `kind`, `source`, `inspection_id`, "
       "`content_digest`, `name`"},
      {changed("source", {{"kind", "git"}}), "missing field `location`"},
      {json::array(), "invalid type: sequence, expected struct CapabilityInstallAuthorization"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of<CapabilityInstallAuthorization>(c.grant.dump()), c.error) << c.grant.dump();
  // The same fault gives the same message when the grant is nested in a claim as when it is read
  // alone.
  EXPECT_EQ(error_of<ClaimedRun>(minimal_claim({{"capability_install",
                                                 changed("name", json(json::value_t::discarded))}})
                                     .dump()),
            "missing field `name`");

  // A null `reference` reads as absent, and the writer leaves absent members out, so three keys go
  // in and two come out.
  auto minimal = read_capability_install_source(
      json{{"reference", nullptr}, {"kind", "k"}, {"location", "l"}});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(write_capability_install_source_value(*minimal).dump(),
            R"({"kind":"k","location":"l"})");
  auto full = read_capability_install_source(
      json{{"kind", "k"}, {"location", "l"}, {"reference", "r"}, {"plugin_name", "p"}});
  ASSERT_TRUE(full);
  // The keys are expected in sorted order, since nlohmann's default object type sorts them:
  // `plugin_name` comes before `reference` although it was given last.
  EXPECT_EQ(write_capability_install_source_value(*full).dump(),
            R"({"kind":"k","location":"l","plugin_name":"p","reference":"r"})");
  auto bad = read_capability_install_source(json{{"kind", 1}, {"location", "l"}});
  // Stops the test here if the read succeeded, because the next line needs a result that holds an
  // error.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace velmor::protocol
