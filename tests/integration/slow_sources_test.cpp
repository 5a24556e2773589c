// Plugin inspections whose git never answers, as many as the daemon runs source work at once:
// meanwhile the routes' file work, a Run's own file work and local sources (the plugins of a
// local marketplace among them) go on, and a further remote source waits its turn, however long
// the stalls last. And more long local jobs than the daemon runs at once: a request's short first
// step and a small local source are answered beside them.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "slow-sources-token";
const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b31";
constexpr int kStalledInspections = 4;

// The git program that PATH names.
std::string real_git() {
  const std::string path = std::getenv("PATH");
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find(':', start), path.size());
    const auto candidate = stdfs::path(path.substr(start, end - start)) / "git";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "git";
}

// A `git` that, fetching a location named "stalled-...", says it started, then waits until the
// test releases it and fails; every other run is the real git's.
void write_stalling_git(const stdfs::path& bin) {
  stdfs::create_directories(bin);
  const std::string stall =
      "#!/bin/sh\n"
      "case \"$*\" in *stalled-*)\n"
      "  touch \"$STALL_DIR/started-$$\"\n"
      "  while [ ! -e \"$STALL_DIR/release\" ]; do sleep 0.05; done\n"
      "  exit 1;;\n"
      "esac\n";
  write_file((bin / "git").string(), stall + "exec " + real_git() + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
}

void put(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  write_file(path.string(), content);
}

void run_ok(const std::vector<std::string>& argv) {
  const auto result = run_process(argv, {.env = base_env()});
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

const std::string kPluginManifest =
    R"({"name":"demo","version":"1.0.0","description":"A demo","author":"Demo Team"})";

std::size_t entries(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), {}));
}

