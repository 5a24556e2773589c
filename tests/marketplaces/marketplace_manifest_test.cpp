/*
 * Checks how marketplace manifests are parsed: which bodies are accepted, which entries they yield
 * and which message a refused one gives. Two tables carry most cases, one for whole manifests and
 * one for single plugin source values, and each row sets a trace so that a failure names it. The
 * helpers build a small body that parses, which the rows then bend. The other tests follow one
 * entry's metadata through both flavours, the choice of flavour, and the search for a manifest in
 * a tree. Errors are compared by their outermost message, and text bounds are in bytes.
 */
#include "marketplaces/marketplace_manifest.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.hpp"

namespace velmor::marketplaces {
namespace {

namespace stdfs = std::filesystem;
namespace ps = plugin_source;
using nlohmann::json;

const support::Uuid kSource = *support::Uuid::parse("ba7816bf-8f01-cfea-4141-40de5dae2223");

// The owner key must be present for the Claude flavour, but a null value is enough, as the owner
// rows below show.
std::string claude(const json& plugins, std::string name = "market") {
  return json{{"name", name}, {"owner", nullptr}, {"plugins", plugins}}.dump();
}
// The default source is a valid relative path, so a row that fails does so for the field it
// changed.
json entry(std::string name, json source = "./p") {
  return json{{"name", std::move(name)}, {"source", std::move(source)}};
}

// Each case: a manifest body of a flavour, and either the entry names it yields or the error
// message (outermost) it fails with.
TEST(MarketplaceManifest, ManifestsAsOneTable) {
  const std::string nbsp = "\xc2\xa0\xc2\xa0";
  const std::string three_byte = "\xe2\x82\xac";  // one three-byte character
  // 43 times 3 is 129 bytes and 42 times 3 is 126, on either side of the 128-byte bound. Counted
  // in characters both would pass, so this pair shows that bytes are what counts.
  std::string names_43, names_42;
  for (int i = 0; i < 43; ++i) names_43 += three_byte;
  for (int i = 0; i < 42; ++i) names_42 += three_byte;
  json keywords_32 = json::array(), keywords_33 = json::array();
  for (int i = 0; i < 32; ++i) keywords_32.push_back("k" + std::to_string(i));
  keywords_33 = keywords_32;
  keywords_33.push_back("one-more");
  // Takes the entry by value and returns the changed copy, so rows can nest the call and share no
  // state.
  auto with = [](json e, const char* key, json value) {
    e[key] = std::move(value);
    return e;
  };
  struct Case {
    const char* label;
    MarketplaceManifestFormat format;
    std::string body;
    std::vector<std::string> names;  // expected entry names, when `error` is empty
    // Empty means the manifest must parse; the loop branches on this and reads names only then.
    std::string error;
    // Checked only when set, and the loop then also asks for " at line ", so use it only for
    // failures from the JSON reader, which carry a position.
    std::string cause_part = {};  // a piece of the reader's message, when it matters
  };
  const auto C = MarketplaceManifestFormat::claude;
  const auto X = MarketplaceManifestFormat::codex;
  // The empty manifest is 43 bytes. Inserting the limit minus 43 spaces before the closing brace
  // keeps it valid JSON and makes it exactly the limit long.
  std::string at_limit = claude(json::array());
  at_limit.insert(at_limit.size() - 1, std::string(kMarketplaceManifestLimit - at_limit.size(), ' '));
  // The oversized body is not JSON, so getting the size message shows that the bound is tested
  // before parsing. An array may stand for the manifest object, with plugins third in Claude and
  // second in Codex. A two-element array also works as a Codex entry, but not as a Claude one.
  // Blank names are refused, yet accepted names are not trimmed, so "a" and "a " are distinct.
  // Names and categories are refused at 129 bytes, the keyword list at 33 items and a Claude
  // description at 2049 bytes, while a single keyword of 5000 bytes passes. One bad entry refuses
  // the whole manifest.
  const std::vector<Case> cases = {
      {"exactly the size bound", C, at_limit, {}, ""},
      {"one byte over, not even JSON", C, std::string(kMarketplaceManifestLimit + 1, 'x'), {},
       "Marketplace manifest exceeds its size limit"},
      {"owner null", C, claude(json::array({entry("a")})), {"a"}, ""},
      {"owner missing", C, json{{"name", "m"}, {"plugins", json::array()}}.dump(), {},
       "Claude Marketplace manifest is invalid", "missing field `owner`"},
      {"array form", C, json::array({"m", "d", json::array({entry("a")}), nullptr}).dump(), {"a"},
       ""},
      {"array form too short", C, json::array({"m", "d"}).dump(), {},
       "Claude Marketplace manifest is invalid",
       "expected struct ClaudeMarketplaceManifest with 4 elements"},
      {"entry as an array", C, claude(json::array({json::array({"a", "./p"})})), {},
       "Claude Marketplace manifest is invalid", "struct ClaudeMarketplacePlugin"},
      {"duplicate key", C, R"({"name":"m","name":"n","owner":1,"plugins":[]})", {},
       "Claude Marketplace manifest is invalid", "duplicate field `name`"},
      {"description null", C, claude(json::array({with(entry("a"), "description", nullptr)})), {},
       "Claude Marketplace manifest is invalid", "invalid type: null"},
      {"manifest name blank", C, claude(json::array(), "   "), {},
       "Marketplace manifest name is invalid"},
      {"manifest name 128 bytes", C, claude(json::array(), std::string(128, 'm')), {}, ""},
      {"manifest name 129 bytes", C, claude(json::array(), std::string(129, 'm')), {},
       "Marketplace manifest name is invalid"},
      {"name of 43 three-byte characters", C, claude(json::array({entry(names_43)})), {},
       "Marketplace Plugin name is invalid"},
      {"name of 42 three-byte characters", C, claude(json::array({entry(names_42)})), {names_42},
       ""},
      {"name with NUL", C, claude(json::array({entry(std::string("a\0b", 3))})), {},
       "Marketplace Plugin name is invalid"},
      {"name of no-break spaces", C, claude(json::array({entry(nbsp)})), {},
       "Marketplace Plugin name is invalid"},
      {"name kept with its spaces", C, claude(json::array({entry(" tools ")})), {" tools "}, ""},
      {"names differing by a space", C, claude(json::array({entry("a"), entry("a ")})),
       {"a", "a "}, ""},
      {"names differing by case", C, claude(json::array({entry("Tool"), entry("tool")})),
       {"Tool", "tool"}, ""},
      {"duplicate names", C, claude(json::array({entry("a"), entry("a")})), {},
       "Marketplace contains a duplicate Plugin name"},
      {"32 keywords", C, claude(json::array({with(entry("a"), "keywords", keywords_32)})), {"a"},
       ""},
      {"33 keywords", C, claude(json::array({with(entry("a"), "keywords", keywords_33)})), {},
       "Marketplace Plugin metadata exceeds its bound"},
      {"a long keyword", C,
       claude(json::array({with(entry("a"), "keywords", json::array({std::string(5000, 'k')}))})),
       {"a"}, ""},
      {"description of 2048 bytes", C,
       claude(json::array({with(entry("a"), "description", std::string(2048, 'd'))})), {"a"}, ""},
      {"description of 2049 bytes", C,
       claude(json::array({with(entry("a"), "description", std::string(2049, 'd'))})), {},
       "Marketplace Plugin metadata exceeds its bound"},
      {"category of 129 bytes", C,
       claude(json::array({with(entry("a"), "category", std::string(129, 'c'))})), {},
       "Marketplace Plugin metadata exceeds its bound"},
      {"codex ignores description bound", X,
       json{{"name", "m"},
            {"plugins", json::array({with(entry("a"), "description", std::string(3000, 'd'))})}}
           .dump(),
       {"a"}, ""},
      {"codex category bound", X,
       json{{"name", "m"},
            {"plugins", json::array({with(entry("a"), "category", std::string(129, 'c'))})}}
           .dump(),
       {}, "Marketplace Plugin metadata exceeds its bound"},
      {"codex entry array without category", X,
       json::array({"m", json::array({json::array({"a", "./p"})})}).dump(), {"a"}, ""},
      {"codex entry missing source", X,
       json{{"name", "m"}, {"plugins", json::array({json{{"name", "a"}}})}}.dump(), {},
       "Codex Marketplace manifest is invalid", "missing field `source`"},
      {"bad entry source fails the manifest", C, claude(json::array({entry("a", "../x")})), {},
       "Marketplace relative path is unsafe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto parsed = parse_marketplace_manifest(c.format, kSource, "rev", c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error().full();
      std::vector<std::string> names;
      for (const auto& p : parsed->plugins) {
        names.push_back(p.name);
        EXPECT_EQ(p.source_id, kSource);
        EXPECT_EQ(p.marketplace_revision, "rev");
      }
      EXPECT_EQ(names, c.names);
    } else {
      ASSERT_FALSE(parsed);
      // message() is the outermost error only; the reader's own text sits deeper in the chain, so
      // the cause is looked up in full().
      EXPECT_EQ(parsed.error().message(), c.error) << parsed.error().full();
      if (!c.cause_part.empty()) {
        EXPECT_NE(parsed.error().full().find(c.cause_part), std::string::npos)
            << parsed.error().full();
        EXPECT_NE(parsed.error().full().find(" at line "), std::string::npos);
      }
    }
  }
}

TEST(MarketplaceManifest, EntriesCarryTheirMetadataAndEntryManifest) {
  json e = entry("p", "./p");
  e["version"] = "1.2.0";
  e["author"] = {{"name", "A"}, {"email", "a@x"}};
  // The braces make a one-element JSON array here, not a string.
  e["keywords"] = {"k"};
  e["category"] = "tools";
  e["description"] = "";
  auto parsed = parse_marketplace_manifest(MarketplaceManifestFormat::claude, kSource, "r",
                                           claude(json::array({e})));
  ASSERT_TRUE(parsed) << parsed.error().full();
  const auto& p = parsed->plugins.at(0);
  EXPECT_EQ(parsed->name, "market");
  EXPECT_EQ(p.keywords, std::vector<std::string>{"k"});
  EXPECT_EQ(p.category, "tools");
  // The entry does give a version and an author, but they go only into entry_manifest. The call
  // gets nothing but the manifest text, so there are no plugin files to take a digest of.
  EXPECT_TRUE(p.version.empty() && p.publisher.empty() && p.content_digest.empty());
  ASSERT_TRUE(p.entry_manifest);
  // The exact text fixes the key set: source, keywords and category are left out. JSON object keys
  // are stored sorted, so author comes first whatever the order of assignment.
  EXPECT_EQ(p.entry_manifest->dump(),
            R"({"author":{"email":"a@x","name":"A"},"description":"","name":"p","version":"1.2.0"})");
  // The same entry read as Codex: no manifest, no description nor keywords.
  auto codex = parse_marketplace_manifest(
      MarketplaceManifestFormat::codex, kSource, "r",
      json{{"name", "m"}, {"plugins", json::array({e})}}.dump());
  ASSERT_TRUE(codex) << codex.error().full();
  EXPECT_FALSE(codex->plugins.at(0).entry_manifest);
  EXPECT_TRUE(codex->plugins.at(0).description.empty());
  EXPECT_TRUE(codex->plugins.at(0).keywords.empty());
  EXPECT_EQ(codex->plugins.at(0).category, "tools");
}

TEST(MarketplaceManifest, FlavourByLocationThenBody) {
  const auto C = MarketplaceManifestFormat::claude;
  const auto X = MarketplaceManifestFormat::codex;
  // Under a known directory the location alone decides: this body is not even JSON and still gives
  // an answer.
  EXPECT_EQ(*marketplace_manifest_format("x/.claude-plugin/marketplace.json", "not json"), C);
  EXPECT_EQ(*marketplace_manifest_format("/m/.agents/plugins/marketplace.json", "[]"), X);
  // The directory name has to match in full; "x.claude-plugin" does not, so the body decides, and
  // without an owner key it reads as Codex.
  EXPECT_EQ(*marketplace_manifest_format("x.claude-plugin/marketplace.json", R"({"a":1})"), X);
  // Presence of the key counts, not its value. An array, as in the next row, has no keys and reads
  // as Codex.
  EXPECT_EQ(*marketplace_manifest_format("x/marketplace.json", R"({"owner":null})"), C);
  EXPECT_EQ(*marketplace_manifest_format("marketplace.json", "[1]"), X);
  auto bad = marketplace_manifest_format("marketplace.json", "{");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Marketplace manifest is invalid");
  EXPECT_GE(bad.error().chain().size(), 2u);
  // A Claude-style body without "owner" reads as Codex, extra keys dropped.
  auto codex = parse_marketplace_manifest(
      *marketplace_manifest_format("marketplace.json", R"({"name":"m","plugins":[]})"), kSource,
      "r",
      R"({"name":"m","description":"d","plugins":[{"name":"a","source":"./a","keywords":["k"]}]})");
  ASSERT_TRUE(codex) << codex.error().full();
  EXPECT_TRUE(codex->plugins.at(0).keywords.empty());
}

// Grows one tree in steps: no manifest, then the Codex file, then both. The order matters, since
// the Codex file must be tried alone before the Claude one hides it.
TEST(MarketplaceManifest, ConventionalManifestOfATree) {
  test::TempDir tmp;
  const stdfs::path root = tmp.path();
  auto missing = conventional_marketplace_manifest(root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Marketplace manifest is missing; expected .claude-plugin/marketplace.json or "
            ".agents/plugins/marketplace.json");
  stdfs::create_directories(root / ".agents/plugins");
  test::write_file((root / ".agents/plugins/marketplace.json").string(), "{}");
  EXPECT_EQ(conventional_marketplace_manifest(root)->format, MarketplaceManifestFormat::codex);
  stdfs::create_directories(root / ".claude-plugin");
  // A body of {} has no owner key and would read as Codex by content, so the Claude result below
  // comes from the location.
  test::write_file((root / ".claude-plugin/marketplace.json").string(), "{}");
  auto both = conventional_marketplace_manifest(root);
  EXPECT_EQ(both->format, MarketplaceManifestFormat::claude);
  EXPECT_EQ(both->path, root / ".claude-plugin/marketplace.json");
}

// A plain string is a relative path. One leading "./" is cut, so "./plugins/a" gives "plugins/a"
// and "./" gives ".", while "//" and "/./" further in stay as they are. "././x" still begins with
// "./" after the cut and is refused, as are empty and absolute paths and those with a ".." part. A
// URL given as a plain string is taken as a path too.
TEST(MarketplaceManifest, PluginSourcesAndRelativePaths) {
  struct Case {
    json source;
    std::optional<MarketplacePluginSource> expected;
    const char* error = "";
  };
  const std::vector<Case> cases = {
      {"./plugins/a", ps::Relative{"plugins/a"}},
      {".", ps::Relative{"."}},
      {"./", ps::Relative{"."}},
      {"a//b/", ps::Relative{"a//b/"}},
      {"a/./b", ps::Relative{"a/./b"}},
      {"https://x.example/p", ps::Relative{"https://x.example/p"}},
      {"", std::nullopt, "Marketplace relative path is unsafe"},
      {"/abs", std::nullopt, "Marketplace relative path is unsafe"},
      {"../x", std::nullopt, "Marketplace relative path is unsafe"},
      {"a/../b", std::nullopt, "Marketplace relative path is unsafe"},
      {"././x", std::nullopt, "Marketplace relative path is unsafe"},
      {{{"source", "github"}, {"repo", "o/r"}, {"sha", "abc"}}, ps::Github{"o/r", "abc"}},
      {{{"source", "github"}, {"repo", "o/r"}, {"repository", "w/r"}}, ps::Github{"w/r", {}}},
      {{{"source", "github"}, {"repo", "o/r"}, {"sha", 5}, {"ref", "main"}},
       ps::Github{"o/r", "main"}},
      {{{"source", "github"}}, std::nullopt, "GitHub repository is missing"},
      {{{"kind", "url"}, {"url", "u"}, {"path", "sub"}}, ps::GitSubdirectory{"u", {}, "sub"}},
      {{{"kind", "url"}, {"url", "u"}, {"path", 5}}, ps::Git{"u", {}}},
      {{{"kind", "git"}, {"url", "u"}, {"reference", "v1"}}, ps::Git{"u", "v1"}},
      {{{"kind", "git"}}, std::nullopt, "Git URL is missing"},
      {{{"kind", "git-subdir"}, {"url", "u"}}, std::nullopt, "Git Plugin subdirectory is missing"},
      {{{"kind", "git-subdir"}, {"url", "u"}, {"path", "../p"}},
       std::nullopt,
       "Marketplace relative path is unsafe"},
      {{{"kind", "npm"}, {"package", "p"}, {"ref", "x"}}, ps::Npm{"p", {}}},
      {{{"kind", "npm"}, {"package", "p"}, {"version", "1.2.0"}}, ps::Npm{"p", "1.2.0"}},
      {{{"kind", "npm"}}, std::nullopt, "npm package is missing"},
      {{{"kind", 5}, {"source", "git"}}, std::nullopt, "Marketplace Plugin source kind is missing"},
      {json::object(), std::nullopt, "Marketplace Plugin source kind is missing"},
      {{{"kind", "GitHub"}}, std::nullopt, "Marketplace Plugin source is unsupported"},
      {{{"kind", "relative"}, {"path", "x"}},
       std::nullopt,
       "Marketplace Plugin source is unsupported"},
      {nullptr, std::nullopt, "Marketplace Plugin source is unsupported"},
      {json::array({"x"}), std::nullopt, "Marketplace Plugin source is unsupported"},
      {{{"kind", "https_archive"}, {"url", "HTTPS://x"}},
       std::nullopt,
       "Plugin archive source must use HTTPS"},
      {{{"kind", "https_archive"}, {"url", "http://x"}},
       std::nullopt,
       "Plugin archive source must use HTTPS"},
      {{{"kind", "https_archive"}}, std::nullopt, "HTTPS Plugin archive URL is missing"},
      {{{"kind", "https_archive"}, {"url", "https://"}}, ps::HttpsArchive{"https://"}},
      {{{"kind", "local"}, {"path", "./p"}}, ps::Relative{"p"}},
      {{{"kind", "local"}}, std::nullopt, "local Plugin path is missing"},
      {{{"kind", "directory"}, {"path", "/tmp/plugin"}}, ps::LocalDirectory{"/tmp/plugin"}},
      {{{"kind", "local_directory"}, {"path", ""}}, ps::LocalDirectory{""}},
      // A NUL would cut a git argument, a URL or a path short of what the index records.
      {std::string("./a\0b", 5), std::nullopt, "Marketplace relative path is unsafe"},
      {{{"kind", "git"}, {"url", std::string("https://g/r\0x", 13)}},
       std::nullopt,
       "Marketplace Plugin source contains a NUL byte"},
      {{{"kind", "git"}, {"url", "u"}, {"ref", std::string("main\0x", 6)}},
       std::nullopt,
       "Marketplace Plugin source contains a NUL byte"},
      {{{"kind", "npm"}, {"package", "p"}, {"version", std::string("1\0", 2)}},
       std::nullopt,
       "Marketplace Plugin source contains a NUL byte"},
      {{{"kind", "directory"}, {"path", std::string("/tmp/p\0x", 8)}},
       std::nullopt,
       "Marketplace Plugin source contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.dump());
    auto parsed = parse_plugin_source(c.source);
    if (c.expected) {
      ASSERT_TRUE(parsed) << parsed.error().full();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace velmor::marketplaces
