// Codex discovery: the private home and environment, the version probe and the model listing,
// against small scripts standing in for the codex program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "engines/codex_cli.hpp"
#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::engines {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// An executable shell script `name` in `dir` with `body`.
stdfs::path script(const stdfs::path& dir, const std::string& name, const std::string& body) {
  // Writing the same name again replaces the earlier script, so one test can try several bodies in
  // turn.
  const auto path = dir / name;
  // The stream is closed at the end of the statement. That matters because Linux refuses to
  // execute a file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // Replaces the whole mode, giving the owner read, write and execute and everyone else nothing.
  stdfs::permissions(path, stdfs::perms::owner_all);
  return path;
}

// Runs one coroutine to its end on a runtime of its own, which is torn down on return, so nothing
// carries over between calls.
template <typename T>
T block_on(boost::asio::awaitable<T> body) {
  support::Runtime runtime(2);
  return runtime.block_on(std::move(body));
}

// Numbers are compared part by part: 0.153.9 is too old despite its 9, and 1.0.0 passes on its
// major number. A pre-release is refused however high its number, while build metadata after "+"
// is accepted unless it is empty. Surrounding white space is ignored, but an extra word, a leading
// zero or a missing third number is not.
TEST(CodexVersion, AcceptsReleasesFromTheLowestSupported) {
  const struct {
    const char* output;
    bool accepted;
  } cases[] = {
      {"codex-cli 0.153.9", false},
      {"codex-cli 0.154.0", true},
      {"  codex-cli 1.0.0 \n", true},
      {"codex-cli 0.171.0\n", true},
      {"codex-cli 0.154.0+abc", true},
      {"codex-cli 0.200.0-beta.1", false},
      {"codex-cli 0.160.0-alpha.1+b", false},
      {"codex 0.200.0", false},
      {"codex-cli 0.200", false},
      {"codex-cli 0.200.0 extra", false},
      {"codex-cli 01.200.0", false},
      {"codex-cli 0.200.0+", false},
      {"codex-cli ", false},
      {"codex-cli", false},
      {"codex-cli 0.200.0\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supported_codex_version(c.output), c.accepted) << c.output;
  }
}

// The variable is dropped in any mix of upper and lower case, the other entries keep their order,
// and the private value is appended last. Five entries with three spellings therefore become
// three.
TEST(CodexEnvironment, PrivateHomeReplacesEverySpelling) {
  const std::vector<EnvVar> found = {
      {"PATH", "/bin"}, {"Codex_Home", "/x"}, {"CODEX_HOME", "/y"}, {"HOME", "/h"}, {"codex_home", "/z"}};
  const auto env = private_codex_environment(found, "/state/native-codex");
  const std::vector<EnvVar> expected = {
      {"PATH", "/bin"}, {"HOME", "/h"}, {"CODEX_HOME", "/state/native-codex"}};
  EXPECT_EQ(env, expected);
  EXPECT_EQ(private_codex_environment({}, "/p"), (std::vector<EnvVar>{{"CODEX_HOME", "/p"}}));

  // Looking up the user's home is stricter about spelling: only the exact CODEX_HOME counts, and
  // its first occurrence wins. Without it, whichever of HOME and USERPROFILE comes first is used,
  // with "/.codex" added.
  const struct {
    std::vector<EnvVar> env;
    std::optional<std::string> home;
  } cases[] = {
      {{}, std::nullopt},
      {{{"PATH", "/bin"}}, std::nullopt},
      {{{"HOME", "/Users/a"}}, "/Users/a/.codex"},
      {{{"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/u/.codex"},
      {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.codex"},
      {{{"HOME", "/h"}, {"CODEX_HOME", "/c"}, {"CODEX_HOME", "/d"}}, "/c"},
      {{{"codex_home", "/c"}, {"HOME", "/h"}}, "/h/.codex"},
  };
  for (const auto& c : cases) {
    const auto home = codex_home(c.env);
    // Compared as optional text, so a missing home and a wrong one both show up as a plain
    // mismatch.
    EXPECT_EQ(home ? std::optional(home->string()) : std::nullopt, c.home);
  }
}

// A bad slug drops the entry, while a bad display name only makes the label fall back to the slug.
// In the first document the second "a" is a repeat, " b" has a leading space and "c" is hidden,
// which leaves "a" and "d". Only the exact "hide" hides: "h" with "Hide" stays.
TEST(CodexModels, ParsesTheListingsEdgeCases) {
  // Still 257 characters once the spaces around it are trimmed, so it is refused for its length
  // and the label becomes "e".
  const std::string long_label(257, 'L');
  const struct {
    json document;
    json expected;  // null: nothing
  } cases[] = {
      {{{"models",
         {{{"slug", "a"}},
          {{"slug", "a"}, {"display_name", "A2"}},
          {{"slug", " b"}},
          {{"slug", "c"}, {"visibility", "hide"}},
          {{"slug", "d"}, {"display_name", "  D  "}}}}},
       {{{"id", "a"}, {"label", "a"}}, {{"id", "d"}, {"label", "D"}}}},
      {{{"models",
         {{{"slug", "e"}, {"display_name", " " + long_label + " "}},
          {{"slug", "f"}, {"display_name", "F\tG"}},
          {{"slug", "g"}, {"display_name", "   "}},
          {{"slug", "h"}, {"display_name", 7}, {"visibility", "Hide"}}}}},
       {{{"id", "e"}, {"label", "e"}},
        {{"id", "f"}, {"label", "f"}},
        {{"id", "g"}, {"label", "g"}},
        {{"id", "h"}, {"label", "h"}}}},
      {{{"models", {{{"slug", std::string(256, 's')}}, {{"slug", std::string(257, 't')}}}}},
       {{{"id", std::string(256, 's')}, {"label", std::string(256, 's')}}}},
      {{{"models", {{{"slug", "x\xc2\x85y"}}, {{"slug", ""}}, {{"slug", 3}}, "z"}}}, nullptr},
      {{{"models", json::array()}}, nullptr},
      {{{"models", json::object()}}, nullptr},
      {json::array(), nullptr},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_codex_models(c.document.dump());
    // A parse that gives nothing is turned into a null JSON value, which is how the table writes
    // that outcome. A listing with no usable entry counts as nothing, not as an empty list.
    EXPECT_EQ(parsed ? *parsed : json(), c.expected) << c.document.dump();
  }
  // Text that is cut short or empty gives no value and must not throw.
  EXPECT_FALSE(parse_codex_models("{\"models\":["));
  EXPECT_FALSE(parse_codex_models(""));
  // Pins the length and the first entry, so a change to the fallback list has to be made here as
  // well.
  EXPECT_EQ(fallback_models().size(), 5u);
  EXPECT_EQ(fallback_models()[0], (json{{"id", "gpt-6-astra"}, {"label", "GPT-6-Astra"}}));
}

// Compares the whole serialised entry, so an added, removed or changed field fails here. The keys
// appear in sorted order, as the JSON library writes them.
TEST(CodexCatalog, EntryIsTheCodexEngine) {
  EXPECT_EQ(CodexCliAdapter::catalog_entry().dump(),
            R"({"agent_capabilities":{"mcp_tools":true,"plugins":true,"skills":true},)"
            R"("artifact_outputs":true,"default":false,"display_name":"Codex",)"
            R"("engine_protocol":"codex","structured_results":{"max_enabled":8},)"
            R"("trace":{"detail_kinds":[],"level":"structured","span_kinds":["engine"]}})");
}

class CodexDiscovery : public ::testing::Test {
 protected:
  support::Result<CodexCliAdapter> discover(const std::string& body,
                                            std::chrono::milliseconds limit = 5s) {
    const auto program = script(temp_.path(), "codex", body);
    // The found environment already has a CODEX_HOME, so a test can tell whether the private one
    // took its place.
    ResolvedCommand found{program, {{"PATH", "/usr/bin:/bin"}, {"CODEX_HOME", "/user/home"}}};
    return block_on(CodexCliAdapter::discover_in(found, state_, limit));
  }
  // Takes no state directory, unlike discover(): the listing runs with the environment found for
  // the program.
  CodexCliAdapter::Models models(const std::string& body, std::chrono::milliseconds limit = 5s) {
    const auto program = script(temp_.path(), "codex", body);
    return block_on(
        CodexCliAdapter::discover_models({program, {{"PATH", "/usr/bin:/bin"}}}, limit));
  }

  test::TempDir temp_;
  // The fixture does not create this directory, so a first discovery has to make it along with its
  // parents.
  stdfs::path state_ = stdfs::path(temp_.path()) / "state" / "runtime-host";
};

TEST_F(CodexDiscovery, ProbesTheVersionWithThePrivateHome) {
  // The probe sees exactly the adapter's environment and its one argument.
  const auto adapter = discover(R"([ "$1" = --version ] && [ "$#" = 1 ] || exit 3
[ "$CODEX_HOME" = ")" + (state_ / "native-codex").string() + R"(" ] || exit 4
echo "codex-cli 0.171.0"
)");
  ASSERT_TRUE(adapter);
  // Two entries went in and two come out: PATH, and the private home in place of "/user/home".
  EXPECT_EQ(adapter->environment.back(), (EnvVar{"CODEX_HOME", (state_ / "native-codex").string()}));
  EXPECT_EQ(adapter->environment.size(), 2u);
  struct stat st{};
  ASSERT_EQ(::stat((state_ / "native-codex").c_str(), &st), 0);
  // The mask strips the file type bits. The home must be open to its owner alone, which a
  // directory made with a usual umask such as 022 would not be.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Reused on the next start.
  EXPECT_TRUE(discover("echo 'codex-cli 0.154.0'\n"));
}

// Every failure gives no adapter, and says why: whoever found Codex before must be able to tell
// a probe cut short from a Codex that is gone.
TEST_F(CodexDiscovery, EveryFailureGivesNoAdapterAndSaysWhy) {
  const auto program = (stdfs::path(temp_.path()) / "codex").string();
  const auto home = (state_ / "native-codex").string();
  // A script that would pass, so in the cases that use it the failure can only come from what
  // `before` set up.
  const std::string accepted = "echo 'codex-cli 0.171.0'\n";
  // The defaults let a case name only what it needs. Designated initialisers must follow the
  // declaration order, so moving a member here means reordering the cases too.
  struct Case {
    const char* what;
    std::string body;
    // Runs after the state directory has been removed and before the probe, so it can plant a bad
    // home or a spawn fault.
    std::function<void()> before = [] {};
    std::chrono::milliseconds limit = 5s;
    std::string why;
  };
  // The status counts even when the output is good: the first case prints an accepted version and
  // is still refused. In the timeout case, exec puts sleep in the shell's place, so stopping the
  // probe leaves no child of the shell behind.
  const Case cases[] = {
      {.what = "a probe that fails",
       .body = "echo 'codex-cli 0.171.0'; exit 1\n",
       .why = program + " --version exited with status 1"},
      {.what = "a probe killed",
       .body = "kill -9 $$\n",
       .why = program + " --version was ended by signal 9"},
      {.what = "a release too old",
       .body = "echo 'codex-cli 0.153.0'\n",
       .why = program + " --version names no release from 0.154.0 on"},
      {.what = "a probe that does not end in time",
       .body = "exec sleep 60\n",
       .limit = 300ms,
       .why = program + " --version did not end within 300 ms"},
      {.what = "a probe that cannot start",
       .body = accepted,
       .before =
           [] {
             support::process::spawn_fault_for_testing = [](const support::process::Command&) {
               return std::optional(std::error_code(EAGAIN, std::system_category()));
             };
           },
       .why = program + ": Resource temporarily unavailable"},
      // A home that is a link, or that others may write, is not ours to use.
      {.what = "a home that is a link",
       .body = accepted,
       .before =
           [&] {
             stdfs::create_directories(state_);
             stdfs::create_directory_symlink(temp_.path(), home);
           },
       .why = "refusing " + home + ": not a real directory"},
      {.what = "a home others may write",
       .body = accepted,
       .before =
           [&] {
             stdfs::create_directories(home);
             stdfs::permissions(home, stdfs::perms::all);
           },
       .why = "refusing " + home + ": writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the link or the open directory of the case before. remove_all deletes a symbolic link
    // itself and not what it points to, so the temporary directory behind the link survives.
    stdfs::remove_all(state_);
    c.before();
    const auto found = discover(c.body, c.limit);
    // Must come before the ASSERT: the hook is global, and an early return would leave the fault
    // in place for later tests.
    support::process::spawn_fault_for_testing = nullptr;
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().full(), c.why);
  }
}

// A listing is used only if the program exits with status 0, in time and within the size bound.
// Standard error is read when standard output holds no listing.
TEST_F(CodexDiscovery, ModelsFromEitherStreamElseTheFallback) {
  const auto listed = models(R"([ "$*" = "debug models --bundled" ] || exit 3
echo '{"models":[{"slug":"m1","display_name":"M One"}]}'
)");
  EXPECT_FALSE(listed.fallback);
  EXPECT_EQ(listed.models, json::parse(R"([{"id":"m1","label":"M One"}])"));

  // The word on standard output is not a listing, so it must not hide the good one on standard
  // error.
  const auto from_stderr = models("echo 'noise'; echo '{\"models\":[{\"slug\":\"e\"}]}' >&2\n");
  EXPECT_FALSE(from_stderr.fallback);
  EXPECT_EQ(from_stderr.models, json::parse(R"([{"id":"e","label":"e"}])"));

  // One byte more than 2 MiB (2,097,152). Spaces after a JSON document leave it valid, so size is
  // the only ground for refusing it.
  const std::string huge = "head -c 2097153 /dev/zero | tr '\\0' ' '";
  const char* fallbacks[] = {
      "echo '{\"models\":[{\"slug\":\"m\"}]}'; exit 2\n",
      "echo 'nothing useful'\n",
      // Over the bound on both streams, the document itself well-formed.
      "{ echo '{\"models\":[{\"slug\":\"m\"}]}'; HUGE; } ; { echo '{\"models\":[{\"slug\":\"m\"}]}'; HUGE; } >&2\n",
  };
  // Copied into a string on each pass because the placeholders are replaced in place.
  for (std::string body : fallbacks) {
    if (const auto at = body.find("HUGE"); at != std::string::npos) {
      body.replace(at, 4, huge);
      // Searches from the start again, which finds the second placeholder, since the text put in
      // for the first does not contain the word.
      body.replace(body.find("HUGE"), 4, huge);
    }
    const auto result = models(body);
    EXPECT_TRUE(result.fallback) << body;
    EXPECT_EQ(result.models, fallback_models());
  }

  // A listing that hangs is killed at the limit, long before its sleep could end.
  const auto began = std::chrono::steady_clock::now();
  // A complete listing is printed before the hang, so this also shows that output from a run cut
  // short is not used.
  const auto hung = models("echo '{\"models\":[{\"slug\":\"m\"}]}'; exec sleep " +
                               std::to_string(test::kBeyondHangLimit.count()) + "\n",
                           500ms);
  EXPECT_TRUE(hung.fallback);
  EXPECT_LT(std::chrono::steady_clock::now() - began, test::kHangLimit);
  // An empty script exits with status 0 and prints nothing, which gives the fallback as well.
  EXPECT_EQ(models("", 5s).models, fallback_models());
}

}  // namespace
}  // namespace velmor::engines
