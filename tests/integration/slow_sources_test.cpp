// Plugin inspections whose git never answers, as many as the daemon runs source work at once:
// meanwhile the routes' file work and a Run's own file work go on.

#include <sys/stat.h>

#include <gtest/gtest.h>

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

// A `git` that says it started, then waits until the test releases it and fails.
void write_stalling_git(const stdfs::path& bin) {
  stdfs::create_directories(bin);
  write_file((bin / "git").string(),
             "#!/bin/sh\n"
             "touch \"$STALL_DIR/started-$$\"\n"
             "while [ ! -e \"$STALL_DIR/release\" ]; do sleep 0.05; done\n"
             "exit 1\n");
  ::chmod((bin / "git").c_str(), 0755);
}

std::size_t entries(const stdfs::path& dir) {
  return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(dir), {}));
}

TEST(SlowSources, StalledGitInspectionsLeaveRoutesAndRunsTheirThreads) {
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
  const auto address = json::parse(read_file(ready)).at("management_address").get<std::string>();
  const int port = std::stoi(address.substr(address.rfind(':') + 1));
  const auto call = [port](const std::string& method, const std::string& path, const json& body) {
    std::vector<std::string> headers{"Authorization: Bearer " + kToken};
    if (!body.is_null()) headers.emplace_back("Content-Type: application/json");
    return simple_http(port, method, path, body.is_null() ? "" : body.dump(), headers);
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

  write_file((stalls / "release").string(), "");
  for (auto& inspection : inspections) {
    const auto [status, body] = inspection.get();
    EXPECT_EQ(status, 422) << body;
    EXPECT_EQ(json::parse(body)["error"]["code"], "plugin_inspection_failed") << body;
  }
  EXPECT_EQ(listing.get().first, 200);
  const auto& result = running.stop();
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(candidates(platform, run),
            std::vector<json>{json({{"kind", "text"}, {"body", "done"}})});
}

}  // namespace
}  // namespace velmor::test
