/*
 * Runs the built daemon as a child process against a fake platform and checks what its start-up
 * sends, writes, refuses and cleans up. Each test prepares the platform's answers and the files on
 * disk first, because start-up acts on them as soon as the process runs. It then judges the
 * outcome from the exit code, the captured standard error, the recorded requests and the files
 * left in the daemon's temporary directory. How a run ends depends on its arguments: `--once`
 * finishes by itself, `--supervised-by-stdin` stops at the end of input, and with neither the
 * daemon runs until it is killed or fails.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/daemon.hpp"
#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"

namespace velmor::test {
namespace {

// Reduces the recorded traffic to "METHOD path" strings for identity, catalogue and active Runs,
// keeping the order in which the platform lists them. Other traffic, such as claims, depends on
// timing and would make an exact comparison of the sequence unstable.
std::vector<std::string> paths(const FakePlatform& platform) {
  std::vector<std::string> out;
  for (const auto& r : platform.requests()) {
    const auto path = r["path"].get<std::string>();
    if (path.starts_with("/runtime/v1/identity") || path.starts_with("/runtime/v1/catalog") ||
        path.starts_with("/runtime/v1/runs/active")) {
      out.push_back(r["method"].get<std::string>() + " " + path);
    }
  }
  return out;
}

TEST(StartUp, FullStartUnderSupervisionEndsWithStandardInput) {
  FakePlatform platform;
  platform.set_route("GET /runtime/v1/identity", identity_route());
  platform.set_route("GET /runtime/v1/runs/active", {{"status", 200}, {"body", {{"run_ids", nlohmann::json::array()}}}});
  Daemon daemon;
  const auto ready = daemon.temp / "ready";
  // Standard input already at its end: a full start-up, then a clean exit.
  auto result = run_process({VELMOR_DAEMON_BINARY, "--supervised-by-stdin", "--ready-file", ready,
                             "--max-concurrent-runs", "3"},
                            {.env = daemon.env(platform), .stdin_text = std::string()});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(read_file(ready), "ready");
  // The engine discovery re-reports the catalogue once it is done, if the daemon still runs.
  auto seen = paths(platform);
  // Keeps the first report and erases later ones, so identity, PUT, PUT, active and identity, PUT,
  // active, PUT both become identity, PUT, active. If there was no report at all, the list stays
  // untouched and the comparison below shows what was sent.
  const auto first_report = std::find(seen.begin(), seen.end(), "PUT /runtime/v1/catalog");
  if (first_report != seen.end()) {
    seen.erase(std::remove(std::next(first_report), seen.end(), "PUT /runtime/v1/catalog"),
               seen.end());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /runtime/v1/identity",
                                            "PUT /runtime/v1/catalog",
                                            "GET /runtime/v1/runs/active"}));
  auto catalog = platform.requests("PUT /runtime/v1/catalog");
  // The lower bound must be fatal because `catalog[0]` is read next. The upper bound allows the
  // start-up report plus the one that may follow discovery.
  ASSERT_GE(catalog.size(), 1u);
  ASSERT_LE(catalog.size(), 2u);
  EXPECT_EQ(catalog[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_EQ(catalog[0]["json"]["host_id"], kHost);
  EXPECT_EQ(catalog[0]["json"]["catalog"], FakePiWorker::default_catalog());
  EXPECT_EQ(catalog[0]["json"]["capabilities"],
            nlohmann::json({{"directory_bindings", nlohmann::json::array()},
                            {"plugins", nlohmann::json::array()},
                            {"standalone_mcp_connectors", nlohmann::json::array()},
                            {"standalone_skills", nlohmann::json::array()}}));
  EXPECT_EQ(platform.requests("GET /runtime/v1/identity")[0]["query"]["host_id"], kHost);
  for (const char* event : {"runtime_started", "catalog_accepted", "supervisor_disconnected"}) {
    EXPECT_NE(result.err.find(std::string("\"event\":\"") + event + "\""), std::string::npos) << event;
  }
  // The bearer token just seen in the request header must not show up in the daemon's log.
  EXPECT_EQ(result.err.find("host-secret"), std::string::npos);

  // Standard input from /dev/null: the same, and the marker is written again.
  std::filesystem::remove(ready);
  auto devnull = run_process({VELMOR_DAEMON_BINARY, "--supervised-by-stdin", "--ready-file", ready},
                             {.env = daemon.env(platform)});
  EXPECT_EQ(devnull.exit_code, 0) << devnull.err;
  EXPECT_EQ(read_file(ready), "ready");
  // No worker left behind.
  if (auto pid = daemon.worker.pid()) {
    EXPECT_FALSE(process_alive(*pid));
  }
}

TEST(StartUp, EachFurtherSlotGetsItsOwnWorker) {
  FakePlatform platform;
  platform.set_route("GET /runtime/v1/identity", identity_route());
  platform.set_route("GET /runtime/v1/runs/active", {{"status", 200}, {"body", {{"run_ids", nlohmann::json::array()}}}});
  Daemon daemon;
  // Without supervision the daemon runs until it is killed. Every slot has its worker before
  // any slot claims, so the first claim is the point to kill it.
  const auto claimed = [&](const ProcessResult&) {
    // The condition looks at the platform's requests rather than at the process output, so the
    // kill follows the first claim and not some log line.
    return !platform.requests("POST /runtime/v1/runs/claim").empty();
  };
  auto result = run_process({VELMOR_DAEMON_BINARY, "--max-concurrent-runs", "3"},
                            {.env = daemon.env(platform), .kill_when = claimed});
  // A timeout would mean that no claim ever arrived, in which case the worker count below would
  // say nothing about the slots.
  EXPECT_FALSE(result.timed_out) << result.err;
  std::size_t workers = 0;
  // Counts the start lines by searching again from one character past the last hit; without the `+
  // 1` the same hit would be found for ever. With three slots the loop must see three lines.
  for (auto at = result.err.find("fake-worker-started"); at != std::string::npos;
       at = result.err.find("fake-worker-started", at + 1)) {
    ++workers;
  }
  EXPECT_EQ(workers, 3u) << result.err;
  // Shows that the daemon was still running when the kill came, and had not exited on its own.
  EXPECT_EQ(result.signal, SIGKILL);
}

// With a management endpoint configured, the marker holds a JSON object instead of the plain word
// `ready`. The bind address asks for port 0, so the system picks a free port and only the text
// before the port can be compared exactly.
TEST(StartUp, ReadyMarkerCarriesTheManagementAddress) {
  FakePlatform platform;
  platform.set_route("GET /runtime/v1/identity", identity_route());
  platform.set_route("GET /runtime/v1/runs/active", {{"status", 200}, {"body", {{"run_ids", nlohmann::json::array()}}}});
  Daemon daemon;
  const auto ready = daemon.temp / "ready";
  auto result = run_process({VELMOR_DAEMON_BINARY, "--once", "--ready-file", ready,
                             "--capability-mgmt-bind", "127.0.0.1:0", "--capability-mgmt-token", "t"},
                            {.env = daemon.env(platform)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  const auto marker = read_file(ready);
  // `rfind` with position 0 can match only at the very start, which makes this a prefix test. It
  // is fatal because `back()` on an empty marker would be undefined.
  ASSERT_EQ(marker.rfind("{\"management_address\":\"127.0.0.1:", 0), 0u) << marker;
  EXPECT_EQ(marker.back(), '}');
  // The object must be written compactly, with no space anywhere in it.
  EXPECT_EQ(marker.find(' '), std::string::npos);
  EXPECT_NE(result.err.find("\"event\":\"capability_mgmt_started\""), std::string::npos);
}

// Each case breaks one step of start-up and expects exit code 1 and a final `Error: ` report.
// `--once` keeps a missed failure from hanging the test: such a daemon would finish with code 0
// and fail the exit code check.
TEST(StartUp, EachFatalStepEndsWithItsText) {
  struct Case {
    std::string name;
    nlohmann::json routes;
    std::vector<std::string> args;
    std::string text;
  };
  const auto active = nlohmann::json{{"status", 200}, {"body", {{"run_ids", nlohmann::json::array()}}}};
  // The bodies with a NUL check that an answer is parsed to its full length and not just to the
  // first zero byte. Their strings need care for the same reason: `std::string("\0garbage{", 9)`
  // gives the length (one NUL, seven letters, one brace), since without it the constructor would
  // stop at the NUL and append nothing.
  const std::vector<Case> cases = {
      {"identity refused", {{"GET /runtime/v1/identity", {{"status", 401}}}}, {}, "HTTP status 401"},
      {"identity without id",
       {{"GET /runtime/v1/identity", {{"status", 200}, {"body", {{"name", "x"}}}}}}, {}, ""},
      {"catalogue refused",
       {{"GET /runtime/v1/identity", identity_route()}, {"PUT /runtime/v1/catalog", {{"status", 500}}}},
       {},
       "HTTP status 500"},
      {"ready file in a missing directory",
       {{"GET /runtime/v1/identity", identity_route()}, {"GET /runtime/v1/runs/active", active}},
       {"--ready-file", "/nonexistent-dir/ready"},
       "write runtime ready marker"},
      {"bad official marketplace kind",
       {},
       {"--official-marketplace-url", "https://example.invalid/m.json", "--official-marketplace-kind", "Git"},
       "VELMOR_OFFICIAL_MARKETPLACE_KIND must be remote_manifest or git"},
      {"identity answer too slow",
       {{"GET /runtime/v1/identity", {{"status", 200}, {"stall", true}, {"body", {{"id", kServer}}}}}},
       {},
       "request timed out"},
      {"identity answer not JSON",
       {{"GET /runtime/v1/identity", {{"status", 200}, {"body", "not json"}}}},
       {},
       ""},
      {"identity answer with bytes after a NUL",
       {{"GET /runtime/v1/identity",
         {{"status", 200},
          {"body", nlohmann::json({{"id", kServer}}).dump() + std::string("\0garbage{", 9)}}},
        {"GET /runtime/v1/runs/active", active}},
       {},
       "trailing characters"},
      {"active Runs answer with bytes after a NUL",
       {{"GET /runtime/v1/identity", identity_route()},
        {"GET /runtime/v1/runs/active",
         {{"status", 200}, {"body", std::string(R"({"run_ids":[]})") + '\0' + "{}"}}}},
       {},
       "trailing characters"},
      {"management not loopback",
       {{"GET /runtime/v1/identity", identity_route()}},
       {"--capability-mgmt-bind", "0.0.0.0:0", "--capability-mgmt-token", "t"},
       "capability management did not start"},
  };
  // Platform and daemon are built anew for each case, so no route, lock or file from one failure
  // can influence the next.
  for (const auto& c : cases) {
    FakePlatform platform;
    // Cases that give `{}` hold a null JSON value, which counts as empty, and leave the platform
    // as constructed.
    if (!c.routes.empty()) platform.set_routes(c.routes);
    Daemon daemon;
    std::vector<std::string> args{VELMOR_DAEMON_BINARY, "--once"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto result = run_process(args, {.env = daemon.env(platform)});
    EXPECT_EQ(result.exit_code, 1) << c.name << "\n" << result.err;
    EXPECT_NE(result.err.find("Error: "), std::string::npos) << c.name;
    EXPECT_NE(result.err.find(c.text), std::string::npos) << c.name << "\n" << result.err;
  }
}

// No routes are set because the daemon must stop before its first request. The lock's file name
// has to match the one the daemon builds from the host id, otherwise both would lock different
// files and the second start would go on.
TEST(StartUp, SecondDaemonForTheSameHostStopsAtTheLock) {
  FakePlatform platform;
  Daemon daemon;
  // Another daemon of this host holds the process lock.
  const auto lock_path = daemon.temp / (std::string("velmor-runtime-host-") + kHost + ".lock");
  const int held = open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
  // `flock` belongs to the open file description, so this lock conflicts with the daemon's own
  // open of the same path. `LOCK_NB` turns an unexpected holder into a failed assertion instead of
  // a hang.
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  auto second = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
  // Closing the descriptor gives up the lock, so it must wait until the second daemon has exited.
  close(held);
  EXPECT_EQ(second.exit_code, 1);
  // The expected text ends at the indentation, leaving the wording of the underlying cause open.
  EXPECT_NE(second.err.find("Error: another daemon already owns this Runtime Host\n\nCaused by:\n    "),
            std::string::npos)
      << second.err;
  // Stopped before touching the capability directory or the server.
  EXPECT_FALSE(std::filesystem::exists(daemon.temp / "velmor-host-capabilities"));
  EXPECT_TRUE(platform.requests().empty());
}

// The file has the name of a durable record but is not valid JSON. Start-up must fail on it rather
// than skip it, since a skipped record would be a Run result lost without notice.
TEST(StartUp, CorruptTerminalRecordEndsTheStart) {
  FakePlatform platform;
  platform.set_route("GET /runtime/v1/identity", identity_route());
  Daemon daemon;
  const auto records = std::filesystem::path(daemon.temp.path()) / "capabilities/terminal-submissions";
  std::filesystem::create_directories(records);
  write_file(records / "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01.json", "{not a record");
  auto result = run_process({VELMOR_DAEMON_BINARY, "--once", "--capability-dir",
                             (std::filesystem::path(daemon.temp.path()) / "capabilities").string()},
                            {.env = daemon.env(platform)});
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("invalid durable terminal record"), std::string::npos) << result.err;
}

TEST(StartUp, LosingTheTerminalStoreEndsTheDaemonWithAnError) {
  FakePlatform platform;
  platform.set_route("GET /runtime/v1/identity", identity_route());
  platform.set_route("GET /runtime/v1/runs/active", {{"status", 200}, {"body", {{"run_ids", nlohmann::json::array()}}}});
  Daemon daemon;
  const auto capabilities = std::filesystem::path(daemon.temp.path()) / "capabilities";
  const auto ready = daemon.temp / "ready";
  // Once the daemon is ready, its record directory is replaced by a file.
  std::thread saboteur([&] {
    // Gives up if the marker never appears, so that the `join` below still returns and the
    // assertions can report the failure.
    if (!eventually([&] { return std::filesystem::exists(ready); })) return;
    std::filesystem::remove_all(capabilities / "terminal-submissions");
    // A plain file under the same name also blocks the daemon from simply creating the directory
    // again.
    write_file(capabilities / "terminal-submissions", "not a directory");
  });
  // Runs without `--once` or supervision, so the broken store is the only thing in this set-up
  // that should make the daemon exit. The call blocks, which is why the damage is done from
  // another thread.
  auto result = run_process({VELMOR_DAEMON_BINARY, "--max-concurrent-runs", "1", "--ready-file", ready,
                             "--capability-dir", capabilities.string()},
                            {.env = daemon.env(platform)});
  // Must come before the fatal assertion below: returning early with a joinable thread would
  // terminate the whole test program.
  saboteur.join();
  EXPECT_EQ(result.exit_code, 1) << result.err;
  // Whichever meets the broken store first ends the daemon: the delivery worker (which logs
  // "terminal_store_unavailable") or a slot's delivery pass before its claim.
  const auto report = result.err.find("\nError: ");
  ASSERT_NE(report, std::string::npos) << result.err;
  // Searching from the report onwards keeps an earlier log line that mentions the directory from
  // satisfying the check.
  EXPECT_NE(result.err.find("terminal-submissions", report), std::string::npos) << result.err;
}

// The daemon's own directories in the shared temporary directory, at every level, must be its
// own alone: a link or another user's directory there is refused before anything is used or
// removed through it.
TEST(StartUp, TemporaryDirectoriesThatAreNotOursAreRefused) {
  namespace stdfs = std::filesystem;
  struct Case {
    std::string name;
    std::string top;  // the directory of ours directly in the temporary directory
    bool link;        // a link to velmor-host-capabilities/elsewhere; else another user's, 0777
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"scratch root linked to the capability root", "velmor-run-scratch", true, "not a real directory"},
      {"scratch root of another user", "velmor-run-scratch", false, "owned by another user"},
      {"capability root linked elsewhere", "velmor-host-capabilities", true, "not a real directory"},
      {"capability root of another user", "velmor-host-capabilities", false, "owned by another user"},
      {"Pi agent root of another user", "velmor-pi", false, "owned by another user"},
      {"staging root linked elsewhere", "velmor-staging", true, "not a real directory"},
      {"staging root of another user", "velmor-staging", false, "owned by another user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform platform;
    serve_start_up(platform);
    Daemon daemon;
    const stdfs::path temp = daemon.temp.path();
    // The host's own state in its default capability directory.
    stdfs::create_directories(daemon.capability_dir());
    write_file(daemon.capability_dir() / "kept", "kept");
    const auto other = temp / "elsewhere";
    // Gives the link target a directory for this host, so a daemon that followed the link would
    // find a plausible place to work in. It must still be empty afterwards.
    stdfs::create_directories(other / kHost);
    const auto top = temp / c.top;
    if (c.link) {
      // The scratch root is linked to the capability root because scratch is cleared at start:
      // clearing through this link would delete the host's own state, including `kept`.
      const auto target = c.top == "velmor-run-scratch" ? temp / "velmor-host-capabilities" : other;
      // The capability root already exists at this point, and a link cannot be created over it.
      // Moving it aside takes `kept` along, which is why the final check looks in `moved-aside`
      // for that case.
      if (stdfs::exists(top)) stdfs::rename(top, temp / "moved-aside");
      stdfs::create_directory_symlink(target, top);
    } else {
      stdfs::create_directories(top);
      // Sets the mode explicitly because the umask limits what `create_directories` grants. With
      // access open to everybody, only the ownership check can be the reason for the refusal.
      chmod(top.c_str(), 0777);
      // Picks a user id that differs from the current one, for example 1000 when running as root
      // with id 0, and leaves the group alone through -1. Without the privilege to do this the
      // case is skipped, so an ordinary user exercises only the link cases.
      if (chown(top.c_str(), geteuid() + 1000, -1) != 0) continue;  // needs privileges
    }
    auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    // The message must name this very directory, so a refusal of some other path does not pass.
    EXPECT_NE(result.err.find("refusing " + top.string() + ": " + c.refusal), std::string::npos)
        << result.err;
    // Nothing was removed or created through what is not ours.
    const auto capability_root = c.link && c.top == "velmor-host-capabilities"
                                     ? temp / "moved-aside"
                                     : temp / "velmor-host-capabilities";
    EXPECT_TRUE(stdfs::exists(capability_root / kHost / "kept"));
    EXPECT_TRUE(stdfs::is_empty(other / kHost));
  }
}

TEST(StartUp, StaleScratchOfAnyDepthIsClearedUnderALowDescriptorLimit) {
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  // An agent's tree, left by a killed daemon, deeper than the daemon may open descriptors.
  auto deep = daemon.scratch_parent() / run_id(1);
  // At 200 levels against a limit of 64 descriptors, a removal that kept one directory open per
  // level would run out long before the bottom.
  for (int i = 0; i < 200; ++i) deep /= "d";
  std::filesystem::create_directories(deep);
  write_file(deep / "f", "x");
  // The limit is set in a shell and survives `exec`, which also makes the exit code the daemon's
  // own. The binary is passed as `$0`, so its path needs no quoting inside the script.
  auto result = run_process({"/bin/sh", "-c", "ulimit -n 64 && exec \"$0\" --once", VELMOR_DAEMON_BINARY},
                            {.env = daemon.env(platform)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The parent directory itself must be gone, not just the stale Run below it.
  EXPECT_FALSE(std::filesystem::exists(daemon.scratch_parent())) << result.err;
}

// A daemon killed while staging leaves its staging directories and a staged tree without its
// record; the next start removes both and keeps complete inspections.
TEST(StartUp, StagingLeftoversAreClearedAtStart) {
  namespace stdfs = std::filesystem;
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon;
  const auto staging = stdfs::path(daemon.temp.path()) / "velmor-staging" / kHost;
  // One leftover is a tree 100 levels deep and the other holds a `.git` directory, so clearing has
  // to cope with depth as well as with different name prefixes.
  auto deep = staging / "velmor-skill-archive-Ab12Cd";
  for (int i = 0; i < 100; ++i) deep /= "d";
  stdfs::create_directories(deep);
  write_file(deep / "f", "x");
  stdfs::create_directories(staging / "velmor-plugin-git-Xy34Zw" / ".git");
  const auto inspections = daemon.capability_dir() / "library" / "plugins" / "inspections";
  // The two inspections differ in what marks them as finished: the first has plugin content but no
  // `.velmor-inspection.json`, the second has that record and nothing else. The record alone
  // therefore decides which one survives.
  const auto partial = inspections / "0190a1b2-c3d4-7e5f-8a9b-000000000001";
  const auto complete = inspections / "0190a1b2-c3d4-7e5f-8a9b-000000000002";
  stdfs::create_directories(partial / ".claude-plugin");
  write_file(partial / ".claude-plugin" / "plugin.json", "{}");
  stdfs::create_directories(complete);
  write_file(complete / ".velmor-inspection.json", "{}");

  auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // Unlike the scratch parent, the host's staging directory stays in place and is only emptied.
  EXPECT_TRUE(stdfs::is_directory(staging));
  EXPECT_TRUE(stdfs::is_empty(staging));
  EXPECT_FALSE(stdfs::exists(partial));
  EXPECT_TRUE(stdfs::exists(complete / ".velmor-inspection.json"));
}

// The platform lists a Run as active that this fresh daemon has no knowledge of, so start-up must
// report it as failed with `runtime_lost` instead of leaving it open.
TEST(StartUp, LostRunsAreFailedAtStart) {
  FakePlatform platform;
  const std::string lost = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01";
  platform.set_route("GET /runtime/v1/identity", identity_route());
  platform.set_route("GET /runtime/v1/runs/active",
                     {{"status", 200}, {"body", {{"run_ids", {lost}}}}});
  Daemon daemon;
  auto result = run_process({VELMOR_DAEMON_BINARY, "--once"}, {.env = daemon.env(platform)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("\"event\":\"run_failed\""), std::string::npos);
  EXPECT_NE(result.err.find("\"reason\":\"runtime_lost\""), std::string::npos);
  // Once mode's last delivery pass has already sent the stored record.
  const auto posted = platform.requests("POST /runtime/v1/runs/" + lost + "/terminal");
  // Exactly one submission is expected: none would make `posted[0]` invalid, and two would mean
  // that the stored record was delivered twice.
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["json"]["candidate"], nlohmann::json({{"kind", "failed"}, {"reason", "runtime_lost"}}))
      << posted[0]["json"];
}

}  // namespace
}  // namespace velmor::test
