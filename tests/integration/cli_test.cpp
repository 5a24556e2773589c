/*
 * Runs the built daemon binary as a child process and checks what a caller sees of it: exit
 * status, standard output and standard error. The first three tests go through option handling, a
 * failing start and arguments that are not text, using a small helper that puts the binary's path
 * before the arguments. The last test runs a separate probe program and checks the shape, order
 * and filtering of the log lines it prints. Nothing is shared between the tests except constants
 * and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "support/process.hpp"

namespace velmor::test {
namespace {

// Also the host_id expected in the probe's log lines, so it cannot be changed here alone.
constexpr const char* kHost = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// Callers pass the arguments without the program name. The variables in env are handed to
// base_env, which makes up the environment of the child.
ProcessResult daemon(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), VELMOR_DAEMON_BINARY);
  return run_process(args, {.env = base_env(std::move(env))});
}

// Usage errors exit with 2 and write to standard error only; help exits with 0 and writes to
// standard output only. The mode word counts only as the exact first argument: "Register",
// "--register" and "registers" are refused, and so is "register" after "--once".
TEST(ProcessEntry, ModeWordExitStatusesAndOutputs) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out_has;
    std::string err_has;
  };
  const std::vector<Case> cases = {
      {{"--help"}, {}, 0, "--max-concurrent-runs", ""},
      {{"register", "--help"}, {}, 0, "--reauthorize", ""},
      {{"register", "-h"}, {}, 0, "--user-session", ""},
      {{}, {}, 2, "", "--host-id is required"},
      {{"Register"}, {}, 2, "", "Register"},
      {{"--register"}, {}, 2, "", "--register"},
      {{"registers"}, {}, 2, "", "registers"},
      {{"--once", "register"}, {{"VELMOR_HOST_ID", kHost}, {"VELMOR_HOST_BEARER", "b"}}, 2, "",
       "register"},
      {{"register"}, {}, 2, "", "--server-url"},
      {{"--host-id", kHost, "--bearer", "b", "--max-concurrent-runs", "0"}, {}, 2, "", "1 to 65535"},
  };
  for (const auto& c : cases) {
    auto result = daemon(c.args, c.env);
    std::string joined;
    for (auto& a : c.args) joined += a + " ";
    EXPECT_EQ(result.exit_code, c.status) << joined << "\n" << result.err;
    // An empty expectation is found in any text, so for those cases the real check is the one on
    // the empty stream below.
    EXPECT_NE(result.out.find(c.out_has), std::string::npos) << joined;
    EXPECT_NE(result.err.find(c.err_has), std::string::npos) << joined << "\n" << result.err;
    if (c.status == 0) {
      EXPECT_EQ(result.err, "") << joined;
    }
    if (c.status == 2) {
      EXPECT_EQ(result.out, "") << joined;
    }
  }
}

TEST(ProcessEntry, FailureEndsWithTheErrorReport) {
  // The environment alone is enough to reach the daemon mode; nothing answers at the server URL.
  TempDir temp;
  auto result = daemon({}, {{"VELMOR_HOST_ID", kHost},
                            {"VELMOR_HOST_BEARER", "b"},
                            {"VELMOR_SERVER_URL", "http://127.0.0.1:9"},
                            {"TMPDIR", temp.path()}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // The report comes last, after the log lines, at the start of a line.
  const auto report = result.err.rfind("Error: ");
  ASSERT_NE(report, std::string::npos) << result.err;
  EXPECT_TRUE(report == 0 || result.err[report - 1] == '\n') << result.err;
  EXPECT_NE(result.err.find("Error: connect to 127.0.0.1:9"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
}

TEST(ProcessEntry, TheProgramNameAndTheFirstArgumentMustBeText) {
  TempDir temp;
  // The daemon under a name that is not text.
  const std::string odd_name = temp / "velmor-\xff";
  std::filesystem::create_symlink(VELMOR_DAEMON_BINARY, odd_name);
  // A directory of its own, because temp already holds the symlink and could not be checked for
  // being empty.
  const std::string tmpdir = temp / "tmp";
  std::filesystem::create_directory(tmpdir);
  struct Case {
    std::vector<std::string> argv;
    std::string report;
  };
  const std::vector<Case> cases = {
      {{VELMOR_DAEMON_BINARY, "\xff"}, "Error: argument 1 is not valid UTF-8 text\n"},
      {{VELMOR_DAEMON_BINARY, "--capability-dir=/caps-\xff"},
       "Error: argument 1 is not valid UTF-8 text\n"},
      {{odd_name}, "Error: argument 0 is not valid UTF-8 text\n"},
      {{odd_name, "register", "--help"}, "Error: argument 0 is not valid UTF-8 text\n"},
  };
  for (const auto& c : cases) {
    // The environment alone would carry the daemon past its options.
    const auto result =
        run_process(c.argv, {.env = base_env({{"VELMOR_HOST_ID", kHost},
                                              {"VELMOR_HOST_BEARER", "b"},
                                              {"VELMOR_SERVER_URL", "http://127.0.0.1:9"},
                                              {"TMPDIR", tmpdir}})});
    // Status 1, not the 2 of a usage error. The check comes before the mode word and the options,
    // since even "register --help" under the odd name prints this report and no help.
    EXPECT_EQ(result.exit_code, 1) << c.report;
    EXPECT_EQ(result.err, c.report);
    EXPECT_EQ(result.out, "");
    // Nothing was written: no process lock, no directory of the daemon's.
    EXPECT_TRUE(std::filesystem::is_empty(tmpdir)) << c.report;
  }
}

// A newline at the end of the text adds no empty last entry, so the size is the number of lines
// printed.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RuntimeEventLog, LinesFieldsLevelsAndFilter) {
  // The probe is looked up beside the daemon binary: everything up to the last slash is kept and
  // "/log_probe" appended.
  const std::string probe = std::string(VELMOR_DAEMON_BINARY).substr(
                                0, std::string(VELMOR_DAEMON_BINARY).rfind('/')) +
                            "/log_probe";
  // TERM names a terminal with colours, so the missing escape codes below are not just due to a
  // plain terminal.
  auto all = run_process({probe}, {.env = base_env({{"TERM", "xterm-256color"}})});
  ASSERT_EQ(all.exit_code, 0);
  EXPECT_EQ(all.out, "");
  EXPECT_EQ(all.err.find('\x1b'), std::string::npos) << "colour codes";
  auto events = lines(all.err);
  ASSERT_EQ(events.size(), 5u) << all.err;
  const std::regex shape(
      R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z +(INFO|WARN|ERROR) velmor_daemon: (\{.*\})$)");
  // The levels in the order the probe logs them. The filter checks below follow from this list:
  // "warn" leaves the WARN and ERROR lines, two of five, and "error" leaves one.
  const std::vector<std::string> levels = {"INFO", "WARN", "INFO", "INFO", "ERROR"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(events[i], match, shape)) << events[i];
    EXPECT_EQ(match[1], levels[i]) << events[i];
    // Parsed as ordered_json because plain json sorts its keys, which would hide a change in the
    // order of the fields.
    auto fields = nlohmann::ordered_json::parse(match[2].str());
    std::vector<std::string> keys;
    for (auto& [k, v] : fields.items()) {
      keys.push_back(k);
      EXPECT_TRUE(v.is_string()) << k;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"message", "component", "event", "host_id", "run_id",
                                              "reason"}));
    EXPECT_EQ(fields["message"], "runtime host event");
    EXPECT_EQ(fields["component"], "runtime-host");
    EXPECT_EQ(fields["host_id"], kHost);
  }
  auto first = nlohmann::json::parse(events[0].substr(events[0].find('{')));
  EXPECT_EQ(first["run_id"], "");
  EXPECT_EQ(first["reason"], "");
  auto last = nlohmann::json::parse(events[4].substr(events[4].find('{')));
  // The quotes and the newline come back intact after parsing. In the log they are escaped, so the
  // event still takes up one line.
  EXPECT_EQ(last["reason"], "reason \"quoted\"\n");

  auto warn = run_process({probe}, {.env = base_env({{"SPDLOG_LEVEL", "warn"}})});
  auto warn_lines = lines(warn.err);
  ASSERT_EQ(warn_lines.size(), 2u) << warn.err;
  EXPECT_NE(warn_lines[0].find("claim_retry_pending"), std::string::npos);

  // A filter that cannot be understood must not silence the log: the five lines still appear, as
  // they do with no filter set.
  for (const char* garbage : {"loud", "=", "velmor_daemon=shout", ""}) {
    auto fallback = run_process({probe}, {.env = base_env({{"SPDLOG_LEVEL", garbage}})});
    EXPECT_EQ(lines(fallback.err).size(), 5u) << garbage << "\n" << fallback.err;
  }
  // The filter can also name the logger, here the velmor_daemon that appears in each line.
  auto off = run_process({probe}, {.env = base_env({{"SPDLOG_LEVEL", "velmor_daemon=error"}})});
  EXPECT_EQ(lines(off.err).size(), 1u) << off.err;
}

}  // namespace
}  // namespace velmor::test
