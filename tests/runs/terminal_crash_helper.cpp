// A stand-in for the daemon's delivery path, for crash tests: opens the stores and the delivery
// the way the start-up does, optionally takes a Run's artifacts and enqueues its result, then runs
// delivery passes until nothing of this host is left. Tests kill it with SIGKILL part-way.
//
//   runs_crash_helper <server url> <capability dir> <host id> <run id> <mode>
//   mode: "text" (enqueue a text result), "text-kill" (the same, then SIGKILL to itself before
//         any delivery), "channel" (a text result with one channel artifact), "deliver"
//         (enqueue nothing)

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runs/terminal_delivery.hpp"
#include "support/eventually.hpp"
#include "support/runtime.hpp"

namespace asio = boost::asio;
using namespace velmor;

namespace {

asio::awaitable<int> run(runs::ServerConfig config, std::filesystem::path capability_dir,
                         support::Uuid run_id, std::string mode) {
  support::http::Client client;
  auto artifacts = runs::ArtifactStore::open(capability_dir / "artifacts");
  if (!artifacts) {
    std::fprintf(stderr, "%s\n", support::error_report(artifacts.error()).c_str());
    co_return 1;
  }
  runs::TerminalDeliveryOptions options;
  options.worker_interval = std::chrono::milliseconds(20);
  // The server answers: its requests are never cut short, however slow the machine.
  options.identity_timeout = test::kHangLimit;
  options.terminal_timeout = test::kHangLimit;
  auto delivery = co_await runs::TerminalDelivery::open(
      client, config, *artifacts, capability_dir / "terminal-submissions", options);
  if (!delivery) {
    std::fprintf(stderr, "%s\n", support::error_report(delivery.error()).c_str());
    co_return 1;
  }
  if (mode != "deliver") {
    runs::ArtifactDelivery delivery_mode = runs::ArtifactDelivery::host_local;
    std::vector<runs::ArtifactDeclaration> declarations;
    const auto output = capability_dir / "output";
    if (mode == "channel") {
      std::filesystem::create_directories(output);
      std::FILE* file = std::fopen((output / "report.txt").c_str(), "w");
      std::fputs("artifact bytes", file);
      std::fclose(file);
      delivery_mode = runs::ArtifactDelivery::channel;
      declarations.push_back({"report.txt", "report.txt"});
    }
    auto snapshot = (*artifacts)->snapshot(run_id, delivery_mode, output, declarations);
    if (!snapshot) co_return 1;
    auto saved = (*delivery)->enqueue(run_id, protocol::terminal_candidate::Text{"final answer"});
    if (!saved) {
      std::fprintf(stderr, "%s\n", support::error_report(saved.error()).c_str());
      co_return 1;
    }
    std::printf("saved\n");
    std::fflush(stdout);
    if (mode == "text-kill") std::raise(SIGKILL);
  }
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto pass = co_await (*delivery)->attempt_due(client, config);
    if (!pass) co_return 1;
    auto left = (*delivery)->pending_ids();
    if (!left) co_return 1;
    if (left->empty()) break;
    pause.expires_after(options.worker_interval);
    co_await pause.async_wait(asio::use_awaitable);
  }
  std::printf("delivered\n");
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s <server url> <capability dir> <host id> <run id> <mode>\n",
                 argv[0]);
    return 2;
  }
  runs::ServerConfig config{argv[1], *support::Uuid::parse(argv[3]), "crash-helper-bearer"};
  support::Runtime runtime(2);
  return runtime.block_on(run(config, argv[2], *support::Uuid::parse(argv[4]), argv[5]));
}
