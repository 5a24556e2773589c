// Requests per second of GET /capabilities through the loopback management server with 100
// installed skills: one connection per request (the desktop application's pattern), answered
// by the daemon's own server and routes over a real capability store.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   ninja -C build-bench capabilities_route_bench && build-bench/bin/capabilities_route_bench
// The store is made under $TMPDIR and removed at exit.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "capabilities/host_capabilities.hpp"
#include "management/management_server.hpp"
#include "support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmor;

constexpr int kSkills = 100;
int g_port = 0;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// 100 skills, each inspected from its directory and installed.
std::shared_ptr<capabilities::HostCapabilities> store_with_skills(const fs::path& base) {
  auto store = capabilities::HostCapabilities::open(base / "capabilities");
  if (!store) std::abort();
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    const fs::path dir = base / "sources" / name;
    write(dir / "SKILL.md", "---\nname: " + name + "\ndescription: Skill number " +
                                std::to_string(i) + "\n---\n# Use it\n");
    write(dir / "notes.md", std::string(2048, 'n'));
    const capabilities::SkillSource source{capabilities::SkillSourceKind::local_directory,
                                           dir.string(), std::nullopt};
    auto preview = (*store)->inspect_skill_source(source, dir, std::nullopt);
    if (!preview) std::abort();
    if (!(*store)->install_skill_inspection(preview->inspection_id, preview->content_digest)) {
      std::abort();
    }
  }
  return *store;
}

// One GET /capabilities on a fresh connection; the answer's byte count.
std::size_t get_capabilities() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(g_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  static const std::string request =
      "GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench-token\r\n"
      "Connection: close\r\n\r\n";
  if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    std::abort();
  }
  std::size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    total += static_cast<std::size_t>(n);
  ::close(fd);
  if (total < 12 || std::string_view(buffer, 12) == "HTTP/1.1 401") std::abort();
  return total;
}

void BM_GetCapabilities(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes += get_capabilities();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["answer_bytes"] =
      static_cast<double>(bytes) /
      static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_GetCapabilities)->UseRealTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmpdir = std::getenv("TMPDIR");
  std::string base_pattern =
      (fs::path(tmpdir != nullptr ? tmpdir : "/tmp") / "velmor-bench-capabilities-XXXXXX").string();
  if (::mkdtemp(base_pattern.data()) == nullptr) return 1;
  const fs::path base(base_pattern);
  int status = 0;
  {
    support::Runtime runtime{2};
    auto store = store_with_skills(base);
    status = runtime.block_on([&]() -> boost::asio::awaitable<int> {
      management::ManagementConfig config{
          "127.0.0.1:0", "bench-token", "http://127.0.0.1:9", "host-secret",
          *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b")};
      management::ManagementOptions options;
      options.re_report_interval = std::chrono::hours(24);
      auto starting = management::spawn_management_server(
          config, engines::EngineRegistry{nlohmann::json::array({{{"engine_protocol", "pi"}}})},
          store, nullptr, options);
      auto started = co_await std::move(starting);
      if (!started || !*started) co_return 1;
      const auto& address = (*started)->address;
      g_port = std::stoi(address.substr(address.rfind(':') + 1));
      auto running = support::await_blocking([] { benchmark::RunSpecifiedBenchmarks(); });
      co_await std::move(running);
      co_return 0;
    }());
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  benchmark::Shutdown();
  return status;
}
