// How long an authorised request waits at the daemon's two loopback servers while local clients
// without the token flood them, at a scale the test suite cannot afford:
//
// - full listen queue: 4,000 idle connections beside the places (each one the server closes is
//   opened again at once, so the kernel's accept queue stays near full, never overflowing the
//   backlog of 4,096), at the management API (32 places) and at a Run's platform MCP server (16);
// - unread refusals: 132 and 332 connections each sending a tokenless POST with a 2,000,000-byte
//   body naming one unknown field, never reading the answer, at the management API; here also
//   the process's resident memory: its peak growth during the flood and what stays after it;
// - unread refusals of large answers: 12 connections each sending a small tokenless POST whose
//   refusal is 6 MiB, more than the client's window and the server's send buffer hold, and never
//   reading it, at the servers' shared HTTP layer with 8 places (the HTTP server test's flood;
//   places free only by closing such connections for room).
//
// Each figure is over 13 rounds, one flood each: the median and longest wait, and how many rounds
// waited over 2 s.
//
// Run from a Release build without sanitizers (the open-file limit must allow 5,000 sockets):
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   ninja -C build/release listen_queue_bench && build/release/bin/listen_queue_bench

#include <benchmark/benchmark.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capabilities/host_capabilities.hpp"
#include "management/management_server.hpp"
#include "platform_mcp/platform_mcp.hpp"
#include "support/allocator.hpp"
#include "support/connection_flood.hpp"
#include "support/http_server.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velmor;

constexpr int kRounds = 13;
constexpr std::size_t kQueued = 4'000;
// The server keeps closing idle connections and the flood opening them again: most of them,
// never quite all, are connected at any one moment.
constexpr std::size_t kQueuedHeld = kQueued - kQueued / 20;

int g_management_port = 0;
int g_platform_port = 0;
int g_http_port = 0;
std::string g_platform_request;

const std::string kManagementRequest =
    "GET /capabilities HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench-token\r\n\r\n";

// A resident-memory figure of this process from /proc/self/status, in MiB.
double status_mib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0)
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
  }
  return 0;
}