TEST(SlowSources, StalledGitInspectionsLeaveRoutesRunsAndLocalSourcesTheirThreads) {
  FakePlatform platform;
  serve_start_up(platform);
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
  json scenario = Daemon::default_scenario();
  scenario["on_start_run"] =
      json::array({{{"send", {{"message_type", "completed"}, {"body", "done"}}}}});
  Daemon daemon(scenario);
  daemon.bind_workspace(kBinding);
  const stdfs::path bin = daemon.temp / "bin";
  const stdfs::path stalls = daemon.temp / "stalls";
  write_stalling_git(bin);
  stdfs::create_directories(stalls);
  const auto ready = daemon.temp / "ready";
  RunningDaemon running(
      daemon, platform,
      {"--max-concurrent-runs", "1", "--ready-file", ready, "--capability-mgmt-bind", "127.0.0.1:0",
       "--capability-mgmt-token", kToken},
      {{"PATH", bin.string() + ":" + std::getenv("PATH")}, {"STALL_DIR", stalls.string()}});
  ASSERT_TRUE(eventually([&] { return !read_file(ready).empty(); }, 120s));
  const int port = management_port(ready);
  const auto call = [port](const std::string& method, const std::string& path, const json& body) {
    return management_call(port, kToken, method, path, body);
  };

  std::vector<std::future<std::pair<int, std::string>>> inspections;
  for (int i = 0; i < kStalledInspections; ++i) {
    const json source = {{"kind", "git"},
                         {"location", "https://example.invalid/stalled-" + std::to_string(i)}};
    inspections.push_back(std::async(std::launch::async, [&, source] {
      return call("POST", "/capability-manager/plugins/inspect", json{{"source", source}});
    }));
  }
  const bool stalled = eventually([&] { return entries(stalls) >= kStalledInspections; });
  EXPECT_TRUE(stalled);

  auto listing =
      std::async(std::launch::async, [&] { return call("GET", "/capabilities", nullptr); });
  const bool listed = listing.wait_for(kHangLimit) == std::future_status::ready;
  EXPECT_TRUE(listed) << "GET /capabilities waited behind the stalled inspections";
  const auto run = run_id(31);
  platform.queue_claims(json::array({{{"run", pi_claim(run, kBinding)}}}));
  EXPECT_TRUE(eventually([&] { return !candidates(platform, run).empty(); }))
      << "the Run waited behind the stalled inspections";

  // A fifth remote source waits for a turn, for as long as the four take.
  const stdfs::path repo = daemon.temp / "plugin-repo";
  put(repo / ".claude-plugin" / "plugin.json", kPluginManifest);
  run_ok({"git", "init", "--quiet", repo.string()});
  run_ok({"git", "-C", repo.string(), "add", "."});
  run_ok({"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@example.com",
          "commit", "--quiet", "-m", "plugin"});
  auto fifth = std::async(std::launch::async, [&] {
    return call("POST", "/capability-manager/plugins/inspect",
                json{{"source", {{"kind", "git"}, {"location", repo.string()}}}});
  });

  // Local sources are file work of their own: they never wait behind the fetches. Neither do
  // the plugins of a local marketplace, read from its snapshot or from a local directory.
  const stdfs::path skill = daemon.temp / "helper";
  put(skill / "SKILL.md", "---\nname: helper\ndescription: Helps.\n---\nBody.\n");
  const stdfs::path plugin = daemon.temp / "local-plugin";
  put(plugin / ".claude-plugin" / "plugin.json", kPluginManifest);
  const stdfs::path market = daemon.temp / "market";
  const stdfs::path outside = daemon.temp / "outside";
  put(market / ".claude-plugin" / "marketplace.json",
      json{{"name", "Team Market"},
           {"owner", {{"name", "o"}}},
           {"plugins",
            {{{"name", "demo"}, {"source", "./demo"}},
             {{"name", "demo-outside"},
              {"source", {{"source", "directory"}, {"path", outside.string()}}}}}}}
          .dump());
  put(market / "demo" / ".claude-plugin" / "plugin.json", kPluginManifest);
  auto outside_manifest = json::parse(kPluginManifest);
  outside_manifest["name"] = "demo-outside";
  put(outside / ".claude-plugin" / "plugin.json", outside_manifest.dump());
  const auto answered_locally = [&](const std::string& path, const json& body) {
    SCOPED_TRACE(path);
    auto answer = std::async(std::launch::async, [&] { return call("POST", path, body); });
    if (answer.wait_for(kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "a local source waited behind the stalled inspections";
      write_file((stalls / "release").string(), "");
      return json();
    }
    const auto [status, text] = answer.get();
    EXPECT_EQ(status, 200) << text;
    return json::parse(text, nullptr, false);
  };
  answered_locally("/capability-manager/skills/inspect",
                   json{{"source", {{"kind", "local_directory"}, {"location", skill.string()}}}});
  answered_locally("/capability-manager/plugins/inspect",
                   json{{"source", {{"kind", "local_directory"}, {"location", plugin.string()}}}});
  const auto registered =
      answered_locally("/capability-manager/marketplaces",
                       json{{"kind", "local_directory"}, {"location", market.string()}});
  ASSERT_TRUE(registered.contains("id")) << registered.dump();
  for (const char* name : {"demo", "demo-outside"}) {
    auto staged = answered_locally("/capability-manager/marketplaces/" +
                                       registered["id"].get<std::string>() + "/plugins/inspect",
                                   json{{"name", name}});
    EXPECT_EQ(staged["name"], std::string(name)) << staged.dump();
  }
  for (auto& inspection : inspections) {
    EXPECT_EQ(inspection.wait_for(0s), std::future_status::timeout) << "the fetches were released";
  }
  EXPECT_EQ(fifth.wait_for(0s), std::future_status::timeout);

  write_file((stalls / "release").string(), "");
  for (auto& inspection : inspections) {
    const auto [status, body] = inspection.get();
    EXPECT_EQ(status, 422) << body;
    EXPECT_EQ(json::parse(body)["error"]["code"], "plugin_inspection_failed") << body;
  }
  const auto [fifth_status, fifth_body] = fifth.get();
  EXPECT_EQ(fifth_status, 200) << fifth_body;
  EXPECT_EQ(json::parse(fifth_body)["name"], "demo") << fifth_body;
  EXPECT_EQ(listing.get().first, 200);
  const auto& result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(candidates(platform, run),
            std::vector<json>{json({{"kind", "text"}, {"body", "done"}})});
}

// Long local jobs: refreshes of a local marketplace of many small files, more of them than the
// local pool has threads. A named registration of a remote marketplace only writes its record,
// and a one-file skill or plugin is a small local source: each is answered while the long jobs
// still run, before those beyond the pool's threads could have had a thread in their turn.
TEST(SlowSources, ShortRequestsAreAnsweredBesideMoreLongLocalJobsThanThePoolHasThreads) {
  constexpr int kLongJobs = 12;  // half as many again as the local pool has threads
  constexpr int kLocalThreads = 8;
  FakePlatform platform;
  serve_start_up(platform);
  Daemon daemon(Daemon::default_scenario());
  const auto ready = daemon.temp / "ready";
  RunningDaemon running(daemon, platform,
                        {"--ready-file", ready, "--capability-mgmt-bind", "127.0.0.1:0",
                         "--capability-mgmt-token", kToken});
  ASSERT_TRUE(eventually([&] { return !read_file(ready).empty(); }, 120s));
  const int port = management_port(ready);
  const auto call = [port](const std::string& method, const std::string& path, const json& body) {
    return management_call(port, kToken, method, path, body);
  };

  // Far more files than a small source may hold: each refresh copies and hashes all of them.
  const stdfs::path market = daemon.temp / "many-files";
  put(market / ".claude-plugin" / "marketplace.json",
      json{{"name", "Many Files"},
           {"owner", {{"name", "o"}}},
           {"plugins", {{{"name", "demo"}, {"source", "./demo"}}}}}
          .dump());
  put(market / "demo" / ".claude-plugin" / "plugin.json", kPluginManifest);
  for (int d = 0; d < 100; ++d) {
    const auto dir = market / "files" / std::to_string(d);
    stdfs::create_directories(dir);
    for (int f = 0; f < 100; ++f) write_file((dir / std::to_string(f)).string(), "x");
  }
  const auto [registered_status, registered_text] =
      call("POST", "/capability-manager/marketplaces",
           json{{"name", "Many Files"}, {"kind", "local_directory"}, {"location", market}});
  ASSERT_EQ(registered_status, 200) << registered_text;
  const std::string refresh = "/capability-manager/marketplaces/" +
                              json::parse(registered_text)["id"].get<std::string>() + "/refresh";
  std::vector<std::future<std::pair<int, std::string>>> long_jobs;
  for (int i = 0; i < kLongJobs; ++i) {
    long_jobs.push_back(
        std::async(std::launch::async, [&] { return call("POST", refresh, nullptr); }));
  }
  // Every thread of the local pool holds a refresh that is copying its tree.
  const stdfs::path registry = daemon.capability_dir() / "library" / "marketplaces";
  const auto staging = [&] {
    std::size_t count = 0;
    std::error_code ec;
    for (stdfs::directory_iterator it(registry, ec), end; !ec && it != end; it.increment(ec)) {
      count += it->path().filename().string().starts_with(".stage-") ? 1 : 0;
    }
    return count;
  };
  EXPECT_TRUE(eventually([&] { return staging() >= kLocalThreads; }));

  const stdfs::path skill = daemon.temp / "helper";
  put(skill / "SKILL.md", "---\nname: helper\ndescription: Helps.\n---\nBody.\n");
  const stdfs::path plugin = daemon.temp / "one-file-plugin";
  put(plugin / ".claude-plugin" / "plugin.json", kPluginManifest);
  struct Short {
    const char* name;
    const char* path;
    json body;
  };
  const auto ended = [&] {
    return std::count_if(long_jobs.begin(), long_jobs.end(),
                         [](auto& job) { return job.wait_for(0s) == std::future_status::ready; });
  };
  for (const auto& work : {
           Short{"a named remote marketplace", "/capability-manager/marketplaces",
                 json{{"name", "Remote Market"},
                      {"kind", "git"},
                      {"location", "https://example.invalid/market.git"}}},
           Short{"a one-file skill", "/capability-manager/skills/inspect",
                 json{{"source", {{"kind", "local_directory"}, {"location", skill}}}}},
           Short{"a one-file plugin", "/capability-manager/plugins/inspect",
                 json{{"source", {{"kind", "local_directory"}, {"location", plugin}}}}},
       }) {
    SCOPED_TRACE(work.name);
    const auto [status, text] = call("POST", work.path, work.body);
    EXPECT_EQ(status, 200) << text;
    // Behind the long jobs, it would have come only after a thread had freed for each of those
    // still waiting for one.
    EXPECT_LE(ended(), kLongJobs - kLocalThreads) << "waited behind long local jobs";
  }
  EXPECT_LT(ended(), kLongJobs) << "the long jobs ended before the short ones were asked";

  for (auto& job : long_jobs) {
    const auto [status, text] = job.get();
    EXPECT_EQ(status, 200) << text;
  }
  const auto& result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;
}

}  // namespace
}  // namespace velmor::test
