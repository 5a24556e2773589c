// The Codex-native marketplace registrations read back from the private Codex home's
// config.toml, and judged against the plugin library: own, duplicate, orphaned.

#include "engines/codex_marketplaces.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capabilities/installation_store.hpp"
#include "support/process.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;

// Parsed from a fixed literal, so the result is dereferenced unchecked. Both installations below
// share it, and no expectation depends on its value.
const support::Uuid kRelease = *support::Uuid::parse("0190a0b1-0000-7000-8000-0000000000c1");

// Gives one [name, path, plugins] triple for each entry. Starting from an explicit array makes an
// empty list come out as [] and not as null, which is what the expected values use.
nlohmann::json describe(const std::vector<NativeMarketplace>& list) {
  json out = json::array();
  for (const auto& m : list) out.push_back({m.name, m.path.string(), m.plugins});
  return out;
}

// The tests build a Codex home and a plugin library side by side in one temporary directory, write
// config.toml as text, and check what is read back from it.
class CodexMarketplacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(home_);
    stdfs::create_directories(native_);
  }
  void write_config(const std::string& text) const {
    // Opened in binary so that carriage returns and invalid bytes reach the file unchanged. Each
    // write replaces the earlier config.
    std::ofstream(home_ / "config.toml", std::ios::binary) << text;
  }
  // A marketplace directory of `library`, with a receipt when `receipt` is an object.
  stdfs::path marketplace(const stdfs::path& library, const std::string& digest,
                          const json& receipt = nullptr) const {
    const auto dir = library / "plugins" / "native-codex" / digest;
    stdfs::create_directories(dir);
    // Without a receipt the directory still exists but has no installation.json, which is a state
    // the orphan check has to judge.
    if (receipt.is_object()) std::ofstream(dir / "installation.json") << receipt.dump();
    return dir;
  }
  // Builds the marketplace table and one table for each plugin, so pieces can be joined into a
  // config. Dumping the path as JSON adds the double quotes and any escapes that the `source` line
  // needs.
  std::string registration(const std::string& name, const stdfs::path& dir,
                           const std::vector<std::string>& plugins = {}) const {
    std::string text = "[marketplaces." + name + "]\nsource_type = \"local\"\nsource = " +
                       json(dir.string()).dump() + "\n";
    for (const auto& p : plugins) text += "\n[plugins.\"" + p + "@" + name + "\"]\nenabled = true\n";
    return text;
  }

  test::TempDir temp_;
  // The paths below build on temp_ and on each other, so the order of these members matters.
  stdfs::path home_ = stdfs::path(temp_.path()) / "native-codex-home";
  stdfs::path library_ = stdfs::path(temp_.path()) / "capabilities" / "library";
  stdfs::path native_ = library_ / "plugins" / "native-codex";
};

