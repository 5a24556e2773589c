/*
 * Checks how one engine's catalog entry is read from JSON and written back, and how several
 * entries become one array. The `read` helper feeds both the accepting and the refusing tests.
 * Accepted entries are compared with their exact written text, then read again to show that
 * nothing was lost. Refused ones are compared by their full message, so a change of wording or
 * member order in the reader shows up here.
 */
#include "protocol/engine_catalog.hpp"

#include <gtest/gtest.h>

namespace velmor::protocol {
namespace {

// The text is parsed first and the reader sees only the resulting value. Malformed JSON would
// therefore throw from `parse` instead of coming back as an error result, so the cases must be
// well formed.
support::Result<WorkerCatalogEntry> read(std::string_view text) {
  return wire::read_value<WorkerCatalogEntry>(nlohmann::json::parse(text));
}

TEST(WorkerCatalogEntry, ReadsAndWritesBack) {
  struct Case {
    std::string in;
    std::string written;  // keys in byte order
  };
  // `default` is written even when false, but `artifact_outputs` only when true. Null support
  // records read as absent and are not written. Inside a record that is present, defaults are
  // spelled out: a missing `plugins` comes back as false and a missing `detail_kinds` as `[]`. 255
  // is the largest `max_enabled` that fits a u8.
  const std::vector<Case> cases = {
      {R"({"engine_protocol":"pi","display_name":"Pi"})",
       R"({"default":false,"display_name":"Pi","engine_protocol":"pi"})"},
      {R"({"engine_protocol":"pi","display_name":"Pi","default":true,"artifact_outputs":false,"live_text":null,"structured_results":null,"agent_capabilities":null,"trace":null})",
       R"({"default":true,"display_name":"Pi","engine_protocol":"pi"})"},
      {R"({"engine_protocol":"pi","display_name":"Pi","artifact_outputs":true,"structured_results":{"max_enabled":255},"live_text":{"structured_results":false}})",
       R"({"artifact_outputs":true,"default":false,"display_name":"Pi","engine_protocol":"pi","live_text":{"structured_results":false},"structured_results":{"max_enabled":255}})"},
      {R"({"engine_protocol":"pi","display_name":"Pi","agent_capabilities":{"skills":true,"mcp_tools":false}})",
       R"({"agent_capabilities":{"mcp_tools":false,"plugins":false,"skills":true},"default":false,"display_name":"Pi","engine_protocol":"pi"})"},
      {R"({"engine_protocol":"pi","display_name":"Pi","trace":{"level":"structured","span_kinds":["tool"]}})",
       R"({"default":false,"display_name":"Pi","engine_protocol":"pi","trace":{"detail_kinds":[],"level":"structured","span_kinds":["tool"]}})"},
  };
  for (const auto& c : cases) {
    auto entry = read(c.in);
    ASSERT_TRUE(entry) << c.in << "\n" << entry.error().full();
    const auto written = write_catalog_entry(*entry);
    EXPECT_EQ(written.dump(), c.written);
    // Writing and reading are inverse.
    EXPECT_EQ(read(written.dump()).value(), *entry);
  }
}

TEST(WorkerCatalogEntry, RefusesFaults) {
  // Holds the two required members, so each case built on it has only the fault it adds.
  const std::string head = R"("engine_protocol":"pi","display_name":"Pi")";
  struct Case {
    std::string in;
    std::string error;
  };
  // Booleans may be absent but not null. For `max_enabled`, 256 and -1 are integers outside the u8
  // range and count as invalid values, while 1.5 is an invalid type. An entry given as an array by
  // position is refused.
  const std::vector<Case> cases = {
      {R"({"display_name":"Pi"})", "missing field `engine_protocol`"},
      {R"({"engine_protocol":"pi"})", "missing field `display_name`"},
      {"{" + head + R"(,"models":[]})",
       "unknown field `models`, expected one of `engine_protocol`, `display_name`, `default`, "
       "`structured_results`, `live_text`, `artifact_outputs`, `agent_capabilities`, `trace`"},
      {"{" + head + R"(,"default":null})", "invalid type: null, expected a boolean"},
      {"{" + head + R"(,"artifact_outputs":null})", "invalid type: null, expected a boolean"},
      {"{" + head + R"(,"default":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {"{" + head + R"(,"structured_results":{"max_enabled":256}})",
       "invalid value: integer `256`, expected u8"},
      {"{" + head + R"(,"structured_results":{"max_enabled":-1}})",
       "invalid value: integer `-1`, expected u8"},
      {"{" + head + R"(,"structured_results":{"max_enabled":1.5}})",
       "invalid type: floating point `1.5`, expected u8"},
      {"{" + head + R"(,"structured_results":{}})", "missing field `max_enabled`"},
      {"{" + head + R"(,"structured_results":true})",
       "invalid type: boolean `true`, expected struct StructuredResultSupport"},
      {"{" + head + R"(,"live_text":{}})", "missing field `structured_results`"},
      {"{" + head + R"(,"live_text":[]})",
       "invalid type: sequence, expected struct LiveTextSupport"},
      {"{" + head + R"(,"agent_capabilities":{"plugins":true,"skills":true}})",
       "missing field `mcp_tools`"},
      {"{" + head + R"(,"agent_capabilities":"all"})",
       R"(invalid type: string "all", expected struct AgentCapabilitySupport)"},
      {"{" + head + R"(,"trace":{"span_kinds":[]}})", "missing field `level`"},
      {"[\"pi\",\"Pi\",false,null,null,false,null]",
       "invalid type: sequence, expected struct WorkerCatalogEntry"},
  };
  for (const auto& c : cases) {
    auto entry = read(c.in);
    ASSERT_FALSE(entry) << c.in;
    EXPECT_EQ(entry.error().message(), c.error) << c.in;
  }
}

// The given order is kept: `pi` stays ahead of `claude`, so entries are not sorted by name. An
// empty list gives `[]`, not null.
TEST(EngineCatalog, WritesEntriesInOrder) {
  EXPECT_EQ(engine_catalog({}).dump(), "[]");
  std::vector<WorkerCatalogEntry> entries(2);
  entries[0].engine_protocol = "pi";
  entries[0].display_name = "Pi";
  entries[0].is_default = true;
  entries[1].engine_protocol = "claude";
  entries[1].display_name = "Claude Code";
  entries[1].artifact_outputs = true;
  EXPECT_EQ(
      engine_catalog(entries).dump(),
      R"([{"default":true,"display_name":"Pi","engine_protocol":"pi"},)"
      R"({"artifact_outputs":true,"default":false,"display_name":"Claude Code","engine_protocol":"claude"}])");
}

}  // namespace
}  // namespace velmor::protocol
