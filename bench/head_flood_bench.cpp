// What a flood of request heads made of many tiny fields costs one of the daemon's two loopback
// servers, and whether authorised requests are answered meanwhile: 64 connections each send one
// complete head of just under 64 KiB holding about 13,000 fields "a:b", never read the answer,
// and are opened again as soon as the server closes them, for 11 s; an authorised request goes
// out on a fresh connection every 100 ms throughout. Prints the resident memory when idle, its
// peak during the flood (VmHWM, reset by writing 5 to /proc/self/clear_refs just before), what
// stays 30 s after, and the authorised requests' longest wait. Exits 1 when the peak is 64 MiB
// or more over idle, what stays is more than 8 MiB over idle, or an authorised request waited
// 2 s or more or was not answered.
//
//   head_flood_bench management|platform
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   ninja -C build/release head_flood_bench && build/release/bin/head_flood_bench management

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "capabilities/host_capabilities.hpp"
#include "engines/engine_registry.hpp"
#include "management/management_server.hpp"
#include "platform_mcp/platform_mcp.hpp"
#include "support/allocator.hpp"
#include "support/connection_flood.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace velmor;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kConnections = 64;
constexpr std::size_t kHeadBytes = 64 * 1024 - 64;
constexpr auto kFlood = std::chrono::seconds(11);
constexpr auto kBetweenRequests = std::chrono::milliseconds(100);
constexpr auto kSettle = std::chrono::seconds(30);
constexpr double kPeakBoundMiB = 64;
constexpr double kKeptBoundMiB = 8;
constexpr auto kAnswerBound = std::chrono::seconds(2);

// A resident-memory figure of this process from /proc/self/status, in MiB.
double status_mib(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(std::string(field) + ":", 0) == 0) {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
    }
  }
  return 0;
}

// `start` (a request line and its first fields) filled with "a:b" fields to just under 64 KiB.
std::string many_fields(std::string start) {
  while (start.size() + 5 + 2 <= kHeadBytes) start += "a:b\r\n";
  return start + "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  velmor::support::keep_two_malloc_arenas();
  const std::string_view server = argc > 1 ? argv[1] : "";
  if (server != "management" && server != "platform") {
    std::fprintf(stderr, "usage: head_flood_bench management|platform\n");
    return 2;
  }
  const fs::path dir =
      fs::temp_directory_path() / ("velmor-head-flood-bench-" + support::Uuid::v4().to_string());
  support::Runtime runtime(4);
  auto store = capabilities::HostCapabilities::open(dir / "capabilities");
  if (!store) {
    std::fprintf(stderr, "capability store: %s\n", store.error().full().c_str());
    return 1;
  }
  const auto host = support::Uuid::v4();
  int port = 0;
  std::string authorised;
  std::string flooding;
  std::size_t places = 0;
  std::optional<platform_mcp::PlatformMcp> platform;
  runtime.block_on([&]() -> asio::awaitable<void> {
    if (server == "management") {
      management::ManagementConfig config{"127.0.0.1:0", "bench-token", "http://127.0.0.1:9",
                                          "host-secret", host};
      management::ManagementOptions options;
      options.re_report_interval = std::chrono::hours(24);
      auto starting = management::spawn_management_server(
          config, engines::EngineRegistry{nlohmann::json::array()}, *store, nullptr, options);
      auto started = co_await std::move(starting);
      if (!started || !*started) co_return;
      const auto& address = (*started)->address;
      port = std::stoi(address.substr(address.rfind(':') + 1));
      authorised =
          "GET /capabilities HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer bench-token\r\n\r\n";
      flooding = many_fields("GET /capabilities HTTP/1.1\r\nHost: x\r\n");
      places = 32;
      co_return;
    }
    protocol::ClaimedRun run;
    run.run_id = support::Uuid::v7();
    run.task_operations_allowed = true;
    auto starting = platform_mcp::PlatformMcp::start(
        run, {"http://127.0.0.1:9", "host-secret", host}, std::nullopt);
    auto started = co_await std::move(starting);
    if (!started) co_return;
    platform.emplace(std::move(*started));
    const auto& url = platform->url();
    port = std::stoi(url.substr(url.rfind(':') + 1));
    const std::string address = url.substr(7, url.rfind('/') - 7);
    const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
    authorised = "POST /mcp HTTP/1.1\r\nHost: " + address + "\r\nAuthorization: Bearer " +
                 platform->token() +
                 "\r\nContent-Type: application/json\r\nAccept: application/json\r\n"
                 "Content-Length: " +
                 std::to_string(ping.size()) + "\r\n\r\n" + ping;
    flooding = many_fields("POST /mcp HTTP/1.1\r\nHost: " + address + "\r\n");
    places = 16;
  }());
  if (port == 0) {
    std::fprintf(stderr, "the %s server did not start\n", std::string(server).c_str());
    return 1;
  }

  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idle = status_mib("VmRSS");
  // The peak counts from here.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::size_t asked = 0;
  std::size_t answered = 0;
  auto longest = Clock::duration::zero();
  const test::FloodPlan plan{test::FloodPlan::Kind::unread_refusals, port, kConnections, flooding};
  const auto first = test::answer_under_flood(
      std::string(server) + ": heads of many fields", plan, places, authorised, [&] {
        const auto end = Clock::now() + kFlood;
        while (Clock::now() < end) {
          const auto sent = Clock::now();
          test::RawConnection connection(port, std::chrono::milliseconds(250),
                                         std::chrono::seconds(30));
          const auto response = connection.exchange(authorised);
          longest = std::max(longest, Clock::now() - sent);
          ++asked;
          if (response.status == 200) ++answered;
          std::this_thread::sleep_for(kBetweenRequests);
        }
      });
  const double peak = status_mib("VmHWM");
  const double right_after = status_mib("VmRSS");
  std::this_thread::sleep_for(kSettle);
  const double after = status_mib("VmRSS");
  const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();

  std::printf("server: %s\n", std::string(server).c_str());
  std::printf("head: %zu bytes, %zu fields\n", flooding.size(),
              static_cast<std::size_t>(std::count(flooding.begin(), flooding.end(), '\n')) - 2);
  std::printf("RSS idle:                    %7.1f MiB\n", idle);
  std::printf("RSS peak during the flood:   %7.1f MiB (+%.1f; allowed +%.0f)\n", peak, peak - idle,
              kPeakBoundMiB);
  std::printf("RSS when the flood ended:    %7.1f MiB\n", right_after);
  std::printf("RSS 30 s after:              %7.1f MiB (+%.1f; allowed +%.0f)\n", after,
              after - idle, kKeptBoundMiB);
  std::printf("authorised requests: %zu of %zu answered, longest %lld ms (allowed %lld ms)\n",
              answered + (first.response.status == 200 ? 1 : 0), asked + 1,
              static_cast<long long>(std::max<long long>(longest_ms, first.waited.count())),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerBound).count()));
  platform.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  bool ok = true;
  if (!first.held || first.response.status != 200 || answered != asked || longest >= kAnswerBound ||
      first.waited >= kAnswerBound) {
    std::printf("FAIL: an authorised request was not answered within %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerBound).count()));
    ok = false;
  }
  if (peak - idle >= kPeakBoundMiB) {
    std::printf("FAIL: the flood's peak was too high\n");
    ok = false;
  }
  if (after - idle > kKeptBoundMiB) {
    std::printf("FAIL: the flood's memory was not given back\n");
    ok = false;
  }
  return ok ? 0 : 1;
}
