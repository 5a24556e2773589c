// FIFOs under the record names of the daemon's capability library, before it starts and while it
// runs: start-up ends one way or the other instead of hanging before ready, and the routes that
// read the records answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "integration/daemon.hpp"
#include "support/fifos.hpp"

namespace velmor::test {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken = "record-fifos-token";
const std::string kInstallation = "0190a1b2-c3d4-7e5f-8a9b-00000000f001";
const std::string kRelease = "0190a1b2-c3d4-7e5f-8a9b-00000000f002";
const std::string kOther = "0190a1b2-c3d4-7e5f-8a9b-00000000f003";

// An installation record of `kind` whose current release is kRelease.
std::string installation(const std::string& kind) {
  return json{{"installation_id", kInstallation},
              {"identity", "direct:0123456789abcdef/tidy"},
              {"kind", kind},
              {"current_release_id", kRelease},
              {"enabled", true},
              {"required", false},
              {"security_blocked", false},
              {"update_policy", "pinned"}}
      .dump();
}

// One way to leave a FIFO where the library keeps a record: the records written beside it, and
// the FIFO, relative to the capability directory.
struct Planted {
  std::string name;
  std::vector<std::pair<std::string, std::string>> records;
  std::string fifo;
};

const std::vector<Planted>& planted_cases() {
  static const std::vector<Planted> cases = {
      {"installation record", {}, "library/installations/" + kInstallation + ".json"},
      {"release metadata",
       {{"library/installations/" + kInstallation + ".json", installation("skill_release")}},
       "library/releases/" + kRelease + ".json"},
      {"workspace binding", {}, "directories/" + kOther + ".json"},
      {"plugin release",
       {{"library/installations/" + kInstallation + ".json", installation("plugin")}},
       "library/plugins/releases/" + kRelease + ".json"},
      {"marketplace source", {}, "library/marketplaces/sources/" + kOther + ".json"},
  };
  return cases;
}

void plant(const stdfs::path& capability_dir, const Planted& planted) {
  for (const auto& [relative, text] : planted.records) {
    stdfs::create_directories((capability_dir / relative).parent_path());
    write_file((capability_dir / relative).string(), text);
  }
  plant_fifo(capability_dir / planted.fifo);
}

void unplant(const stdfs::path& capability_dir, const Planted& planted) {
  for (const auto& [relative, text] : planted.records) stdfs::remove(capability_dir / relative);
  stdfs::remove(capability_dir / planted.fifo);
}

std::vector<std::string> daemon_args(const std::string& ready) {
  return {"--ready-file", ready, "--capability-mgmt-bind", "127.0.0.1:0", "--capability-mgmt-token",
          kToken};
}

void serve(FakePlatform& platform) {
  serve_start_up(platform);
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}, {"body", json::object()}});
}

// Start-up with the FIFO already there reaches ready, or ends with an error that names what it
// could not read; it never waits on the FIFO.
TEST(RecordFifos, StartUpEndsInsteadOfWaitingOnARecord) {
  for (const auto& planted : planted_cases()) {
    SCOPED_TRACE(planted.name);
    FakePlatform platform;
    serve(platform);
    Daemon daemon;
    stdfs::create_directories(daemon.capability_dir());
    ::chmod(daemon.capability_dir().parent_path().c_str(), 0700);
    ::chmod(daemon.capability_dir().c_str(), 0700);
    plant(daemon.capability_dir(), planted);
    const auto ready = daemon.temp / "ready";
    const auto fifo = daemon.capability_dir() / planted.fifo;
    std::vector<std::string> argv = {VELMOR_DAEMON_BINARY};
    for (auto& arg : daemon_args(ready)) argv.push_back(arg);
    const auto result = unless_blocked_on(
        {fifo},
        [&] {
          return run_process(
              argv, {.env = daemon.env(platform),
                     .timeout = kHangLimit,
                     .kill_when = [&](const ProcessResult&) { return stdfs::exists(ready); }});
        },
        kHangLimit + 10s);
    EXPECT_FALSE(result.timed_out) << result.err;
    if (!stdfs::exists(ready)) {
      EXPECT_EQ(result.exit_code, 1) << result.err;
      EXPECT_NE(result.err.find("not a regular file"), std::string::npos) << result.err;
    }
  }
}

// While the daemon runs, each route that reads the records answers (with the record's failure
// or without it), and the daemon serves on once the FIFO is gone.
TEST(RecordFifos, RoutesThatReadRecordsAnswer) {
  FakePlatform platform;
  serve(platform);
  Daemon daemon;
  const auto ready = daemon.temp / "ready";
  std::optional<RunningDaemon> running(std::in_place, daemon, platform, daemon_args(ready));
  ASSERT_TRUE(eventually([&] { return !read_file(ready).empty(); }, 120s));
  const int port = management_port(ready);
  const auto call = [&](const std::string& method, const std::string& path, const json& body) {
    return management_call(port, kToken, method, path, body).first;
  };
  struct Route {
    std::string method;
    std::string path;
    json body;
  };
  const std::vector<Route> routes = {
      {"GET", "/capabilities", nullptr},
      {"GET", "/capability-manager", nullptr},
      {"POST",
       "/capability-manager/requirements/preflight",
       {{"identities", {"direct:0123456789abcdef/tidy"}}}},
      {"POST",
       "/capability-manager/requirements/mcp-preflight",
       {{"requirements", {{{"connector_identity", "direct:0123456789abcdef/files"}}}}}},
  };
  std::vector<stdfs::path> fifos;
  for (const auto& planted : planted_cases()) {
    SCOPED_TRACE(planted.name);
    const auto fifo = daemon.capability_dir() / planted.fifo;
    fifos.push_back(fifo);
    plant(daemon.capability_dir(), planted);
    for (const auto& route : routes) {
      SCOPED_TRACE(route.path);
      const int status = unless_blocked_on(
          {fifo}, [&] { return call(route.method, route.path, route.body); }, 30s);
      EXPECT_TRUE(status == 200 || status == 422 || status == 500) << status;
    }
    unplant(daemon.capability_dir(), planted);
  }
  EXPECT_EQ(call("GET", "/capabilities", nullptr), 200);
  unless_blocked_on(fifos, [&] { running.reset(); });
}

}  // namespace
}  // namespace velmor::test
