/*
 * Checks how command lines and VELMOR_ variables turn into argument structs for the daemon and for
 * registration, or into a ParseExit holding a status and a text. The parsers fall back to the
 * process environment, so a test first builds an Env that wipes the listed variables and sets its
 * own. Daemon command lines come from cmd and go through parsed when they should succeed, or
 * straight to parse_args when an exit is expected. The environment is shared by the whole process
 * and Env does not put it back, so the latest Env constructed is the one in force, even after its
 * scope ends.
 */
#include "startup/options.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <variant>

#include "support/platform.hpp"

namespace velmor::startup {
namespace {

// The lowercase, hyphenated spelling that to_string gives. Tests feed the same id in braces, in
// upper case or without hyphens and compare the outcome with this text.
constexpr const char* kHost = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Sets exactly the given VELMOR_ variables (and TMPDIR) for one test and restores nothing else.
using Vars = std::map<std::string, std::string>;

// There is no destructor, so the variables outlive the object. A second Env in the same test
// replaces the first one's values, and leaving an inner scope does not bring the outer values
// back.
class Env {
 public:
  explicit Env(const std::map<std::string, std::string>& values) {
    // Must name each variable that a test here sets. One left out would leak from its test into
    // the Env objects built later in the process.
    for (const char* name :
         {"VELMOR_SERVER_URL", "VELMOR_HOST_ID", "VELMOR_HOST_BEARER", "VELMOR_HOST_NAME",
          "VELMOR_PI_WORKER", "VELMOR_PI_WORKER_SCRIPT", "VELMOR_SUPERVISED_BY_STDIN",
          "VELMOR_RUNTIME_READY_FILE", "VELMOR_CAPABILITY_DIR", "VELMOR_CAPABILITY_MGMT_BIND",
          "VELMOR_CAPABILITY_MGMT_TOKEN", "VELMOR_OFFICIAL_MARKETPLACE_URL",
          "VELMOR_OFFICIAL_MARKETPLACE_KIND", "VELMOR_RUNTIME_STATE_DIR", "VELMOR_USER_SESSION",
          "TMPDIR"}) {
      // Removed rather than set to an empty string, because empty counts as set: an empty
      // VELMOR_HOST_ID fails with "invalid UUID", an absent one with "--host-id is required".
      unsetenv(name);
    }
    for (const auto& [k, v] : values) setenv(k.c_str(), v.c_str(), 1);
  }
};

// Puts the program name in the first slot, as in a real argument vector, so cmd({}) is a command
// line without options.
std::vector<std::string> cmd(std::initializer_list<std::string> rest) {
  std::vector<std::string> out{"velmor-daemon"};
  out.insert(out.end(), rest);
  return out;
}

// For command lines that should parse. An unexpected exit is recorded as a non-fatal failure and
// default Args are returned, so the caller's later checks still run, against defaults.
Args parsed(const std::vector<std::string>& argv) {
  auto result = parse_args(argv);
  if (auto* exit = std::get_if<ParseExit>(&result)) {
    // The ASSERT macros return without a value and so need a void function; ADD_FAILURE works in
    // one that returns Args.
    ADD_FAILURE() << "parse failed: " << exit->text;
    return Args{};
  }
  return std::get<Args>(std::move(result));
}

// Goes through three layers in order: built-in defaults, values from the environment, then options
// that beat the environment.
TEST(DaemonOptions, DefaultsAndEnvironmentFallbacks) {
  Env env(Vars{});
  auto args = parsed(cmd({"--host-id", kHost, "--bearer", "b"}));
  EXPECT_EQ(args.max_concurrent_runs, 4);
  EXPECT_EQ(args.server_url, "http://127.0.0.1:8080");
  EXPECT_EQ(args.host_id.to_string(), kHost);
  EXPECT_EQ(args.worker_command, "bun");
  EXPECT_EQ(args.worker_script, "pi-sdk-worker/src/index.ts");
  EXPECT_EQ(args.official_marketplace_kind, "remote_manifest");
  EXPECT_FALSE(args.once);
  EXPECT_FALSE(args.supervised_by_stdin);
  // One check over all these optional fields: a value in any of them fails it, without telling
  // which one.
  EXPECT_FALSE(args.name || args.ready_file || args.capability_dir || args.capability_mgmt_bind ||
               args.capability_mgmt_token || args.official_marketplace_url);
  EXPECT_FALSE(args.shutdown->is_set());
  EXPECT_FALSE(args.terminal_delivery);

  // Takes over from the empty Env above and stays in force to the end of the test. The braced
  // upper-case id and the padded name must come out normalized, as kHost and "studio".
  Env full(Vars{{"VELMOR_SERVER_URL", "http://server"},
            {"VELMOR_HOST_ID", "{0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B}"},
            {"VELMOR_HOST_BEARER", "secret"},
            {"VELMOR_HOST_NAME", "  studio  "},
            {"VELMOR_PI_WORKER", "node"},
            {"VELMOR_PI_WORKER_SCRIPT", "w.js"},
            {"VELMOR_SUPERVISED_BY_STDIN", "true"},
            {"VELMOR_RUNTIME_READY_FILE", "/r"},
            {"VELMOR_CAPABILITY_DIR", "/c"},
            {"VELMOR_CAPABILITY_MGMT_BIND", "127.0.0.1:0"},
            {"VELMOR_CAPABILITY_MGMT_TOKEN", "t"},
            {"VELMOR_OFFICIAL_MARKETPLACE_URL", ""},
            {"VELMOR_OFFICIAL_MARKETPLACE_KIND", "bogus"}});
  args = parsed(cmd({}));
  EXPECT_EQ(args.server_url, "http://server");
  EXPECT_EQ(args.host_id.to_string(), kHost);
  EXPECT_EQ(args.bearer, "secret");
  EXPECT_EQ(args.name, "studio");
  EXPECT_EQ(args.worker_command, "node");
  EXPECT_EQ(args.worker_script, "w.js");
  EXPECT_TRUE(args.supervised_by_stdin);
  EXPECT_EQ(args.ready_file, "/r");
  EXPECT_EQ(args.capability_dir, std::filesystem::path("/c"));
  EXPECT_EQ(args.capability_mgmt_bind, "127.0.0.1:0");
  EXPECT_EQ(args.capability_mgmt_token, "t");
  // Set but empty counts as set.
  EXPECT_EQ(args.official_marketplace_url, "");
  // The marketplace kind is not checked while parsing: an unknown word passes through unchanged.
  EXPECT_EQ(args.official_marketplace_kind, "bogus");

  // The command line wins over the environment.
  args = parsed(cmd({"--host-id", "urn:uuid:0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c", "--server-url",
                     "http://cli", "--once", "--max-concurrent-runs", "8"}));
  // The id on the command line ends in c where the environment's ends in b, so this check can tell
  // which source was used.
  EXPECT_EQ(args.host_id.to_string(), "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");
  EXPECT_EQ(args.server_url, "http://cli");
  EXPECT_TRUE(args.once);
  EXPECT_EQ(args.max_concurrent_runs, 8);
}

// Each case must give a ParseExit with status 2 whose text contains the case's fragment and
// mentions --help.
TEST(DaemonOptions, RejectedCommandLinesExitTwo) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> argv;
    // A fragment to look for in the exit text. An empty one is found at position 0 of any text, so
    // those cases check just the status and the --help hint.
    std::string message;
  };
  const std::vector<std::string> ok = {"--host-id", kHost, "--bearer", "b"};
  // Appends the extra arguments to a command line that is complete by itself, so the extra part or
  // the case's environment is what causes the refusal.
  auto with = [&](std::initializer_list<std::string> extra) {
    auto v = cmd({});
    v.insert(v.end(), ok.begin(), ok.end());
    v.insert(v.end(), extra);
    return v;
  };
  // The run counts 0 and 65536 lie just outside the range 1 to 65535, and "4x" shows that a number
  // with trailing characters is refused. Repeating --host-id fails even with the same value,
  // --once accepts no value, and --server-url at the end lacks its own. For a bad value from the
  // environment, the text names both the option and the variable.
  const std::vector<Case> cases = {
      {{}, cmd({}), "--host-id is required"},
      {{}, cmd({"--host-id", kHost}), "--bearer is required"},
      {{}, with({"--max-concurrent-runs", "0"}), "1 to 65535"},
      {{}, with({"--max-concurrent-runs", "65536"}), "1 to 65535"},
      {{}, with({"--max-concurrent-runs", "-1"}), "1 to 65535"},
      {{}, with({"--max-concurrent-runs", "4x"}), "1 to 65535"},
      {{}, cmd({"--host-id", "not-a-uuid", "--bearer", "b"}), "invalid UUID"},
      {{}, with({"--host-id", kHost}), ""},
      {{{"VELMOR_HOST_ID", ""}}, cmd({"--bearer", "b"}), "invalid UUID"},
      {{{"VELMOR_SUPERVISED_BY_STDIN", "1"}}, with({}), "must be true or false"},
      {{{"VELMOR_SUPERVISED_BY_STDIN", "yes"}}, with({}), "must be true or false"},
      {{{"VELMOR_SUPERVISED_BY_STDIN", "TRUE"}}, with({}), "must be true or false"},
      {{}, with({"--name", "   "}), "Host name must contain"},
      {{}, with({"--name", std::string(256, 'n')}), "Host name must contain"},
      {{}, with({"--name", "a\tb"}), "Host name must contain"},
      {{{"VELMOR_HOST_NAME", "bad\x7fname"}}, with({}), "Host name must contain"},
      {{}, with({"register"}), "not expected"},
      {{}, with({"--bogus"}), "not expected"},
      // "Any text" is text; the value (perhaps a credential) is not echoed.
      {{},
       cmd({"--host-id", kHost, "--bearer", "b\xff"}),
       "--bearer: the value is not valid UTF-8 text"},
      {{{"VELMOR_PI_WORKER_SCRIPT", "w\xfe.ts"}},
       with({}),
       "--worker-script (from VELMOR_PI_WORKER_SCRIPT): the value is not valid UTF-8 text"},
      {{}, with({"--capability-mgmt-token", "\xc3"}), "--capability-mgmt-token: the value is not"},
      {{}, with({"--once=yes"}), ""},
      {{}, with({"--server-url"}), ""},
  };
  for (const auto& c : cases) {
    // Built anew for each case, which removes the variables of the case before it.
    Env env(Vars(c.env));
    auto result = parse_args(c.argv);
    auto* exit = std::get_if<ParseExit>(&result);
    // Stops the whole test at the first command line that is wrongly accepted; the cases after it
    // do not run.
    ASSERT_NE(exit, nullptr) << c.message;
    EXPECT_EQ(exit->status, 2);
    EXPECT_NE(exit->text.find(c.message), std::string::npos) << exit->text;
    EXPECT_NE(exit->text.find("--help"), std::string::npos);
  }
}

