// A stop while a git source stalls on a peer that accepts and never answers: the daemon ends
// within the bound, with the status and report the stop calls for, and leaves no git behind, no
// error of the stalled source in any record and no answer to the client that asked.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integration/daemon.hpp"
#include "integration/stoppable_daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/eventually.hpp"
#include "support/full_disk.hpp"
#include "support/runtime_events.hpp"
#include "support/silent_listener.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::string kToken = "prompt-stop-token";
const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b51";

// What waits on the silent peer.
enum class Stalled { plugin_inspection, skill_inspection, marketplace_refresh };
// How the daemon is stopped.
enum class Ending {
  input_ends,      // the supervisor's end of input
  signal_holding,  // SIGTERM while a Run's result waits for space
  only_slot_ends,  // --once: the slot's Run is done
};

std::vector<RuntimeEvent> logged(const std::string& log, const std::string& event) {
  return events_named(runtime_events(log), event);
}

// A Pi worker whose Runs wait for the file "go" in their scratch directory, then answer.
json answering_scenario() {
  auto scenario = Daemon::default_scenario();
  scenario["on_start_run"] = {
      {{"wait_for_file", "{{run_scratch_directory}}/go"}},
      {{"send",
        {{"message_type", "completed"}, {"body", "the answer"}, {"artifacts", json::array()}}}}};
  return scenario;
}

TEST(PromptStop, AStopWhileAGitSourceStallsEndsWithinTheBound) {
  struct Row {
    std::string name;
    Stalled stalled;
    Ending ending;
    int status;
  };
  const std::vector<Row> rows = {
      {"plugin inspection, input ends", Stalled::plugin_inspection, Ending::input_ends, 0},
      {"plugin inspection, SIGTERM with a result held", Stalled::plugin_inspection,
       Ending::signal_holding, 1},
      {"skill inspection, the only slot ends", Stalled::skill_inspection, Ending::only_slot_ends,
       0},
      {"marketplace refresh, input ends", Stalled::marketplace_refresh, Ending::input_ends, 0},
      {"marketplace refresh, SIGTERM with a result held", Stalled::marketplace_refresh,
       Ending::signal_holding, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SilentListener silent;
    ASSERT_NE(silent.port(), 0);
    const std::string location =
        "https://127.0.0.1:" + std::to_string(silent.port()) + "/stalled.git";
    Daemon daemon(answering_scenario());
    std::optional<SmallFilesystem> disk;
    if (row.ending == Ending::signal_holding) {
      disk.emplace(daemon.capability_dir(), 1024 * 1024);
      if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk->why();
    }
    daemon.bind_workspace(kBinding);
    FakePlatform platform;
    serve_start_up(platform);
    platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
    const auto run = run_id(51);
    if (row.ending != Ending::input_ends) {
      platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
    }
    const std::string log = daemon.temp / "daemon.log";
    const std::string ready = daemon.temp / "ready";
    std::vector<std::string> args = {
        "--ready-file", ready, "--capability-mgmt-bind", "127.0.0.1:0", "--capability-mgmt-token",
        kToken};
    if (row.ending == Ending::only_slot_ends) {
      args.emplace_back("--once");
    } else {
      args.insert(args.end(), {"--max-concurrent-runs", "1"});
    }
    // Declared first, so that a failed assertion stops the daemon before it waits for the answer.
    std::future<std::pair<int, std::string>> stalled;
    StoppableDaemon running(daemon, platform, args, {}, log);
    ASSERT_TRUE(running.started());
    ASSERT_TRUE(eventually([&] { return !read_file(ready).empty(); })) << read_file(log);
    const int port = management_port(ready);
    const auto call = [port](const std::string& path, const json& body) {
      return management_call(port, kToken, "POST", path, body);
    };

    std::string marketplace;
    if (row.stalled == Stalled::marketplace_refresh) {
      // Registered under a name: nothing is fetched until the refresh.
      const auto [status, text] =
          call("/capability-manager/marketplaces",
               {{"name", "stalled"}, {"kind", "git"}, {"location", location}});
      ASSERT_EQ(status, 200) << text;
      marketplace = json::parse(text).at("id");
    }
    const auto go = daemon.scratch_parent() / run / "go";
    if (row.ending != Ending::input_ends) {
      ASSERT_TRUE(eventually([&] { return stdfs::exists(go.parent_path()); })) << read_file(log);
    }

    stalled = std::async(std::launch::async, [call, location, marketplace, kind = row.stalled] {
      const json source = {{"source", {{"kind", "git"}, {"location", location}}}};
      switch (kind) {
        case Stalled::plugin_inspection:
          return call("/capability-manager/plugins/inspect", source);
        case Stalled::skill_inspection:
          return call("/capability-manager/skills/inspect", source);
        case Stalled::marketplace_refresh:
          break;
      }
      return call("/capability-manager/marketplaces/" + marketplace + "/refresh", nullptr);
    });
    ASSERT_TRUE(eventually([&] { return silent.accepted() > 0; })) << read_file(log);
    ASSERT_FALSE(processes_naming(location).empty()) << "git does not wait on the listener";
    // The Run's result waits for space meanwhile (the stalled source staged before the disk
    // filled up).
    if (row.ending == Ending::signal_holding) {
      disk->fill();
      write_file(go.string(), "");
      ASSERT_TRUE(eventually([&] {
        return !logged(read_file(log), "terminal_store_unavailable").empty();
      })) << read_file(log);
    }

    const auto asked = Clock::now();
    switch (row.ending) {
      case Ending::input_ends:
        running.end_input();
        break;
      case Ending::signal_holding:
        ASSERT_EQ(::kill(running.pid(), SIGTERM), 0);
        break;
      case Ending::only_slot_ends:
        write_file(go.string(), "");
        break;
    }
    const auto exited = running.wait_exit();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    ASSERT_TRUE(exited) << read_file(log);
    const auto err = read_file(log);
    EXPECT_EQ(exited->code, row.status) << err;
    // The bound is the daemon's own clock, started when it takes the stop, so its message is the
    // judge here: the wall-clock figure depends on how loaded the machine is and is only recorded,
    // for measurements over repeated runs (--gtest_output=json).
    RecordProperty("stop_ms_" + std::to_string(&row - rows.data()), static_cast<int>(took.count()));
    EXPECT_EQ(err.find("did not end in time"), std::string::npos)
        << "a job did not wake: the bound ended the process after " << took.count() << " ms\n"
        << err;
    const auto report = err.rfind("\nError: ");
    if (row.status == 0) {
      EXPECT_EQ(report, std::string::npos) << err;
    } else {
      ASSERT_NE(report, std::string::npos) << err;
      EXPECT_TRUE(err.substr(report).starts_with("\nError: dropped the unsaved result of Run " +
                                                 run + "\n"))
          << err;
    }
    EXPECT_EQ(logged(err, "supervisor_disconnected").size(),
              row.ending == Ending::input_ends ? 1u : 0u)
        << err;
    // No git is left, the client that asked got no answer, and no record took the stop's
    // failure for the source's.
    EXPECT_TRUE(processes_naming(location).empty());
    const auto [status, text] = stalled.get();
    EXPECT_EQ(status, 0) << text;
    if (row.stalled == Stalled::marketplace_refresh) {
      const auto record_file =
          daemon.capability_dir() / "library/marketplaces/sources" / (marketplace + ".json");
      const auto record = json::parse(read_file(record_file.string()), nullptr, false);
      EXPECT_TRUE(record.contains("refresh_error") && record["refresh_error"].is_null())
          << record.dump();
    }
  }
}

}  // namespace
}  // namespace velmor::test
