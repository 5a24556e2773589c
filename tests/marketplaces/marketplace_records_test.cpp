/*
 * Pins the JSON form of plugin sources, source records and plugin indexes by reading text,
 * checking the values, and writing them back to compare the exact bytes. Records are read from
 * keyed objects and from arrays whose position gives the field, but are written as objects in one
 * fixed order with absent optionals spelled as null. Refusals are checked by a part of their
 * message, so the wording of the reader's errors counts as behaviour here.
 */
#include "marketplaces/marketplace_records.hpp"

#include <gtest/gtest.h>

namespace velmor::marketplaces {
namespace {

constexpr const char* kId = "ba7816bf-8f01-cfea-4141-40de5dae2223";

// Gives the first count values of one index entry as a JSON array, in the field order the writer
// uses. The count must lie within 0 to 11, since the values are indexed unchecked; 2 gives the id
// and "p".
std::string entry_values(int count) {
  const std::vector<std::string> values = {
      std::string("\"") + kId + "\"", "\"p\"", "\"\"", "\"1.0.0\"", "\"A\"", "[\"claude\"]",
      "\"d\"", "\"c\"", "[]", R"({"kind":"relative","path":"p"})", "\"rev\""};
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + values[static_cast<std::size_t>(i)];
  return out + "]";
}

TEST(MarketplaceRecords, StoredPluginSourcesReadStrictly) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
    // Searching for the empty default succeeds in any message, so a refused case needs its own
    // part to prove which refusal it met.
    const char* error_part = "";
  };
  const std::vector<Case> cases = {
      {R"({"kind":"git","url":"u"})", R"({"kind":"git","url":"u","reference":null})"},
      {R"({"url":"u","reference":"r","kind":"git"})", R"({"kind":"git","url":"u","reference":"r"})"},
      {R"({"kind":"npm","package":"p","version":null})",
       R"({"kind":"npm","package":"p","version":null})"},
      {R"({"kind":"git_subdirectory","url":"u","path":"p"})",
       R"({"kind":"git_subdirectory","url":"u","reference":null,"path":"p"})"},
      {R"({"kind":"git","url":"u","extra":1})", nullptr, "unknown field `extra`"},
      {R"({"kind":"git_subdirectory","url":"u"})", nullptr, "missing field `path`"},
      {R"({"kind":"gitlab","url":"u"})", nullptr, "unknown variant `gitlab`"},
  };
  for (const auto& c : cases) {
    // The fatal assertions below end the whole test at the first bad case, and this trace says
    // which text it was.
    SCOPED_TRACE(c.text);
    auto source = protocol::wire::read_text<MarketplacePluginSource>(c.text);
    if (c.written) {
      ASSERT_TRUE(source) << source.error().full();
      EXPECT_EQ(protocol::wire::write_text(*source), c.written);
    } else {
      ASSERT_FALSE(source);
      EXPECT_NE(source.error().full().find(c.error_part), std::string::npos)
          << source.error().full();
    }
  }
}

TEST(MarketplaceRecords, ArrayFormsAndTheirLengths) {
  // Eleven of the thirteen values are given. The two left off the end, plugin_count and
  // withdrawn_plugins, default to 0 and an empty list.
  auto source = read_marketplace_source(std::string("[\"") + kId +
                                        R"(","n","git","l",null,"user",true,false,null,null,null])");
  ASSERT_TRUE(source) << source.error().full();
  EXPECT_EQ(source->plugin_count, 0u);
  EXPECT_TRUE(source->withdrawn_plugins.empty());
  EXPECT_FALSE(source->enabled);
  EXPECT_EQ(write_marketplace_source(*source),
            std::string(R"({"id":")") + kId +
                R"(","name":"n","kind":"git","location":"l","reference":null,"trust":"user",)"
                R"("removable":true,"enabled":false,"revision":null,"refreshed_at":null,)"
                R"("refresh_error":null,"plugin_count":0,"withdrawn_plugins":[]})");
  // Three values end before the location, which has no default, and the message counts all
  // thirteen fields, optional ones included.
  auto short_source = read_marketplace_source(std::string("[\"") + kId + R"(","n","git"])");
  ASSERT_FALSE(short_source);
  EXPECT_NE(short_source.error().message().find("struct MarketplaceSource with 13 elements"),
            std::string::npos);

  auto index = read_marketplace_index("[" + entry_values(11) + "]");
  ASSERT_TRUE(index) << index.error().full();
  EXPECT_EQ(index->at(0).source, MarketplacePluginSource(plugin_source::Relative{"p"}));
  EXPECT_EQ(write_marketplace_index(*index),
            std::string(R"([{"source_id":")") + kId +
                R"(","name":"p","description":"","version":"1.0.0","publisher":"A",)"
                R"("manifest_formats":["claude"],"content_digest":"d","category":"c",)"
                R"("keywords":[],"source":{"kind":"relative","path":"p"},)"
                R"("marketplace_revision":"rev"}])");
  // Ten values leave out only marketplace_revision, so unlike a source record's last fields it is
  // required.
  auto short_entry = read_marketplace_index("[" + entry_values(10) + "]");
  ASSERT_FALSE(short_entry);
  EXPECT_NE(short_entry.error().message().find("struct MarketplacePlugin with 11 elements"),
            std::string::npos);
  EXPECT_TRUE(read_marketplace_index("[]"));
  // Text after a complete value is refused, not ignored.
  EXPECT_FALSE(read_marketplace_index("[] x"));
}

TEST(MarketplaceRecords, SourceRecordsOutsideTheirSetsAreRefused) {
  const std::string head = std::string(R"({"id":")") + kId + R"(","name":"n",)";
  // Leaves out kind, trust and the closing brace, so a case can vary those two and append a field
  // of its own.
  const std::string rest =
      R"("location":"l","reference":null,"removable":true,"enabled":true,"revision":null,)"
      R"("refreshed_at":null,"refresh_error":null,"plugin_count":0,"withdrawn_plugins":[])";
  struct Case {
    std::string text;
    const char* part;
  };
  const std::vector<Case> cases = {
      {head + R"("kind":"git","trust":"partner",)" + rest + "}", "unknown variant `partner`"},
      {head + R"("kind":"svn","trust":"user",)" + rest + "}", "unknown variant `svn`"},
      {head + R"("kind":"git","trust":"user",)" + rest + R"(,"extra":1})", "unknown field `extra`"},
      {head + R"("kind":"git","trust":"user","name":"m",)" + rest + "}", "duplicate field `name`"},
      {head + R"("kind":"git",)" + rest + "}", "missing field `trust`"},
  };
  for (const auto& c : cases) {
    auto read = read_marketplace_source(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message().find(c.part), std::string::npos) << read.error().message();
    EXPECT_NE(read.error().message().find(" at line 1 column "), std::string::npos);
  }
}

}  // namespace
}  // namespace velmor::marketplaces
