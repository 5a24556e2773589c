// The daemon under the limits of its process and its host: past a file-size limit, on a full
// disk, without a system library it opens on first use. Each costs an operation or a pause at
// most, or stops the start with an error that says why; none ends a running daemon. (Running out
// of descriptors is tested where the code meets it, tests/support and tests/runs: a whole daemon
// out of descriptors trips the sanitizers' own checks, which need a descriptor to run.)

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <optional>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <unicode/uvernum.h>

#include "integration/daemon.hpp"
#include "integration/stoppable_daemon.hpp"
#include "support/archive_builder.hpp"
#include "support/claimed_runs.hpp"
#include "support/eventually.hpp"
#include "support/full_disk.hpp"
#include "support/on_demand_library.hpp"
#include "support/runtime_events.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

const std::string kToken = "mgmt-token";
const std::string kSkill = "---\nname: helper\ndescription: A helper skill\n---\n# Use it\n";

// A daemon with the management API, its log in a file, ready to be acted on.
struct LimitedDaemon {
  explicit LimitedDaemon(std::map<std::string, std::string> env = {},
                         const json& scenario = Daemon::default_scenario())
      : daemon(scenario) {
    serve_start_up(platform);
    platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
    running = std::make_unique<RunningDaemon>(
        daemon, platform,
        std::vector<std::string>{"--max-concurrent-runs", "1", "--ready-file", ready,
                                 "--capability-mgmt-bind", "127.0.0.1:0", "--capability-mgmt-token",
                                 kToken},
        std::move(env), log);
  }

  // Waits for the ready marker; the management port, or 0 when the daemon never got ready.
  int wait_ready() {
    if (!eventually([&] { return !read_file(ready).empty(); })) return 0;
    return management_port(ready);
  }

  // The daemon's pid: the parent of its Pi worker.
  pid_t pid() const {
    pid_t found = -1;
    eventually([&] {
      if (auto worker = daemon.worker.pid()) found = parent_of(*worker).value_or(-1);
      return found > 0;
    });
    return found;
  }

  std::pair<int, std::string> post(int port, const std::string& path, const json& body) {
    return simple_http(port, "POST", path, body.dump(),
                       {"Content-Type: application/json", "Authorization: Bearer " + kToken});
  }
  int capabilities_status(int port) {
    return simple_http(port, "GET", "/capabilities", "", {"Authorization: Bearer " + kToken}).first;
  }

  FakePlatform platform;
  Daemon daemon;
  std::string ready = daemon.temp / "ready";
  std::string log = daemon.temp / "daemon.log";
  std::unique_ptr<RunningDaemon> running;
};

// Sets both limits of `resource` for the running process `pid`.
void limit(pid_t pid, __rlimit_resource resource, rlim_t value) {
  const rlimit wanted{value, value};
  ASSERT_EQ(::prlimit(pid, resource, &wanted, nullptr), 0);
}

TEST(ResourceLimits, AWritePastTheFileSizeLimitFailsItsRequestOnly) {
  LimitedDaemon limited;
  const int port = limited.wait_ready();
  ASSERT_NE(port, 0) << read_file(limited.log);
  const pid_t pid = limited.pid();
  ASSERT_GT(pid, 0);
  limit(pid, RLIMIT_FSIZE, 64 * 1024);
  const auto archive = limited.daemon.temp / "skill.zip";
  write_file(archive,
             build_archive(ArchiveFormat::zip,
                           {{.path = "helper/SKILL.md", .content = kSkill},
                            {.path = "helper/data.bin", .content = std::string(1 << 20, 'd')}}));

  auto [status, body] =
      limited.post(port, "/capability-manager/skills/inspect",
                   {{"source", {{"kind", "local_archive"}, {"location", archive}}}});
  EXPECT_EQ(status, 422) << body;
  EXPECT_NE(body.find("File too large"), std::string::npos) << body;
  EXPECT_EQ(limited.capabilities_status(port), 200);
  EXPECT_EQ(limited.running->stop().exit_code, 0);
}

// A Pi worker whose Runs wait for the file "go" in their scratch directory, then answer `body`.
json answering_scenario(const std::string& body) {
  auto scenario = Daemon::default_scenario();
  scenario["on_start_run"] = {
      {{"wait_for_file", "{{run_scratch_directory}}/go"}},
      {{"send", {{"message_type", "completed"}, {"body", body}, {"artifacts", json::array()}}}}};
  return scenario;
}

