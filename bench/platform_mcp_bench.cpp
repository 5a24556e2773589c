// One tools/call of "velmor_task_operation" through a Run's platform MCP server, as an agent makes
// it (one keep-alive connection, one POST per call), against a fake platform server in the same
// process that answers every task operation at once with a fixed receipt.
//
// Reported over 1000 calls (after 50 to warm up): the median and 90th percentile of the whole
// call as the agent sees it, the median time the fake server spent in its handler, and the host's
// own median time beyond it (call minus handler).
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON -DVELMOR_TESTS=OFF
//   ninja -C build-bench platform_mcp_bench
//   build-bench/bin/platform_mcp_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform_mcp/platform_mcp.hpp"
#include "support/http_server.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"
#include "server_bench_main.hpp"

namespace {

namespace asio = boost::asio;
namespace http = velmor::support::http;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 50;
constexpr int kCalls = 1000;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_TaskOperationCall(benchmark::State& state) {
  velmor::support::Runtime runtime(2);
  std::vector<double> calls;
  std::vector<double> handler_times;
  std::mutex handler_mutex;
  std::string failure;

  runtime.block_on([&]() -> asio::awaitable<void> {
    // The fake platform server: a receipt at once for every task operation.
    auto fake = http::Server::bind(runtime.executor(), "127.0.0.1:0");
    if (!fake) {
      failure = fake.error().full();
      co_return;
    }
    const std::string fake_url = "http://" + fake->local_address();
    const std::string receipt =
        R"({"disposition":"accepted","task_id":"6f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b","revision":3,"state":"open"})";
    http::Handler answer = [&, receipt](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
      const auto started = Clock::now();
      auto response = http::ServerResponse::json(200, receipt);
      const std::chrono::duration<double, std::micro> spent = Clock::now() - started;
      {
        std::lock_guard lock(handler_mutex);
        handler_times.push_back(spent.count());
      }
      co_return response;
    };
    asio::co_spawn(runtime.executor(), fake->serve(std::move(answer)), asio::detached);

    velmor::protocol::ClaimedRun run;
    run.run_id = velmor::support::Uuid::v7();
    run.task_operations_allowed = true;
    auto starting = velmor::platform_mcp::PlatformMcp::start(
        run, {fake_url, "host-secret", velmor::support::Uuid::v7()}, std::nullopt);
    auto started = co_await std::move(starting);
    if (!started) {
      failure = started.error().full();
      co_return;
    }
    std::optional<velmor::platform_mcp::PlatformMcp> server(std::move(*started));

    auto measuring = velmor::support::await_blocking([&] {
      const auto& url = server->url();
      const int port = std::stoi(url.substr(url.rfind(':') + 1));
      const std::string host = url.substr(7, url.rfind('/') - 7);
      const json arguments = {{"operation_id", "5f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"},
                              {"operation",
                               {{"summary", "Reopened"},
                                {"task_id", "6f0c6b1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b"},
                                {"expected_revision", 2},
                                {"operation", "reopen"}}}};
      const std::string body = json({{"jsonrpc", "2.0"},
                                     {"id", 1},
                                     {"method", "tools/call"},
                                     {"params", {{"name", "velmor_task_operation"}, {"arguments", arguments}}}})
                                   .dump();
      const std::string request = "POST /mcp HTTP/1.1\r\nHost: " + host +
                                  "\r\nAuthorization: Bearer " + server->token() +
                                  "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                                  "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      // One keep-alive connection, as an agent's MCP client holds it.
      velmor::test::RawConnection agent(port);
      for (int i = 0; i < kWarmUp + kCalls; ++i) {
        const auto started = Clock::now();
        const auto answer = agent.exchange(request).body;
        const std::chrono::duration<double, std::micro> spent = Clock::now() - started;
        if (answer.find(R"(\"disposition\":\"accepted\")") == std::string::npos) {
          failure = "unexpected answer: " + answer;
          return;
        }
        if (i >= kWarmUp) calls.push_back(spent.count());
      }
    });
    co_await std::move(measuring);
  }());

  for (auto _ : state) {
  }
  if (!failure.empty() || calls.empty()) {
    state.SkipWithError(failure.empty() ? "no calls measured" : failure.c_str());
    return;
  }
  std::vector<double> measured_handlers(handler_times.end() - kCalls, handler_times.end());
  const double call_median = median(calls);
  const double handler_median = median(measured_handlers);
  state.counters["call_median_us"] = call_median;
  state.counters["call_p90_us"] = percentile(calls, 0.9);
  state.counters["fake_server_median_us"] = handler_median;
  state.counters["host_median_us"] = call_median - handler_median;
}

BENCHMARK(BM_TaskOperationCall)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

VELMOR_SERVER_BENCHMARK_MAIN();
