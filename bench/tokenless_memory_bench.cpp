// What a flood of tokenless requests costs the management API in resident memory, and whether it
// is given back: 64 connections at once, each sending a POST without the token whose body is
// 2,000,000 bytes (one array of 999,990 zeros, then one 2 MB name, then nested records), never
// reading the answer, while an authorised request is sent under each flood. Prints the resident
// memory before, its peak during the floods, and 30 s after the last; exits 1 when what stays
// after is more than 8 MiB above what was there before, or when an authorised request was not
// answered.
//
// The server gives what the floods freed back to the system once they go quiet, as in the daemon.
// Run from a Release build without sanitizers:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   ninja -C build/release tokenless_memory_bench && build/release/bin/tokenless_memory_bench

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "capabilities/host_capabilities.hpp"
#include "engines/engine_registry.hpp"
#include "management/management_server.hpp"
#include "support/allocator.hpp"
#include "support/connection_flood.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"
#include "tokenless_floods.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velmor;

constexpr std::size_t kConnections = 64;
constexpr std::size_t kBodyBytes = 2'000'000;
constexpr int kRoundsPerShape = 2;
constexpr auto kSettle = std::chrono::seconds(30);
constexpr double kAllowedMiB = 8;

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024;
  }
  return 0;
}

}  // namespace

int main() {
  velmor::support::keep_two_malloc_arenas();
  const auto floods = bench::tokenless_floods(kBodyBytes);

  const fs::path dir = fs::temp_directory_path() / ("velmor-tokenless-bench-" +
                                                    support::Uuid::v4().to_string());
  support::Runtime runtime(4);
  auto store = capabilities::HostCapabilities::open(dir / "capabilities");
  if (!store) {
    std::fprintf(stderr, "capability store: %s\n", store.error().full().c_str());
    return 1;
  }
  engines::EngineRegistry registry{nlohmann::json::array()};
  const auto host = support::Uuid::v4();
  int port = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    management::ManagementConfig config{"127.0.0.1:0", "bench-token", "http://127.0.0.1:9",
                                        "host-secret", host};
    auto starting = management::spawn_management_server(config, registry, *store, nullptr, {});
    auto started = co_await std::move(starting);
    if (started && *started) {
      const auto& address = (*started)->address;
      port = std::stoi(address.substr(address.rfind(':') + 1));
    }
  }());
  if (port == 0) {
    std::fprintf(stderr, "the management API did not start\n");
    return 1;
  }
  const std::string authorised =
      "GET /capabilities HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench-token\r\n\r\n";

  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = rss_mib();
  std::atomic<bool> sampling{true};
  std::atomic<double> peak{before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), rss_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  bool answered = true;
  for (const auto& [shape, request] : floods) {
    for (int round = 0; round < kRoundsPerShape; ++round) {
      const test::FloodPlan plan{test::FloodPlan::Kind::unread_refusals, port, kConnections,
                                 request};
      const auto answer = test::answer_under_flood(shape, plan, 32, authorised);
      if (!answer.held || answer.response.status != 200) answered = false;
    }
  }
  sampling = false;
  sampler.join();
  const double right_after = rss_mib();
  // How soon it is back: the give-back promises a quiet second, then the trim.
  const auto ended = std::chrono::steady_clock::now();
  std::optional<double> back_after;
  while (std::chrono::steady_clock::now() - ended < kSettle) {
    if (!back_after && rss_mib() - before <= kAllowedMiB) {
      back_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const double after = rss_mib();
  std::printf("RSS before the floods:       %7.1f MiB\n", before);
  std::printf("RSS peak during the floods:  %7.1f MiB (+%.1f)\n", peak.load(), peak - before);
  std::printf("RSS when the floods ended:   %7.1f MiB\n", right_after);
  std::printf("RSS 30 s after:              %7.1f MiB (+%.1f; allowed +%.0f)\n", after,
              after - before, kAllowedMiB);
  if (back_after) {
    std::printf("back within %.0f MiB after:    %7.1f s\n", kAllowedMiB, *back_after);
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  if (!answered) {
    std::printf("FAIL: an authorised request was not answered under a flood\n");
    return 1;
  }
  if (after - before > kAllowedMiB) {
    std::printf("FAIL: the floods' memory was not given back\n");
    return 1;
  }
  return 0;
}
