// Standard input under supervision is shared with the supervisor and with whatever runs after
// the daemon: the daemon must leave it as it found it.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/eventually.hpp"
#include "support/runtime_events.hpp"

namespace velmor::test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

TEST(Supervision, StandardInputStaysBlockingForWhatRunsAfterTheDaemon) {
  struct Case {
    std::string name;
    // Runs the daemon ($0) with the standard input the case gives it ($1 is a private directory).
    std::string script;
    std::optional<std::string> stdin_text;
  };
  const std::vector<Case> cases = {
      {"input ended", R"("$0" --supervised-by-stdin)", std::string()},
      // A FIFO held open for writing by the shell itself: the input never ends, the Runs end
      // first and the watch is dropped while its read is pending.
      {"input still open when the Runs end",
       R"(mkfifo "$1/input" && exec 0<>"$1/input" && "$0" --supervised-by-stdin --once)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    serve_start_up(platform);
    Daemon daemon;
    // The shell's own standard input is the daemon's: its flags are read once the daemon is gone.
    const std::string script =
        c.script + "; status=$?; grep '^flags:' /proc/self/fdinfo/0; exit $status";
    auto result = run_process({"/bin/sh", "-c", script, VELMOR_DAEMON_BINARY, daemon.temp.path()},
                              {.env = daemon.env(platform), .stdin_text = c.stdin_text});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto at = result.out.find("flags:");
    ASSERT_NE(at, std::string::npos) << result.out;
    const auto flags = std::stoul(result.out.substr(at + 6), nullptr, 8);
    EXPECT_EQ(flags & O_NONBLOCK, 0u) << result.out;
  }
}

// Two slots under supervision: one ends with an error (a record an earlier process left for its
// Run conflicts with the Run's result), the other holds its Run meanwhile. The error is logged when
// it happens, and the daemon ends with status 1 and its report whichever ends first: standard
// input (the held Run is dropped where it stands) or the other slot (its Run done, it sees the
// stop).
TEST(Supervision, ASlotErrorIsLoggedAtOnceAndReportedAtExitWhateverEndsFirst) {
  const std::string binding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";
  const std::string conflict = "terminal candidate conflicts with durable record";
  for (const bool input_ends_first : {true, false}) {
    SCOPED_TRACE(input_ends_first ? "input ends first" : "the other slot ends first");
    FakePlatform platform;
    serve_start_up(platform);
    auto scenario = Daemon::default_scenario();
    scenario["on_start_run"] = {
        {{"wait_for_file", "{{run_scratch_directory}}/go"}},
        {{"send",
          {{"message_type", "completed"}, {"body", "done"}, {"artifacts", json::array()}}}}};
    Daemon daemon(scenario);
    daemon.bind_workspace(binding);
    const auto held = run_id(1);
    const auto failing = run_id(2);
    const auto records = daemon.capability_dir() / "terminal-submissions";
    stdfs::create_directories(records);
    const std::string name = std::string(kServer) + "-" + failing;
    write_file((records / (name + ".json")).string(),
               json({{"server_id", kServer},
                     {"host_id", kHost},
                     {"run_id", failing},
                     {"candidate", {{"kind", "failed"}, {"reason", "runtime_lost"}}},
                     {"artifact_ids", json::array()}})
                   .dump());
    write_file((records / (name + ".halted")).string(), "");
    platform.queue_claims(json::array(
        {{{"run", pi_claim(held, binding, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a61")}},
         {{"run", pi_claim(failing, binding, "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a62")}}}));
    const std::string log = daemon.temp / "daemon.log";
    RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "2"}, {}, log);
    const auto failures = [&] {
      return events_named(runtime_events(read_file(log)), "run_slot_failed");
    };

    const auto scratch = daemon.scratch_parent();
    ASSERT_TRUE(eventually([&] {
      return stdfs::exists(scratch / held) && stdfs::exists(scratch / failing);
    })) << read_file(log);
    write_file((scratch / failing / "go").string(), "");
    ASSERT_TRUE(eventually([&] { return !failures().empty(); })) << read_file(log);
    if (!input_ends_first) {
      write_file((scratch / held / "go").string(), "");
      ASSERT_TRUE(eventually([&] { return read_file(log).find("\nError: ") != std::string::npos; }))
          << read_file(log);
    }
    const auto result = running.stop();
    const auto err = read_file(log);
    EXPECT_EQ(result.exit_code, 1) << err;
    const auto failed = failures();
    ASSERT_EQ(failed.size(), 1u) << err;
    EXPECT_EQ(failed[0].level, "ERROR");
    EXPECT_NE(failed[0].fields["error"].get<std::string>().find(conflict), std::string::npos);
    const auto report = err.rfind("\nError: ");
    ASSERT_NE(report, std::string::npos) << err;
    EXPECT_EQ(err.substr(report), "\nError: " + conflict + "\n");
    // The held Run was dropped, or its result was kept (delivered, or stored for the next start).
    EXPECT_TRUE(!stdfs::exists(scratch) || stdfs::is_empty(scratch)) << err;
    const bool kept = !candidates(platform, held).empty() ||
                      stdfs::exists(records / (std::string(kServer) + "-" + held + ".json"));
    EXPECT_EQ(kept, !input_ends_first) << err;
  }
}

}  // namespace
}  // namespace velmor::test
