// Requests per second of GET /capabilities through the loopback management server with 200
// installed skills and 50 installed plugins: one connection per request (the desktop
// application's pattern), answered by the daemon's own server and routes over a real capability
// store. Beside it, what a request head of about 60 KB costs the same server without the token
// (answered 401), and with a Transfer-Encoding beside a Content-Length (answered 400, read to
// the head's end): the process's CPU time per request, client and server together.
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
#include "plugins/plugin_library.hpp"
#include "support/allocator.hpp"
#include "support/runtime.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmor;

constexpr int kSkills = 200;
constexpr int kPlugins = 50;
int g_port = 0;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// 200 skills, each inspected from its directory and installed, and 50 plugins likewise.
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
  auto library = plugins::PluginLibrary::open((*store)->library());
  if (!library) std::abort();
  for (int i = 0; i < kPlugins; ++i) {
    const std::string name = "plugin-" + std::to_string(i);
    const fs::path dir = base / "plugins" / name;
    write(dir / ".claude-plugin/plugin.json",
          R"({"name":")" + name + R"(","version":"1.0.0","description":"Plugin number )" +
              std::to_string(i) + R"(","author":{"name":"Bench"}})");
    write(dir / "skills/s/SKILL.md", "---\nname: s\ndescription: A plugin's skill\n---\nbody\n");
    auto inspection = library->inspect_directory(
        plugins::PluginSource{plugins::PluginSourceKind::local_directory, dir.string()}, dir,
        std::nullopt);
    if (!inspection) std::abort();
    if (!library->install(inspection->inspection_id, inspection->content_digest)) std::abort();
  }
  return *store;
}

// Sends `request` on a fresh connection and reads the answer until the server closes; its byte
// count. Aborts on an answer whose status line does not begin with `status`.
std::size_t send_and_read(const std::string& request, std::string_view status) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(g_port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) std::abort();
  for (std::size_t sent = 0; sent < request.size();) {
    const auto n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  std::size_t total = 0;
  char buffer[65536];
  std::string head;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    if (head.size() < status.size()) head.append(buffer, static_cast<std::size_t>(n));
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!head.starts_with(status)) std::abort();
  return total;
}

std::size_t get_capabilities() {
  static const std::string request =
      "GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench-token\r\n"
      "Connection: close\r\n\r\n";
  return send_and_read(request, "HTTP/1.1 200");
}

// A head of about 60 KB after `first`: 200 fields of 300 bytes.
std::string head_of_60k(const std::string& first) {
  std::string head = first;
  for (int i = 0; i < 200; ++i) {
    head += "X-Pad-" + std::to_string(100 + i) + ": " + std::string(289, 'v') + "\r\n";
  }
  return head + "\r\n";
}

void BM_TokenlessHeadOf60K(benchmark::State& state) {
  static const std::string request = head_of_60k("GET /capabilities HTTP/1.1\r\nHost: x\r\n");
  for (auto _ : state) send_and_read(request, "HTTP/1.1 401");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TokenlessHeadOf60K)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

void BM_ConflictingHeadOf60K(benchmark::State& state) {
  static const std::string request = head_of_60k(
      "POST /capabilities HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Length: 5\r\n");
  for (auto _ : state) send_and_read(request, "HTTP/1.1 400");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConflictingHeadOf60K)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

void BM_GetCapabilities(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) bytes += get_capabilities();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["answer_bytes"] =
      static_cast<double>(bytes) /
      static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_GetCapabilities)->UseRealTime()->MeasureProcessCPUTime()->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
  velmor::support::keep_two_malloc_arenas();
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
