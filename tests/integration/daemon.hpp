#pragma once

// The built daemon against the fake platform server and the fake Pi worker, in a private
// temporary directory (its TMPDIR: lock, scratch and capability directories all live there).

#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/fake_pi_worker.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"

namespace velmor::test {

inline constexpr const char* kHost = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kServer = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4aff";

inline nlohmann::json identity_route() {
  return {{"status", 200}, {"body", {{"id", kServer}, {"extra", 1}}}};
}

// The two start-up routes a daemon needs to reach its run slots: the server's identity and no
// Runs left active.
inline void serve_start_up(FakePlatform& platform) {
  platform.set_route("GET /runtime/v1/identity", identity_route());
  platform.set_route("GET /runtime/v1/runs/active",
                     {{"status", 200}, {"body", {{"run_ids", nlohmann::json::array()}}}});
}

// The port of the management API, from the ready file a daemon wrote.
inline int management_port(const std::filesystem::path& ready) {
  const std::string address = nlohmann::json::parse(read_file(ready)).at("management_address");
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// A request to the management API at `port` under `token`; a body that is not null goes as JSON.
inline std::pair<int, std::string> management_call(int port, const std::string& token,
                                                   const std::string& method,
                                                   const std::string& path,
                                                   const nlohmann::json& body = nullptr) {
  std::vector<std::string> headers{"Authorization: Bearer " + token};
  if (!body.is_null()) headers.emplace_back("Content-Type: application/json");
  return simple_http(port, method, path, body.is_null() ? "" : body.dump(), headers);
}

// A run id for tests: 0190a1b2-c3d4-7e5f-8a9b-<n, twelve digits>.
inline std::string run_id(int n) {
  char text[64];
  std::snprintf(text, sizeof text, "0190a1b2-c3d4-7e5f-8a9b-%012d", n);
  return text;
}

// The trace events the server received for `run`, in order.
inline std::vector<nlohmann::json> trace_events(const FakePlatform& platform, const std::string& run) {
  std::vector<nlohmann::json> out;
  for (const auto& request : platform.requests("POST /runtime/v1/runs/" + run + "/trace")) {
    for (const auto& event : request["json"]["events"]) out.push_back(event);
  }
  return out;
}

// The task operation that Run tests ask the platform for, under kOperationId.
inline constexpr const char* kOperationId = "5f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";
inline nlohmann::json reopen_operation() {
  return {{"summary", "Reopened"},
          {"task_id", "6f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"},
          {"expected_revision", 2},
          {"operation", "reopen"},
          {"reason", "more to do"}};
}

// The server's receipt for that operation; `accept_task_operations` answers every task
// operation of `run` with it.
inline nlohmann::json accepted_receipt() {
  return {{"disposition", "accepted"},
          {"task_id", "6f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"},
          {"revision", 3},
          {"state", "open"}};
}
inline void accept_task_operations(FakePlatform& platform, const std::string& run) {
  platform.set_route("POST /runtime/v1/runs/" + run + "/task-operations",
                     {{"status", 200}, {"body", accepted_receipt()}});
}

// The terminal candidates the server received for `run`, in order.
inline std::vector<nlohmann::json> candidates(const FakePlatform& platform, const std::string& run) {
  std::vector<nlohmann::json> out;
  for (const auto& request : platform.requests("POST /runtime/v1/runs/" + run + "/terminal")) {
    out.push_back(request["json"]["candidate"]);
  }
  return out;
}

struct Daemon {
  // Each worker says on standard error that it started, then reports ready.
  static nlohmann::json default_scenario() {
    return {{"startup",
             {{{"stderr", "fake-worker-started"}}, {{"send", FakePiWorker::ready_message()}}}}};
  }

  explicit Daemon(const nlohmann::json& scenario = default_scenario()) : worker(scenario) {}

  TempDir temp;
  FakePiWorker worker;

  std::map<std::string, std::string> env(const FakePlatform& platform) const {
    // The Runs' engine sessions stay in the test's own directory, never the user's.
    return base_env({{"TMPDIR", temp.path()},
                     {"VELMOR_RUNTIME_STATE_DIR", (std::filesystem::path(temp.path()) / "state").string()},
                     {"VELMOR_HOST_ID", kHost},
                     {"VELMOR_HOST_BEARER", "host-secret"},
                     {"VELMOR_SERVER_URL", platform.url() + "//"},
                     {"VELMOR_PI_WORKER", node_binary()},
                     {"VELMOR_PI_WORKER_SCRIPT", worker.script()}});
  }

  // The default capability directory of the test host.
  std::filesystem::path capability_dir() const {
    return std::filesystem::path(temp.path()) / "velmor-host-capabilities" / kHost;
  }
  // Where the Runs' scratch directories go.
  std::filesystem::path scratch_parent() const {
    return std::filesystem::path(temp.path()) / "velmor-run-scratch" / kHost;
  }

  // Binds `binding_id` of a workspace to a new working directory and returns that directory.
  std::filesystem::path bind_workspace(const std::string& binding_id) const {
    const auto work = std::filesystem::path(temp.path()) / ("work-" + binding_id);
    std::filesystem::create_directories(work);
    const auto directory = capability_dir() / "directories";
    std::filesystem::create_directories(directory);
    write_file((directory / (binding_id + ".json")).string(),
               nlohmann::json({{"workspace_id", "7c2d9e4f-1a3b-4c5d-8e6f-0a1b2c3d4e5f"},
                               {"directory_binding_id", binding_id},
                               {"path", work.string()}})
                   .dump());
    return work;
  }
};

}  // namespace velmor::test

namespace velmor::test {

// The daemon under supervision in a background thread: it runs until `stop` is called (its
// standard input then ends), so a test can act while it runs. `env` adds to or replaces the
// daemon's usual environment. With `stderr_file`, the daemon's log goes there as it is written
// (and not into the result).
class RunningDaemon {
 public:
  RunningDaemon(const Daemon& daemon, const FakePlatform& platform,
                std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                const std::string& stderr_file = "")
      : stop_file_(daemon.temp / "stop-daemon") {
    std::string command = "while [ ! -e '" + stop_file_ + "' ]; do sleep 0.05; done | exec '" +
                          std::string(VELMOR_DAEMON_BINARY) + "' --supervised-by-stdin";
    for (const auto& arg : args) command += " '" + arg + "'";
    if (!stderr_file.empty()) command += " 2>>'" + stderr_file + "'";
    env.merge(daemon.env(platform));
    thread_ = std::thread([this, command, env = std::move(env)] {
      result_ = run_process({"/bin/sh", "-c", command}, {.env = env});
    });
  }
  ~RunningDaemon() { stop(); }

  // Ends the daemon's standard input and waits for it to exit.
  const ProcessResult& stop() {
    if (thread_.joinable()) {
      write_file(stop_file_, "");
      thread_.join();
    }
    return result_;
  }

 private:
  std::string stop_file_;
  std::thread thread_;
  ProcessResult result_;
};

}  // namespace velmor::test