// Both ends of the run count range, 1 and 65535, are accepted. So is an empty bearer: the option
// has to be present, not filled.
TEST(DaemonOptions, AcceptedBoundsAndSupervisionValues) {
  Env env(Vars{{"VELMOR_SUPERVISED_BY_STDIN", "false"}});
  EXPECT_EQ(parsed(cmd({"--host-id", kHost, "--bearer", "b", "--max-concurrent-runs", "1"}))
                .max_concurrent_runs,
            1);
  auto args =
      parsed(cmd({"--host-id", kHost, "--bearer", "", "--max-concurrent-runs", "65535"}));
  EXPECT_EQ(args.max_concurrent_runs, 65535);
  EXPECT_EQ(args.bearer, "");
  EXPECT_FALSE(args.supervised_by_stdin);
  // The flag turns supervision on although the environment says false.
  EXPECT_TRUE(parsed(cmd({"--host-id", kHost, "--bearer", "b", "--supervised-by-stdin"}))
                  .supervised_by_stdin);
  // The path option takes any bytes.
  EXPECT_EQ(parsed(cmd({"--host-id", kHost, "--bearer", "b", "--capability-dir", "/caps-\xff"}))
                .capability_dir,
            std::filesystem::path("/caps-\xff"));
  // The no-break space (c2 a0) and the ideographic space (e3 80 80) are trimmed at the ends like
  // plain spaces, while the no-break space between a and b stays. The literals are split before b
  // because b is a hex digit and would be read as part of the escape.
  EXPECT_EQ(parsed(cmd({"--host-id", kHost, "--bearer", "b", "--name", "\xc2\xa0 a\xc2\xa0"
                                                                      "b \xe3\x80\x80"}))
                .name,
            "a\xc2\xa0" "b");
}