// A name is "velmor-" plus hex digits in either case, or none at all. A source counts only while
// its marketplace table is open, and the next table header closes that. It must be written as
// `source = "..."` and point into plugins/native-codex. When a name is repeated the last good
// source wins, but plugins gather across the tables, as in "p", "p" and "".
TEST_F(CodexMarketplacesTest, ConfigLinesThatRegisterNativeMarketplaces) {
  const auto a = (native_ / "aa").string();
  const auto b = (native_ / "bb").string();
  const auto q = [](const std::string& path) { return json(path).dump(); };
  const struct {
    const char* name;
    // A plugin header is split at its last at sign, so "p@x@velmor-0a" is plugin "p@x" of
    // "velmor-0a". This text is written to config.toml as it stands.
    std::string config;
    json expected;
  } cases[] = {
      {"a table with its plugin",
       "model = \"x\"\n[marketplaces.velmor-0a]\nsource_type = \"local\"\nsource = " + q(a) +
           "\n\n[plugins.\"p@velmor-0a\"]\nenabled = true\n",
       {{"velmor-0a", a, {"p"}}}},
      {"carriage returns and indentation",
       "[marketplaces.velmor-0a]\r\n   source = " + q(a) + "  \r\n[plugins.\"p@velmor-0a\"]\r\n",
       {{"velmor-0a", a, {"p"}}}},
      {"sorted by name, upper-case digits kept",
       "[marketplaces.velmor-ff]\nsource = " + q(b) + "\n[marketplaces.velmor-0A]\nsource = " + q(a) + "\n",
       {{"velmor-0A", a, json::array()}, {"velmor-ff", b, json::array()}}},
      {"a single-quoted literal", "[marketplaces.velmor-0a]\nsource = '" + a + "'\n", json::array()},
      {"no spaces around the equals sign", "[marketplaces.velmor-0a]\nsource=" + q(a) + "\n",
       json::array()},
      {"a source outside plugins/native-codex",
       "[marketplaces.velmor-0a]\nsource = " + q(temp_ / "elsewhere/aa") + "\n", json::array()},
      {"a name without digits", "[marketplaces.velmor-]\nsource = " + q(a) + "\n",
       {{"velmor-", a, json::array()}}},
      {"a name with a letter past f", "[marketplaces.velmor-0g]\nsource = " + q(a) + "\n",
       json::array()},
      {"another tool's marketplace", "[marketplaces.team]\nsource = " + q(a) + "\n", json::array()},
      {"a plugin reference with two at signs",
       "[marketplaces.velmor-0a]\nsource = " + q(a) + "\n[plugins.\"p@x@velmor-0a\"]\n",
       {{"velmor-0a", a, {"p@x"}}}},
      {"a plugin of another marketplace ends the open table",
       "[marketplaces.velmor-0a]\n[plugins.\"p@team\"]\nsource = " + q(a) + "\n", json::array()},
      {"a plugin of a malformed native name ends the open table",
       "[marketplaces.velmor-0a]\n[plugins.\"p@velmor-0z\"]\nsource = " + q(a) + "\n", json::array()},
      {"a source after a plugin header",
       "[marketplaces.velmor-0a]\n[plugins.\"p@velmor-0a\"]\nsource = " + q(a) + "\n", json::array()},
      {"a source in another tool's table",
       "[marketplaces.velmor-0a]\n[mcp_servers.velmor-0a]\nsource = " + q(a) + "\n", json::array()},
      {"the later table wins, repeated plugins are kept",
       "[marketplaces.velmor-0a]\nsource = " + q(b) + "\n[plugins.\"p@velmor-0a\"]\n"
       "[plugins.\"p@velmor-0a\"]\n[plugins.\"@velmor-0a\"]\n[marketplaces.velmor-0a]\nsource = " + q(a) + "\n",
       {{"velmor-0a", a, {"p", "p", ""}}}},
      {"plugins of an unregistered marketplace are dropped", "[plugins.\"p@velmor-0b\"]\n",
       json::array()},
      {"a malformed source line is ignored",
       "[marketplaces.velmor-0a]\nsource = " + q(a) + "\nsource = \"unterminated\n", {{"velmor-0a", a, json::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.config);
    auto listed = registered_native_marketplaces(home_);
    ASSERT_TRUE(listed) << listed.error().full();
    EXPECT_EQ(describe(*listed), c.expected);
  }

  // A home without a config is a normal state and gives an empty list, not an error.
  stdfs::remove(home_ / "config.toml");
  auto none = registered_native_marketplaces(home_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A byte that is not valid UTF-8 makes the whole read fail. An empty list here would be taken to
  // mean that nothing is registered.
  write_config("[marketplaces.velmor-0a]\nsource = \"\xff\"\n");
  EXPECT_FALSE(registered_native_marketplaces(home_));
  // Reading never writes the file.
  std::ifstream in(home_ / "config.toml", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[marketplaces.velmor-0a]\nsource = \"\xff\"\n");
}

// Directories that exist are compared by where they lead, through links and "." parts. Paths that
// do not exist are equal only when their text is: "/no/such/./a/../a" is not reduced to
// "/no/such/a".
TEST_F(CodexMarketplacesTest, SameNativePath) {
  const auto dir = native_ / "aa";
  stdfs::create_directories(dir);
  // Links to the parent directory, so the path through it differs in a middle part and not in its
  // last one.
  stdfs::create_directory_symlink(native_, temp_ / "link");
  EXPECT_TRUE(same_native_path(dir, dir));
  EXPECT_TRUE(same_native_path(stdfs::path(temp_ / "link") / "aa", dir));
  EXPECT_TRUE(same_native_path(native_ / "." / "aa", dir));
  EXPECT_TRUE(same_native_path("/no/such/a", "/no/such/a"));
  EXPECT_FALSE(same_native_path("/no/such/a", "/no/such/./a/../a"));
  EXPECT_FALSE(same_native_path(native_ / "bb", dir));
  // Judged from the text alone, as /x need not exist. The path must name something inside
  // plugins/native-codex, not that directory itself.
  EXPECT_TRUE(is_native_marketplace_path("/x/plugins/native-codex/aa"));
  EXPECT_FALSE(is_native_marketplace_path("/x/plugins/native-codex"));
  EXPECT_FALSE(is_native_marketplace_path("/x/other/native-codex/aa"));
}

// One config holds seven registrations that differ in one respect each, and both judgements are
// made on it. That way each check also has to pass over the entries meant for the other.
TEST_F(CodexMarketplacesTest, DuplicatesAndOrphans) {
  const std::string digest(64, 'a');
  auto store = capabilities::PackageInstallationStore::open(library_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->create("plugin-a", "plugin", kRelease, true, false, "manual"));
  // Installed like the plugin but of another kind, so a receipt naming it shows that an installed
  // identity alone is not enough.
  ASSERT_TRUE(store->create("skill-s", "skill_release", kRelease, true, false, "manual"));
  const auto receipt = [&](const std::string& identity, const stdfs::path& home) {
    return json{{"identity", identity}, {"home", home.string()}};
  };
  // The receipt names an installed plugin and this very home, so neither registration of this
  // directory may be listed as an orphan.
  const auto own = marketplace(library_, digest, receipt("plugin-a", home_));
  const auto other_plugin = marketplace(library_, std::string(64, 'b'), receipt("plugin-gone", home_));
  const auto other_home = marketplace(library_, std::string(64, 'c'), receipt("plugin-a", temp_ / "other-home"));
  const auto no_receipt = marketplace(library_, std::string(64, 'd'));
  const auto skill = marketplace(library_, std::string(64, 'e'), receipt("skill-s", home_));
  // Has the same digest as `own` but lies under another library and has no receipt. It must count
  // neither as a duplicate nor as an orphan.
  const auto other_library = marketplace(stdfs::path(temp_.path()) / "moved" / "library", digest);

  const auto own_name = native_marketplace_name(own);
  // The 7 characters of "velmor-" plus the 64 of the directory's digest.
  EXPECT_EQ(own_name.size(), 71u);
  write_config(registration(own_name, own, {"a"}) + registration("velmor-01", own, {"a", "b"}) +
               registration("velmor-02", other_plugin) + registration("velmor-03", other_library, {"a"}) +
               registration("velmor-04", other_home) + registration("velmor-05", no_receipt) +
               registration("velmor-06", skill));

  // Another name for the same directory is a duplicate; another plugin's directory in the same
  // library, or the same digest in another library, is not.
  auto judged = duplicate_native_marketplaces(home_, own);
  ASSERT_TRUE(judged) << judged.error().full();
  EXPECT_TRUE(judged->registered_under_own_name);
  using Duplicates = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The own name is not listed among its duplicates, and the duplicate brings its plugins "a" and
  // "b" with it.
  EXPECT_EQ(judged->duplicates, (Duplicates{{"velmor-01", {"a", "b"}}}));
  // This directory was never created or registered; the answer is an empty judgement, not an
  // error.
  auto unregistered = duplicate_native_marketplaces(home_, native_ / std::string(64, 'f'));
  ASSERT_TRUE(unregistered);
  EXPECT_FALSE(unregistered->registered_under_own_name);
  EXPECT_TRUE(unregistered->duplicates.empty());

  // Orphans: no plugin installed under the receipt's identity, another Codex home, no receipt,
  // a kind other than plugin. The other library's registration is never one.
  auto orphans = orphaned_native_marketplaces(home_, library_);
  ASSERT_TRUE(orphans) << orphans.error().full();
  // The entries come in name order. "velmor-01" is absent because it shares the directory, and so
  // the valid receipt, of the own registration.
  EXPECT_EQ(describe(*orphans), (json{{"velmor-02", other_plugin.string(), json::array()},
                                      {"velmor-04", other_home.string(), json::array()},
                                      {"velmor-05", no_receipt.string(), json::array()},
                                      {"velmor-06", skill.string(), json::array()}}));
}

}  // namespace
}  // namespace velmor::engines
