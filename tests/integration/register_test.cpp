// The pairing mode end to end: the built daemon binary against the fake platform server.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/digest.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/uuid.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

// key_for() parses this as a UUID and hashes its bytes, so it has to stay a well-formed UUID: the
// parse result is dereferenced unchecked.
const std::string user_id = "0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d";
// run() hands this over through the environment and then searches both output streams for it, so
// the text must be distinctive enough not to turn up there by chance.
const std::string session = "user-session-SECRET-4711";

// The profile key, computed here from its definition rather than through the daemon's code.
std::string key_for(const std::string& trimmed_url) {
  support::Sha256 digest;
  digest.update(trimmed_url);
  // The length is given because "\0" read as a C string would be empty and add nothing. The zero
  // byte marks where the URL ends and the user id begins.
  digest.update(std::string_view("\0", 1));
  // The 16 raw bytes of the UUID go in, not its 36-character text; hashing user_id as a string
  // would give another key and another file name.
  digest.update(std::span<const std::uint8_t>(support::Uuid::parse(user_id)->bytes()));
  return digest.finish_hex();
}

// Uses lstat, so a symbolic link would be judged by its own mode and not its target's. The mask
// keeps the set-id and sticky bits, so a comparison with 0600 fails if one of them is set. If
// lstat fails, the test is marked failed and the zeroed struct yields 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sorted because directory iteration has no defined order and callers compare against an exact
// list.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : stdfs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so each starts with its own temporary directory
// and fake server. The state directory is only a path here: nothing creates it up front, which
// lets tests assert that a refused run left none behind.
class Register : public ::testing::Test {
 protected:
  // An empty `url` stands for the fake server's own address. `extra` goes last, so with
  // --state-dir present its first element is argument 8, counting the program as 0; the
  // argument-number checks rely on this order.
  ProcessResult run(std::vector<std::string> extra = {}, std::string url = "",
                    std::map<std::string, std::string> env = {}, std::string cwd = "") {
    std::vector<std::string> argv = {VELMOR_DAEMON_BINARY, "register",
                                     "--server-url",       url.empty() ? platform.url() : url,
                                     "--user-id",          user_id};
    // With the variable set, the option is left out so that the environment is the only source of
    // the state directory.
    if (!env.contains("VELMOR_RUNTIME_STATE_DIR")) {
      argv.insert(argv.end(), {"--state-dir", state});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    // emplace leaves an existing entry alone, so a test that passes its own VELMOR_USER_SESSION,
    // such as the one with invalid bytes, keeps it.
    env.emplace("VELMOR_USER_SESSION", session);
    ProcessOptions options;
    options.env = base_env(env);
    options.cwd = cwd;
    auto result = run_process(argv, options);
    // The session token never shows, whatever happened.
    EXPECT_EQ(result.out.find(session), std::string::npos);
    EXPECT_EQ(result.err.find(session), std::string::npos);
    return result;
  }

  std::string key() const { return key_for(platform.url()); }
  // Built from `state` on each call, so a test that reassigns `state` moves the paths derived from
  // it too.
  std::string registrations() const { return state + "/registrations"; }
  std::string profile() const { return registrations() + "/" + key() + ".json"; }
  std::string storage() const { return state + "/scopes/" + key() + "/capabilities"; }

  TempDir temp;
  FakePlatform platform;
  // Must stay below `temp`: members are initialized in declaration order and this one reads it.
  std::string state = temp / "state";
};

TEST_F(Register, FirstRunPairsStoresTheCredentialAndPrintsOneJsonLine) {
  // The padding and the trailing slash are deliberate. The name has to come back as "Studio Mac",
  // and profile() is keyed by the URL without the slash, so the file is found only if the daemon
  // trimmed it.
  const auto result = run({"--name", "  Studio Mac  "}, platform.url() + "/");
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.err, "");