TEST(DaemonOptions, HelpExitsZeroOnStandardOutput) {
  Env env(Vars{});
  // Help needs no host id or bearer, and it wins over an unknown option placed before it.
  for (const auto& argv : {cmd({"--help"}), cmd({"-h"}), cmd({"--bogus", "--help"})}) {
    auto result = parse_args(argv);
    auto* exit = std::get_if<ParseExit>(&result);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 0);
    EXPECT_NE(exit->text.find("--capability-mgmt-token"), std::string::npos);
    EXPECT_NE(exit->text.find("Explicit name returned by registration"), std::string::npos);
  }
}

// Copying Args copies the pointer to the stop flag but duplicates plain values such as the bearer.
TEST(DaemonOptions, CopiesShareTheStopFlag) {
  Env env(Vars{});
  auto args = parsed(cmd({"--host-id", kHost, "--bearer", "b"}));
  Args copy = args;
  Args copy_of_copy = copy;
  copy_of_copy.shutdown->set_with_error(support::Error("terminal_store_unavailable"));
  // The first error is kept: a second call leaves the message as it was.
  copy_of_copy.shutdown->set_with_error(support::Error("second"));
  EXPECT_TRUE(args.shutdown->is_set());
  EXPECT_TRUE(copy.shutdown->is_set());
  EXPECT_EQ(args.shutdown->error()->message(), "terminal_store_unavailable");
  copy.bearer = "changed";
  EXPECT_EQ(args.bearer, "b");
}