// The runtime events named `event` in the daemon's log.
std::vector<RuntimeEvent> logged(const std::string& log, const std::string& event) {
  return events_named(runtime_events(read_file(log)), event);
}

const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b01";

TEST(ResourceLimits, AResultPastTheFileSizeLimitFailsItsRunAndTheDaemonRunsOn) {
  // Answers four times the limit, so that each Run's record is refused with EFBIG.
  LimitedDaemon limited({}, answering_scenario(std::string(4 * 64 * 1024, 'x')));
  limited.daemon.bind_workspace(kBinding);
  const int port = limited.wait_ready();
  ASSERT_NE(port, 0) << read_file(limited.log);
  const pid_t pid = limited.pid();
  ASSERT_GT(pid, 0);
  limit(pid, RLIMIT_FSIZE, 64 * 1024);
  // One Run after the other: the slot claims again after the first.
  const std::vector<std::string> runs = {run_id(1), run_id(2)};
  for (const auto& run : runs) {
    limited.platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
    const auto go = limited.daemon.scratch_parent() / run / "go";
    ASSERT_TRUE(eventually([&] { return stdfs::exists(go.parent_path()); }))
        << read_file(limited.log);
    write_file(go.string(), "");
    ASSERT_TRUE(eventually([&] { return !candidates(limited.platform, run).empty(); }))
        << read_file(limited.log);
    const std::vector<json> failed{{{"kind", "failed"}, {"reason", "engine_failed"}}};
    EXPECT_EQ(candidates(limited.platform, run), failed);
  }
  const auto failed = logged(limited.log, "run_failed");
  ASSERT_EQ(failed.size(), runs.size()) << read_file(limited.log);
  for (const auto& event : failed) {
    EXPECT_EQ(event.fields["diagnostic_summary"], "terminal_result_too_large");
  }
  EXPECT_EQ(limited.capabilities_status(port), 200);
  EXPECT_EQ(limited.running->stop().exit_code, 0) << read_file(limited.log);
  EXPECT_TRUE(logged(limited.log, "run_slot_failed").empty());
}

TEST(ResourceLimits, AResultMetByAFullDiskWaitsAndIsDeliveredOnceSpaceReturns) {
  Daemon daemon(answering_scenario("the answer"));
  SmallFilesystem disk(daemon.capability_dir(), 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  daemon.bind_workspace(kBinding);
  FakePlatform platform;
  serve_start_up(platform);
  const auto run = run_id(1);
  platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
  const std::string log = daemon.temp / "daemon.log";
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "2"}, {}, log);

  const auto go = daemon.scratch_parent() / run / "go";
  ASSERT_TRUE(eventually([&] { return stdfs::exists(go.parent_path()); })) << read_file(log);
  disk.fill();
  write_file(go.string(), "");
  ASSERT_TRUE(eventually([&] { return !logged(log, "terminal_store_unavailable").empty(); }))
      << read_file(log);
  const auto warning = logged(log, "terminal_store_unavailable");
  EXPECT_EQ(warning[0].level, "WARN");
  EXPECT_EQ(warning[0].fields["reason"], "disk_full");
  EXPECT_EQ(warning[0].fields["run_id"], run);
  // The other slot goes on claiming meanwhile.
  const auto claims = platform.requests("POST /runtime/v1/runs/claim").size();
  EXPECT_TRUE(eventually(
      [&] { return platform.requests("POST /runtime/v1/runs/claim").size() >= claims + 2; }));
  EXPECT_TRUE(candidates(platform, run).empty());

  stdfs::remove(daemon.capability_dir() / ".filler");
  ASSERT_TRUE(eventually([&] { return !candidates(platform, run).empty(); })) << read_file(log);
  const std::vector<json> answer{{{"kind", "text"}, {"body", "the answer"}}};
  EXPECT_EQ(candidates(platform, run), answer);
  EXPECT_EQ(logged(log, "terminal_store_unavailable").size(), 1u);
  EXPECT_EQ(running.stop().exit_code, 0) << read_file(log);
}

// The active-Runs answer of a server that still counts `run` as running on this host.
void list_active(FakePlatform& platform, const std::string& run) {
  platform.set_route("GET /runtime/v1/runs/active",
                     {{"status", 200}, {"body", {{"run_ids", json::array({run})}}}});
}