  const auto stored = json::parse(read_file(profile()));
  const auto host_id = stored.at("host_id").get<std::string>();
  ASSERT_EQ(support::Uuid::parse(host_id)->version(), 7);
  // Compares raw text rather than parsed JSON, which also fixes the member order and the absence
  // of a final newline. The host id is the daemon's own choice, so it is read back first and
  // spliced in.
  EXPECT_EQ(read_file(profile()), R"({"version":1,"host_id":")" + host_id +
                                      R"(","bearer":"host-bearer-1","name":"Studio Mac"})");
  EXPECT_EQ(result.out, R"({"host_id":")" + host_id +
                            R"(","bearer":"host-bearer-1","storage_directory":")" + storage() +
                            R"(","name":"Studio Mac"})"
                            "\n");
  EXPECT_EQ(mode_of(registrations()), 0700);
  EXPECT_EQ(mode_of(profile()), 0600);
  // The exact list also shows that no temporary file remains beside the profile, while the lock
  // file stays after the run.
  EXPECT_EQ(names_in(registrations()),
            (std::vector<std::string>{key() + ".json", key() + ".lock"}));
  // The storage directory is reported in the output but not created by pairing.
  EXPECT_FALSE(stdfs::exists(state + "/scopes"));

  const auto pairings = platform.requests("POST /api/v1/runtime-host-pairings");
  ASSERT_EQ(pairings.size(), 1u);
  EXPECT_EQ(pairings[0]["headers"]["authorization"], "Bearer " + session);
  EXPECT_EQ(pairings[0]["body"], "");
  const auto redeems = platform.requests("POST /runtime/v1/pairing/redeem");
  ASSERT_EQ(redeems.size(), 1u);
  // Redeeming carries the pairing code in its body; the user's session goes to the pairing request
  // alone.
  EXPECT_FALSE(redeems[0]["headers"].contains("authorization"));
  EXPECT_EQ(redeems[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(redeems[0]["body"],
            R"({"code":"pairing-code-1","host_id":")" + host_id + R"(","name":"Studio Mac"})");
  EXPECT_EQ(platform.requests().size(), 2u);
}

TEST_F(Register, LaterRunsAnswerFromTheProfileAndReauthorizeKeepsTheIdentity) {
  const auto first = run();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  // No --name was given, so the answer has no name member, although a default name is still sent
  // to the server.
  EXPECT_EQ(json::parse(first.out).contains("name"), false);
  ASSERT_EQ(platform.requests().size(), 2u);

  // Trailing slashes name the same profile; no request at all.
  const auto second = run({}, platform.url() + "///");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(platform.requests().size(), 2u);

  const auto renewed = run({"--reauthorize"});
  ASSERT_EQ(renewed.exit_code, 0) << renewed.err;
  const auto before = json::parse(first.out);
  const auto after = json::parse(renewed.out);
  EXPECT_EQ(after["host_id"], before["host_id"]);
  EXPECT_EQ(before["bearer"], "host-bearer-1");
  EXPECT_EQ(after["bearer"], "host-bearer-2");
  EXPECT_EQ(json::parse(read_file(profile()))["bearer"], "host-bearer-2");
  const auto redeems = platform.requests("POST /runtime/v1/pairing/redeem");
  ASSERT_EQ(redeems.size(), 2u);
  // The stored host id is sent again, which is how a renewal gets a new bearer for the same
  // identity.
  EXPECT_EQ(redeems[1]["json"]["host_id"], before["host_id"]);
}

TEST_F(Register, AnotherHostIdentityFromTheServerChangesNothing) {
  ASSERT_EQ(run().exit_code, 0);
  const auto stored = read_file(profile());
  // The answer is a well-formed success, so only comparing its host_id with the stored one can
  // lead to the refusal.
  platform.set_route(
      "POST /runtime/v1/pairing/redeem",
      {{"status", 200},
       {"body",
        {{"host_id", "0191a3c4-0000-7000-8000-000000000000"}, {"bearer", "stolen-bearer"}}}});
  const auto result = run({"--reauthorize"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "Error: Server returned a different Runtime Host identity\n");
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(read_file(profile()), stored);
}

TEST_F(Register, ConcurrentRunsForOnePairShareOnePairing) {
  // Slow pairing answers, so that the second process starts while the first holds the lock.
  ASSERT_EQ(simple_http(platform.port(), "POST", "/__fake/pairing", R"({"delay":0.5})").first, 200);
  // The async policy starts each run on its own thread at once. With a deferred policy they would
  // run one after the other inside get() and not compete for the lock.
  auto a = std::async(std::launch::async, [&] { return run(); });
  auto b = std::async(std::launch::async, [&] { return run(); });
  const auto first = a.get();
  const auto second = b.get();
  ASSERT_EQ(first.exit_code, 0) << first.err;
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(platform.requests("POST /api/v1/runtime-host-pairings").size(), 1u);
  EXPECT_EQ(platform.requests("POST /runtime/v1/pairing/redeem").size(), 1u);
}

TEST_F(Register, CorruptOrUnsupportedProfilesAreRefusedAndLeftAsTheyWere) {
  struct Case {
    std::string content;
    std::string report_start;
  };
  // Completes the version 2 profile, leaving the version as the only reason to refuse it.
  const std::string id = R"("host_id":"0191a3c4-5e6f-7a8b-9c0d-1e2f3a4b5c6d")";
  const std::vector<Case> cases = {
      {R"({"version":1,"bearer":"host-bear)", "Error: read Runtime Host profile\n\nCaused by:\n"},
      {"not json at all", "Error: read Runtime Host profile\n\nCaused by:\n"},
      {R"({"version":1,"host_id":"not-a-uuid"})",
       "Error: read Runtime Host profile\n\nCaused by:\n"},
      {R"({"version":2,)" + id + R"(,"bearer":"b"})", "Error: unsupported Runtime Host profile\n"},
  };
  stdfs::create_directories(registrations());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    write_file(profile(), c.content);
    const auto result = run();
    EXPECT_EQ(result.exit_code, 1);
    // rfind from position 0 is a prefix test; for the unreadable profiles the parser's own wording
    // follows and is left open.
    EXPECT_EQ(result.err.rfind(c.report_start, 0), 0u) << result.err;
    // The truncated profile breaks off inside its bearer, and an error that quoted the input would
    // show that fragment.
    EXPECT_EQ(result.err.find("host-bear"), std::string::npos);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(read_file(profile()), c.content);
  }
  // Checked after all cases: an unreadable profile does not make the daemon pair afresh and
  // replace it.
  EXPECT_TRUE(platform.requests().empty());
}

TEST_F(Register, ARelativeStateDirectoryFromTheEnvironmentIsUsedAsGiven) {
  // The working directory is the temporary one, so the relative path resolves there, while the
  // reported storage directory below stays relative.
  const auto result = run({}, "", {{"VELMOR_RUNTIME_STATE_DIR", "rel-state"}}, temp.path());
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_TRUE(stdfs::exists(temp / ("rel-state/registrations/" + key() + ".json")));
  EXPECT_EQ(json::parse(result.out)["storage_directory"],
            "rel-state/scopes/" + key() + "/capabilities");

  // Without --name, the system host name with this platform's label is sent.
  char host[256] = {};
  // Passing one byte less keeps the last zero of the array, so a truncated name is still
  // terminated.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const auto redeems = platform.requests("POST /runtime/v1/pairing/redeem");
  ASSERT_EQ(redeems.size(), 1u);
  EXPECT_EQ(redeems[0]["json"]["name"], std::string(host) + " (Linux)");
}

TEST_F(Register, FailuresExitWithTheReportAndPrintNothing) {
  platform.set_route("POST /api/v1/runtime-host-pairings", {{"status", 401}});
  const auto refused = run();
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "Error: HTTP status 401\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(platform.requests("POST /runtime/v1/pairing/redeem").empty());

  // A state directory that is no valid UTF-8 is refused before any request.
  platform.reset();
  state = temp / "state-\xff";
  const auto bad_path = run();
  EXPECT_NE(bad_path.exit_code, 0);
  EXPECT_EQ(bad_path.out, "");
  // Relies on the reset above having cleared the request recorded for the refused run.
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_FALSE(stdfs::exists(state));
}

TEST_F(Register, WithoutLibcryptoNothingIsSentAndTheReportNamesTheLibrary) {
  // An empty file where the loader looks first, which it refuses.
  const auto libraries = temp / "libraries";
  stdfs::create_directories(libraries);
  write_file(libraries + "/libcrypto.so.3", "");
  const auto refused = run({}, "", {{"LD_LIBRARY_PATH", libraries}});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: cannot load libcrypto.so.3: ")) << refused.err;
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(platform.requests().empty());
  EXPECT_FALSE(stdfs::exists(registrations()));
}

TEST_F(Register, ArgumentsThatAreNotTextAreRefusedBeforeAnythingHappens) {
  // Positions count from the program as 0: "register" is 1, the URL is 3 and the state directory
  // 7. So `--user-session` is 8 and its separate value 9, while the `=` form is 8 as a whole. Bad
  // arguments exit with 1, a bad environment value with 2.
  struct Case {
    std::vector<std::string> extra;
    std::string url;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  };
  // The arguments before `extra` are the program, "register" and three options with values.
  const std::vector<Case> cases = {
      {{"--user-session", "\xff\xfe"}, "", {}, 1, "Error: argument 9 is not valid UTF-8 text\n"},
      {{"--user-session=\xff\xfe"}, "", {}, 1, "Error: argument 8 is not valid UTF-8 text\n"},
      {{"--name", "Studio \xc3"}, "", {}, 1, "Error: argument 9 is not valid UTF-8 text\n"},
      {{"\xed\xa0\x80"}, "", {}, 1, "Error: argument 8 is not valid UTF-8 text\n"},
      {{}, "http://127.0.0.1:9/\xff", {}, 1, "Error: argument 3 is not valid UTF-8 text\n"},
      // From the environment, the parser's own check: a usage error.
      {{},
       "",
       {{"VELMOR_USER_SESSION", "\xff\xfe"}},
       2,
       "--user-session (from VELMOR_USER_SESSION): the value is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    const auto result = run(c.extra, c.url, c.env);
    EXPECT_EQ(result.exit_code, c.status) << c.err << "\n" << result.err;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find("\xff"), std::string::npos);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(platform.requests().empty());
    EXPECT_FALSE(stdfs::exists(state));
  }
}

TEST_F(Register, AStandardOutputNobodyReadsEndsWithTheReport) {
  // Stores a profile first, so the run below needs no request and has only its output left to fail
  // on.
  ASSERT_EQ(run().exit_code, 0);
  // A pipe whose only reader is gone before the daemon starts: the answer from the profile
  // cannot be written.
  const std::string script =
      R"(mkfifo "$0" && exec 3<>"$0" 4>"$0" 3<&- && "$@" >&4 4>&-; echo "status=$?" >&2)";
  // The shell takes the FIFO's path as $0 and the daemon's command line as "$@". Opening the FIFO
  // for reading and writing first does not block and lets the write end open; closing that
  // descriptor then leaves no reader.
  const auto result =
      run_process({"/bin/sh", "-c", script, temp / "output", VELMOR_DAEMON_BINARY, "register",
                   "--server-url", platform.url(), "--user-id", user_id, "--state-dir", state},
                  {.env = base_env({{"VELMOR_USER_SESSION", session}})});
  // Status 1 with a report means the write returned an error; a process killed by SIGPIPE would
  // show as 141 in the shell and print nothing.
  EXPECT_EQ(result.err, "Error: write registration output: Broken pipe\nstatus=1\n");
}

}  // namespace
}  // namespace velmor::test