TEST(DaemonOptions, DefaultCapabilityDirectory) {
  Env env(Vars{{"TMPDIR", "/var/tmp/x"}});
  const auto host = *support::Uuid::parse("0190A1B2C3D47E5F8A9B0C1D2E3F4A5B");
  // Without an explicit directory the path is TMPDIR, then velmor-host-capabilities, then the host
  // id in its hyphenated lowercase form, although it was parsed from upper case without hyphens.
  EXPECT_EQ(default_capability_directory(std::nullopt, host),
            std::filesystem::path("/var/tmp/x/velmor-host-capabilities/") / kHost);
  // An explicit directory is used as given, with no host id appended.
  EXPECT_EQ(default_capability_directory(std::filesystem::path("/e"), host),
            std::filesystem::path("/e"));
  Env unset(Vars{});
  // Read just to be printed if the check below fails, since Env leaves XDG_RUNTIME_DIR as the
  // process had it.
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  const auto expected_base = support::platform::user_temporary_directory().value_or("/tmp");
  EXPECT_EQ(default_capability_directory(std::nullopt, host),
            expected_base / "velmor-host-capabilities" / kHost)
      << (runtime_dir ? runtime_dir : "");
}

TEST(PairingOptions, ParsesAndRejects) {
  Env env(Vars{{"VELMOR_SERVER_URL", "http://ignored"}});
  // Same shape as cmd, but runs the registration parser and returns its raw result, so callers
  // must check which alternative it holds.
  auto reg = [](std::initializer_list<std::string> rest) {
    std::vector<std::string> v{"velmor-daemon"};
    v.insert(v.end(), rest);
    return parse_registration_args(v);
  };
  const std::string user = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  {
    auto result = reg({"--server-url", "http://s", "--user-id", user});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(result));
    EXPECT_NE(std::get<ParseExit>(result).text.find("--user-session"), std::string::npos);
    // VELMOR_SERVER_URL does not stand in for --server-url here.
    auto missing_server = reg({"--user-id", user, "--user-session", "s"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(missing_server));
    EXPECT_EQ(std::get<ParseExit>(missing_server).status, 2);
  }
  {
    // Replaces the outer Env completely. The session stays set for the calls below, so the bad
    // command lines there are refused for their own fault and not for a missing session.
    Env session(Vars{{"VELMOR_USER_SESSION", "tok"}, {"VELMOR_RUNTIME_STATE_DIR", "rel/dir"}});
    auto result = reg({"--server-url", "http://s", "--user-id", user, "--name", " mac "});
    ASSERT_TRUE(std::holds_alternative<RegistrationArgs>(result));
    const auto& args = std::get<RegistrationArgs>(result);
    EXPECT_EQ(args.user_session, "tok");
    EXPECT_EQ(args.state_dir, std::filesystem::path("rel/dir"));
    EXPECT_EQ(args.name, "mac");
    EXPECT_FALSE(args.reauthorize);
    // With the variable still set to rel/dir, --state-dir takes precedence.
    auto overridden = reg({"--server-url", "http://s", "--user-id", user, "--state-dir", "/abs",
                           "--reauthorize"});
    ASSERT_TRUE(std::holds_alternative<RegistrationArgs>(overridden));
    EXPECT_EQ(std::get<RegistrationArgs>(overridden).state_dir, std::filesystem::path("/abs"));
    EXPECT_TRUE(std::get<RegistrationArgs>(overridden).reauthorize);
    // A malformed user id, an empty name, and --host-id, which the daemon's parser takes but this
    // one refuses.
    for (auto bad : {reg({"--server-url", "http://s", "--user-id", "nope"}),
                     reg({"--server-url", "http://s", "--user-id", user, "--name", ""}),
                     reg({"--server-url", "http://s", "--user-id", user, "--host-id", user})}) {
      ASSERT_TRUE(std::holds_alternative<ParseExit>(bad));
      EXPECT_EQ(std::get<ParseExit>(bad).status, 2);
    }
    auto help = reg({"--help"});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(help));
    EXPECT_EQ(std::get<ParseExit>(help).status, 0);
    EXPECT_NE(std::get<ParseExit>(help).text.find("Re-pair the stored Host identity"),
              std::string::npos);
    {
      // The bytes ff and fe cannot occur in UTF-8. The value comes from the environment, so the
      // message has to name both the option and the variable.
      Env not_text(Vars{{"VELMOR_USER_SESSION", "\xff\xfe"}});
      auto refused = reg({"--server-url", "http://s", "--user-id", user});
      ASSERT_TRUE(std::holds_alternative<ParseExit>(refused));
      EXPECT_EQ(std::get<ParseExit>(refused).status, 2);
      EXPECT_NE(std::get<ParseExit>(refused).text.find(
                    "--user-session (from VELMOR_USER_SESSION): the value is not valid UTF-8 text"),
                std::string::npos)
          << std::get<ParseExit>(refused).text;
    }
  }
}

}  // namespace
}  // namespace velmor::startup