TEST(ResourceLimits, AStartOnAFullDiskServesAndFailsTheLostRunOnceSpaceReturns) {
  Daemon daemon;
  SmallFilesystem disk(daemon.capability_dir(), 1024 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  disk.fill();
  FakePlatform platform;
  serve_start_up(platform);
  const auto lost = run_id(1);
  list_active(platform, lost);
  const std::string log = daemon.temp / "daemon.log";
  const std::string ready = daemon.temp / "ready";
  RunningDaemon running(daemon, platform, {"--max-concurrent-runs", "1", "--ready-file", ready}, {},
                        log);

  ASSERT_TRUE(eventually([&] { return !logged(log, "terminal_store_unavailable").empty(); }))
      << read_file(log);
  const auto warning = logged(log, "terminal_store_unavailable");
  EXPECT_EQ(warning[0].level, "WARN");
  EXPECT_EQ(warning[0].fields["reason"], "disk_full");
  EXPECT_EQ(warning[0].fields["run_id"], lost);
  // Ready and serving meanwhile: the slot claims.
  EXPECT_EQ(read_file(ready), "ready");
  EXPECT_TRUE(eventually([&] { return !platform.requests("POST /runtime/v1/runs/claim").empty(); }))
      << read_file(log);
  EXPECT_TRUE(candidates(platform, lost).empty());

  stdfs::remove(daemon.capability_dir() / ".filler");
  ASSERT_TRUE(eventually([&] { return !candidates(platform, lost).empty(); })) << read_file(log);
  const auto result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << read_file(log);
  const std::vector<json> lost_record{{{"kind", "failed"}, {"reason", "runtime_lost"}}};
  EXPECT_EQ(candidates(platform, lost), lost_record);
  EXPECT_EQ(logged(log, "terminal_store_unavailable").size(), 1u);
  const auto failed = logged(log, "run_failed");
  ASSERT_EQ(failed.size(), 1u) << read_file(log);
  EXPECT_EQ(failed[0].fields["run_id"], lost);
  EXPECT_EQ(failed[0].fields["reason"], "runtime_lost");
}

// A finished result waits for space when the daemon is stopped: a Run's own result, or the
// record the start made for a Run lost before it. The stop drops it, and says so. A signal is
// what ends the daemon (its input stays open until the daemon has exited); one that finds nothing
// held ends it by its default action.
TEST(ResourceLimits, AStopThatDropsAResultWaitingForSpaceReportsIt) {
  struct Case {
    std::string name;
    bool lost_before_the_start;
    int signal;  // 0: the supervisor's input ends
    bool held = true;
  };
  const std::vector<Case> cases = {
      {"a Run's result, input ends", false, 0},
      {"a Run's result, SIGTERM", false, SIGTERM},
      {"a Run's result, SIGINT", false, SIGINT},
      {"a Run's result, SIGHUP", false, SIGHUP},
      {"a lost Run's record, input ends", true, 0},
      {"nothing held: ended by the signal", false, SIGTERM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon(answering_scenario("the answer"));
    SmallFilesystem disk(daemon.capability_dir(), 1024 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    daemon.bind_workspace(kBinding);
    FakePlatform platform;
    serve_start_up(platform);
    const auto run = run_id(1);
    if (c.lost_before_the_start) {
      list_active(platform, run);
      disk.fill();
    } else if (c.held) {
      platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
    }
    const std::string log = daemon.temp / "daemon.log";
    StoppableDaemon running(daemon, platform, {"--max-concurrent-runs", "1"}, {}, log);
    ASSERT_TRUE(running.started());
    if (c.held && !c.lost_before_the_start) {
      const auto go = daemon.scratch_parent() / run / "go";
      ASSERT_TRUE(eventually([&] { return stdfs::exists(go.parent_path()); })) << read_file(log);
      disk.fill();
      write_file(go.string(), "");
    }
    if (c.held) {
      ASSERT_TRUE(eventually([&] { return !logged(log, "terminal_store_unavailable").empty(); }))
          << read_file(log);
    } else {
      ASSERT_TRUE(eventually([&] {
        return !platform.requests("POST /runtime/v1/runs/claim").empty();
      })) << read_file(log);
    }

    if (c.signal != 0) {
      ASSERT_EQ(::kill(running.pid(), c.signal), 0);
    } else {
      running.end_input();
    }
    const auto exited = running.wait_exit();
    ASSERT_TRUE(exited) << read_file(log);
    const auto err = read_file(log);
    EXPECT_EQ(logged(log, "supervisor_disconnected").size(), c.signal == 0 ? 1u : 0u) << err;
    const auto dropped = logged(log, "terminal_result_dropped");
    if (!c.held) {
      EXPECT_EQ(exited->signal, c.signal) << err;
      EXPECT_TRUE(dropped.empty()) << err;
      EXPECT_EQ(err.find("Error: "), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(exited->code, 1) << err;
    ASSERT_EQ(dropped.size(), 1u) << err;
    EXPECT_EQ(dropped[0].level, "ERROR");
    EXPECT_EQ(dropped[0].fields["run_id"], run);
    EXPECT_EQ(dropped[0].fields["reason"], "disk_full");
    EXPECT_NE(dropped[0].fields["error"].get<std::string>().find("No space left on device"),
              std::string::npos)
        << dropped[0].fields;
    const auto report = err.rfind("\nError: ");
    ASSERT_NE(report, std::string::npos) << err;
    EXPECT_TRUE(
        err.substr(report).starts_with("\nError: dropped the unsaved result of Run " + run + "\n"))
        << err;
    EXPECT_TRUE(candidates(platform, run).empty());
  }
}

// A directory that stands in for the library path: `name` in it is an empty file, which the
// loader refuses.
std::string unloadable(const TempDir& temp, const std::string& name) {
  const auto directory = temp / "libraries";
  stdfs::create_directories(directory);
  write_file(directory + "/" + name, "");
  return directory;
}

TEST(ResourceLimits, WithoutOpenSslTheStartStopsNamingTheLibraryBeforeAnyRequest) {
  for (const std::string library : {"libcrypto.so.3", "libssl.so.3"}) {
    SCOPED_TRACE(library);
    FakePlatform platform;
    serve_start_up(platform);
    Daemon daemon;
    const auto ready = daemon.temp / "ready";
    auto env = daemon.env(platform);
    env["LD_LIBRARY_PATH"] = unloadable(daemon.temp, library);
    const auto result = run_process(
        {VELMOR_DAEMON_BINARY, "--ready-file", ready},
        {.env = env, .kill_when = [&](const ProcessResult&) { return stdfs::exists(ready); }});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // The check runs beside the start, so the report is the last thing written, not the first.
    const auto report = result.err.rfind("Error: ");
    ASSERT_NE(report, std::string::npos) << result.err;
    EXPECT_TRUE(result.err.substr(report).starts_with("Error: cannot load " + library + ": "))
        << result.err;
    EXPECT_EQ(result.err.find('\n', report), result.err.size() - 1) << result.err;
    EXPECT_FALSE(stdfs::exists(ready));
    // The verdict comes before the daemon calls itself started and before its first request.
    EXPECT_EQ(result.err.find("runtime_started"), std::string::npos) << result.err;
    EXPECT_TRUE(platform.requests().empty()) << platform.requests().size();
  }
}

TEST(ResourceLimits, WithoutArchiveOrUnicodeLibraryOnlyTheRequestFailsNamingIt) {
  struct Case {
    std::string library;
    std::string kind;  // the skill source that needs it
  };
  for (const auto& c : std::vector<Case>{
           {"libarchive.so.13", "local_archive"},
           {"libicuuc.so." VELMOR_EXPANDED_TEXT(U_ICU_VERSION_MAJOR_NUM), "local_directory"}}) {
    SCOPED_TRACE(c.library);
    TempDir libraries;
    LimitedDaemon limited({{"LD_LIBRARY_PATH", unloadable(libraries, c.library)}});
    const int port = limited.wait_ready();
    ASSERT_NE(port, 0) << read_file(limited.log);
    std::string location = limited.daemon.temp / "helper";
    if (c.kind == "local_archive") {
      location = limited.daemon.temp / "skill.zip";
      write_file(location, build_archive(ArchiveFormat::zip,
                                         {{.path = "helper/SKILL.md", .content = kSkill}}));
    } else {
      stdfs::create_directories(location);
      write_file(location + "/SKILL.md", kSkill);
    }
    auto [status, body] = limited.post(port, "/capability-manager/skills/inspect",
                                       {{"source", {{"kind", c.kind}, {"location", location}}}});
    EXPECT_EQ(status, 422) << body;
    const auto answer = json::parse(body, nullptr, false);
    EXPECT_EQ(answer["error"]["code"], "skill_inspection_failed") << body;
    EXPECT_EQ(
        answer["error"]["reason"].get<std::string>().rfind("cannot load " + c.library + ": ", 0),
        0u)
        << body;
    EXPECT_EQ(limited.capabilities_status(port), 200);
    EXPECT_EQ(limited.running->stop().exit_code, 0);
  }
}

}  // namespace
}  // namespace velmor::test