// Runs `kRounds` floods of `plan`, each until it holds `holding`, sending `request` under each;
// reports the waits on `state` and prints each under `name`.
void flood_rounds(benchmark::State& state, const std::string& name, const test::FloodPlan& plan,
                  std::size_t holding, const std::string& request) {
  std::vector<double> waits;
  std::vector<double> queued;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      const auto answer = test::answer_under_flood(name, plan, holding, request);
      if (!answer.held) {
        state.SkipWithError("the flood did not hold the server");
        return;
      }
      if (answer.response.status != 200) {
        const auto error = "the request was answered with status " +
                           std::to_string(answer.response.status) + ": " + answer.response.body;
        state.SkipWithError(error.c_str());
        return;
      }
      waits.push_back(static_cast<double>(answer.waited.count()));
      if (answer.queued) queued.push_back(static_cast<double>(*answer.queued));
    }
  }
  std::sort(waits.begin(), waits.end());
  state.counters["wait_median_ms"] = waits[waits.size() / 2];
  state.counters["wait_max_ms"] = waits.back();
  state.counters["rounds_over_2s"] = static_cast<double>(
      std::count_if(waits.begin(), waits.end(), [](double ms) { return ms > 2'000; }));
  if (!queued.empty()) {
    state.counters["queued_min"] = *std::min_element(queued.begin(), queued.end());
  }
}

void BM_FullListenQueue_Management(benchmark::State& state) {
  const test::FloodPlan plan{test::FloodPlan::Kind::idle, g_management_port, kQueued};
  flood_rounds(state, "management API, full listen queue", plan, kQueuedHeld, kManagementRequest);
}
BENCHMARK(BM_FullListenQueue_Management)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FullListenQueue_PlatformMcp(benchmark::State& state) {
  const test::FloodPlan plan{test::FloodPlan::Kind::idle, g_platform_port, kQueued};
  flood_rounds(state, "platform MCP server, full listen queue", plan, kQueuedHeld,
               g_platform_request);
}
BENCHMARK(BM_FullListenQueue_PlatformMcp)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_UnreadRefusals_Management(benchmark::State& state) {
  const std::string body = "{\"" + std::string(2'000'000 - 6, 'z') + "\":1}";
  const std::string refusal =
      "POST /capability-manager/requirements/preflight HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const test::FloodPlan plan{test::FloodPlan::Kind::unread_refusals, g_management_port,
                             static_cast<std::size_t>(state.range(0)), refusal};
  // The peak resident size counts from here (writing 5 to clear_refs resets it).
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = status_mib("VmRSS");
  flood_rounds(state, "management API, unread refusals", plan, 32, kManagementRequest);
  state.counters["rss_before_mib"] = before;
  state.counters["rss_peak_mib"] = status_mib("VmHWM");
  state.counters["rss_after_mib"] = status_mib("VmRSS");
}
BENCHMARK(BM_UnreadRefusals_Management)
    ->Arg(132)
    ->Arg(332)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The HTTP layer alone, as the HTTP server test floods it: 8 places, and a head deadline no round
// reaches, so that a place frees only when the server closes a flood connection for room.
constexpr std::size_t kHttpPlaces = 8;
const std::string kHttpRequest = "GET /ok HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ok\r\n\r\n";

support::http::ServerOptions http_options() {
  support::http::ServerOptions options;
  options.max_connections = kHttpPlaces;
  options.head_timeout = std::chrono::minutes(10);
  options.authorized = [](const support::http::ServerRequest& head) {
    return head.header("authorization") == "Bearer ok";
  };
  return options;
}

asio::awaitable<support::http::ServerResponse> http_answer(support::http::ServerRequest request) {
  if (request.header("authorization") != "Bearer ok") {
    co_return support::http::ServerResponse{401, {}, std::string(6 << 20, 'r')};
  }
  co_return support::http::ServerResponse{200, {}, "ok"};
}

void BM_UnreadRefusalsOfLargeAnswers_Http(benchmark::State& state) {
  const std::string loud =
      "POST /loud HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b');
  const test::FloodPlan plan{test::FloodPlan::Kind::unread_refusals, g_http_port, kHttpPlaces + 4,
                             loud};
  flood_rounds(state, "HTTP server, unread refusals of large answers", plan, kHttpPlaces,
               kHttpRequest);
}
BENCHMARK(BM_UnreadRefusalsOfLargeAnswers_Http)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  velmor::support::keep_two_malloc_arenas();
  benchmark::Initialize(&argc, argv);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base_pattern =
      (fs::path(tmpdir != nullptr ? tmpdir : "/tmp") / "velmor-bench-queue-XXXXXX").string();
  if (::mkdtemp(base_pattern.data()) == nullptr) return 1;
  const fs::path base(base_pattern);
  int status = 0;
  {
    support::Runtime runtime{2};
    auto store = capabilities::HostCapabilities::open(base / "capabilities");
    if (!store) return 1;
    auto http_server = support::http::Server::bind(runtime.executor(), "127.0.0.1:0");
    if (!http_server) return 1;
    const auto http_address = http_server->local_address();
    g_http_port = std::stoi(http_address.substr(http_address.rfind(':') + 1));
    status = runtime.block_on([&]() -> asio::awaitable<int> {
      const auto host = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
      management::ManagementConfig config{"127.0.0.1:0", "bench-token", "http://127.0.0.1:9",
                                          "host-secret", host};
      management::ManagementOptions options;
      options.re_report_interval = std::chrono::hours(24);
      auto starting = management::spawn_management_server(
          config, engines::EngineRegistry{nlohmann::json::array({{{"engine_protocol", "pi"}}})},
          *store, nullptr, options);
      auto started = co_await std::move(starting);
      if (!started || !*started) co_return 1;
      const auto& address = (*started)->address;
      g_management_port = std::stoi(address.substr(address.rfind(':') + 1));

      protocol::ClaimedRun run;
      run.run_id = support::Uuid::v7();
      run.task_operations_allowed = true;
      auto starting_mcp = platform_mcp::PlatformMcp::start(
          run, {"http://127.0.0.1:9", "host-secret", host}, std::nullopt);
      auto mcp = co_await std::move(starting_mcp);
      if (!mcp) co_return 1;
      const auto& url = mcp->url();
      g_platform_port = std::stoi(url.substr(url.rfind(':') + 1));
      const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
      g_platform_request = "POST /mcp HTTP/1.1\r\nHost: " + url.substr(7, url.rfind('/') - 7) +
                           "\r\nAuthorization: Bearer " + mcp->token() +
                           "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(ping.size()) + "\r\n\r\n" + ping;

      using namespace asio::experimental::awaitable_operators;
      auto serving = http_server->serve(http_answer, http_options());
      auto running = support::await_blocking([] { benchmark::RunSpecifiedBenchmarks(); });
      co_await (std::move(serving) || std::move(running));
      co_return 0;
    }());
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  benchmark::Shutdown();
  return status;
}
