// What the daemon's children find open: the standard streams they were given and nothing else,
// however many sockets, connections and files the daemon holds when it starts them.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "integration/daemon.hpp"
#include "support/claimed_runs.hpp"
#include "support/descriptors.hpp"
#include "support/fs.hpp"

namespace velmor::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBinding = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4b07";
const std::string kToken = "management-secret";

bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 120s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A connection to the management API that the daemon has accepted and answered once and keeps
// open (keep-alive) while this lives.
support::fs::Fd open_management_connection(const std::string& address) {
  const auto colon = address.rfind(':');
  support::fs::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return {};
  const std::string request = "GET /v1/capabilities HTTP/1.1\r\nHost: " + address +
                              "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return {};
  }
  std::string answer;
  char buffer[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    const auto n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n <= 0) return {};
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  return fd;
}

// One way the daemon starts a child. The reporter stands in for the program the path runs (and
// goes on as `then` when the path needs the real thing to carry on); `trigger` makes the
// running daemon start that child again once its management connection is open.
struct SpawnPath {
  std::string name;
  std::string program;
  std::optional<std::string> then;
  // Daemon environment that points the path at `program` (the reporter's path).
  std::function<std::map<std::string, std::string>(const std::string& program)> environment;
  std::function<void(Daemon&, const FakePlatform&)> trigger;
  // Reports expected once the trigger has worked.
  std::size_t reports = 0;
  // What each standard stream is in the child: "pipe", "null", or "daemon" (the daemon's own).
  std::array<std::string, 3> streams;
};

const std::vector<SpawnPath>& spawn_paths() {
  static const std::vector<SpawnPath> paths = {
      {.name = "Pi worker, first and replacement",
       .program = "bun",
       .then = node_binary(),
       .environment =
           [](const std::string& program) {
             return std::map<std::string, std::string>{{"VELMOR_PI_WORKER", program}};
           },
       // Every Pi Run ends with its worker replaced.
       .trigger =
           [](Daemon& daemon, const FakePlatform& platform) {
             daemon.bind_workspace(kBinding);
             platform.queue_claims(json::array({{{"run", pi_claim(run_id(70), kBinding)}}}));
           },
       .reports = 2,
       .streams = {"pipe", "pipe", "daemon"}},
  };
  return paths;
}

TEST(Descriptors, ChildrenOfTheDaemonGetOnlyTheirStandardStreams) {
  for (const auto& path : spawn_paths()) {
    SCOPED_TRACE(path.name);
    FakePlatform platform;
    serve_start_up(platform);
    Daemon daemon(
        json{{"startup", {{{"send", FakePiWorker::ready_message()}}}},
             {"on_start_run", {{{"send", {{"message_type", "completed"}, {"body", "done"}}}}}}});
    DescriptorReporter reporter(path.program, path.then);
    const auto ready = daemon.temp / "ready";
    RunningDaemon running(
        daemon, platform,
        {"--max-concurrent-runs", "1", "--ready-file", ready, "--capability-mgmt-bind",
         "127.0.0.1:0", "--capability-mgmt-token", kToken},
        path.environment(reporter.program()));
    ASSERT_TRUE(eventually([&] { return !read_file(ready).empty(); }));
    const auto address = json::parse(read_file(ready)).at("management_address").get<std::string>();
    const auto management = open_management_connection(address);
    ASSERT_TRUE(management) << address;

    path.trigger(daemon, platform);
    const auto reports = reporter.wait_for(path.reports);
    ASSERT_GE(reports.size(), path.reports);
    // The daemon is still running here, with its listener, the accepted connection and its own
    // connections open: none of them may be inheritable either.
    const pid_t daemon_pid = reports.back().ppid;
    EXPECT_EQ(inheritable_descriptors(daemon_pid), (std::map<int, std::string>{}));
    std::error_code ec;
    const auto daemon_stderr =
        std::filesystem::read_symlink("/proc/" + std::to_string(daemon_pid) + "/fd/2", ec).string();

    for (const auto& report : reports) {
      std::map<int, std::string> expected;
      for (int stream = 0; stream < 3; ++stream) {
        const auto& kind = path.streams[static_cast<std::size_t>(stream)];
        const auto found = report.descriptors.contains(stream) ? report.descriptors.at(stream) : "";
        if (kind == "daemon") {
          expected[stream] = daemon_stderr;
        } else if (kind == "null") {
          expected[stream] = "/dev/null";
        } else {
          expected[stream] = found.starts_with("pipe:") ? found : "pipe:[...]";
        }
      }
      EXPECT_EQ(report.descriptors, expected) << "pid " << report.pid;
    }
    const auto& result = running.stop();
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
}

}  // namespace
}  // namespace velmor::test
