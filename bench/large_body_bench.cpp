// What large authorised bodies cost a running daemon, measured from outside its process (run it
// through bench/large_body_bench.sh, which starts the daemon against the stand-in server):
//
// 1. CPU per answer: for each of three bodies of about 1 MB (a 1 MB `location` on skill
//    inspection, an unknown member holding a 1 MB string on the same route, a 1 MB `name` on MCP
//    connector inspection), the daemon's utime+stime (/proc/PID/stat) over N sequential requests
//    on one kept-alive connection after 5 warm-ups, beside the median of 20
//    `nlohmann::json::parse` runs of the same bytes in this process, also after 5 warm-ups.
//    Goal: at most 3 times the library's parse.
// 2. Burst: 64 authorised clients send such bodies for 5 s, each on its own connection; then an
//    authorised GET /capabilities on a fresh connection. Goal: answered within 2 s of the last
//    client's last request.
// 3. Memory: the daemon's resident memory at idle, its peak (VmHWM after `clear_refs` 5) during
//    the tokenless body flood (64 connections each posting a 2,000,000-byte body without the
//    token, never reading the answer: three shapes, two rounds each) and during the burst, and
//    30 s after each. Goal: peak under 64 MiB above idle, back within 8 MiB of idle.
//
// Exits 1 when a goal is missed or a request goes unanswered.
//   large_body_bench --port P --token T --pid PID [--requests N] [--settle S] [--only
//   cpu|burst|memory]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.hpp"
#include "support/connection_flood.hpp"
#include "support/raw_http.hpp"
#include "tokenless_floods.hpp"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

struct Options {
  int port = 0;
  std::string token;
  int pid = 0;
  int requests = 40;
  int settle_seconds = 30;
  std::string only;
};

constexpr int kWarmUps = 5;
constexpr int kParses = 20;
constexpr std::size_t kBurstClients = 64;
constexpr auto kBurstLength = std::chrono::seconds(5);
constexpr double kCpuFactor = 3;
constexpr double kBurstAnswerSeconds = 2;
constexpr double kPeakMiB = 64;
constexpr double kKeptMiB = 8;

struct Body {
  std::string name;
  std::string path;
  std::string json;
};

std::vector<Body> bodies() {
  const std::string mega(1'000'000, 'a');
  return {
      {"1 MB location (skills/inspect)", "/capability-manager/skills/inspect",
       R"({"source":{"kind":"local_directory","location":"/tmp/)" + mega + R"("}})"},
      {"1 MB unknown member (skills/inspect)", "/capability-manager/skills/inspect",
       R"({"unknown":")" + mega + R"("})"},
      {"1 MB name (mcp-connectors/inspect)", "/capability-manager/mcp-connectors/inspect",
       R"({"name":")" + mega + R"("})"},
  };
}

std::string post(const Options& options, const Body& body) {
  return "POST " + body.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
         options.token + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.json.size()) + "\r\n\r\n" + body.json;
}

std::string get_capabilities(const Options& options) {
  return "GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + options.token +
         "\r\n\r\n";
}

// A figure of /proc/PID/status in MiB.
double status_mib(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0)
      return std::strtod(line.c_str() + prefix.size(), nullptr) / 1024;
  }
  return 0;
}

// Resets the process's peak resident memory to what it holds now.
bool reset_peak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

bool cpu_rows(const Options& options) {
  bool ok = true;
  std::printf("CPU per answer (%d requests after %d warm-ups) beside nlohmann::json::parse:\n",
              options.requests, kWarmUps);
  for (const auto& body : bodies()) {
    std::vector<double> parses;
    for (int i = 0; i < kWarmUps + kParses; ++i) {
      const auto start = Clock::now();
      auto value = nlohmann::json::parse(body.json);
      if (i >= kWarmUps) {
        parses.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      if (value.is_discarded()) std::abort();
    }
    const double parse_ms = median(parses);
    test::RawConnection connection(options.port);
    const std::string request = post(options, body);
    int status = 0;
    for (int i = 0; i < kWarmUps; ++i) status = connection.exchange(request).status;
    const double before = bench::cpu_seconds(options.pid);
    for (int i = 0; i < options.requests; ++i) {
      const auto answer = connection.exchange(request);
      status = answer.status;
      if (status == 0) break;
    }
    const double per_answer_ms =
        (bench::cpu_seconds(options.pid) - before) * 1000 / options.requests;
    const double factor = per_answer_ms / parse_ms;
    const bool met = status != 0 && factor <= kCpuFactor;
    ok = ok && met;
    std::printf("  %-38s answer %d: %7.2f ms CPU; parse %6.2f ms; x%5.1f  %s\n", body.name.c_str(),
                status, per_answer_ms, parse_ms, factor, met ? "ok" : "MISSED");
  }
  return ok;
}

// 64 clients send the large bodies back to back for 5 s; then a fresh connection asks for the
// capabilities. Prints how long after the last client's last request its answer came.
bool burst_row(const Options& options) {
  const auto all = bodies();
  std::vector<int> sockets(kBurstClients, -1);
  std::vector<Clock::time_point> last_sent(kBurstClients);
  std::atomic<std::size_t> answered{0};
  std::atomic<bool> stopping{false};
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < kBurstClients; ++i) {
    sockets[i] = test::connect_loopback(options.port);
    const int one = 1;
    ::setsockopt(sockets[i], IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  for (std::size_t i = 0; i < kBurstClients; ++i) {
    clients.emplace_back([&, i] {
      const std::string request = post(options, all[i % all.size()]);
      std::string buffer;
      char chunk[65536];
      while (!stopping) {
        last_sent[i] = Clock::now();
        std::size_t sent = 0;
        while (sent < request.size()) {
          const auto n =
              ::send(sockets[i], request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
          if (n <= 0) return;
          sent += static_cast<std::size_t>(n);
        }
        // One answer: its head, then its Content-Length.
        while (true) {
          const auto end = buffer.find("\r\n\r\n");
          if (end != std::string::npos) {
            auto at = buffer.find("Content-Length: ");
            if (at == std::string::npos || at > end) at = buffer.find("content-length: ");
            const auto length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
            if (buffer.size() >= end + 4 + length) {
              buffer.erase(0, end + 4 + length);
              ++answered;
              break;
            }
          }
          const auto n = ::recv(sockets[i], chunk, sizeof chunk, 0);
          if (n <= 0) return;
          buffer.append(chunk, static_cast<std::size_t>(n));
        }
      }
    });
  }
  std::this_thread::sleep_for(kBurstLength - (Clock::now() - start));
  stopping = true;
  // The clients leave without waiting for the answers still owed to them.
  for (const int fd : sockets) ::shutdown(fd, SHUT_RDWR);
  for (auto& client : clients) client.join();
  for (const int fd : sockets) ::close(fd);
  const auto last = *std::max_element(last_sent.begin(), last_sent.end());
  test::RawConnection fresh(options.port);
  const auto answer = fresh.exchange(get_capabilities(options));
  const double after = std::chrono::duration<double>(Clock::now() - last).count();
  const bool met = answer.status == 200 && after <= kBurstAnswerSeconds;
  std::printf(
      "burst: %zu answers to %zu clients in 5 s; GET /capabilities answered %d %.3f s "
      "after the last request  %s\n",
      answered.load(), kBurstClients, answer.status, after, met ? "ok" : "MISSED");
  return met;
}

// The tokenless flood of the tokenless memory bench, at the daemon's port.
bool tokenless_flood(const Options& options) {
  constexpr std::size_t kBodyBytes = 2'000'000;
  const auto floods = bench::tokenless_floods(kBodyBytes);
  bool answered = true;
  for (const auto& [shape, request] : floods) {
    for (int round = 0; round < 2; ++round) {
      const test::FloodPlan plan{test::FloodPlan::Kind::unread_refusals, options.port, 64, request};
      const auto answer = test::answer_under_flood(shape, plan, 32, get_capabilities(options));
      if (!answer.held || answer.response.status != 200) answered = false;
    }
  }
  return answered;
}

// Runs `work`, then prints the daemon's peak during it and what it holds `settle` later, against
// `idle`.
bool memory_row(const Options& options, const char* name, double idle,
                bool (*work)(const Options&)) {
  if (!reset_peak(options.pid)) {
    std::printf("memory: cannot reset the daemon's peak (/proc/%d/clear_refs)\n", options.pid);
    return false;
  }
  const double start = status_mib(options.pid, "VmRSS");
  const double anon_start = status_mib(options.pid, "RssAnon");
  const bool worked = work(options);
  const double peak = status_mib(options.pid, "VmHWM");
  const double ended = status_mib(options.pid, "VmRSS");
  std::this_thread::sleep_for(std::chrono::seconds(options.settle_seconds));
  const double after = status_mib(options.pid, "VmRSS");
  const double anon_after = status_mib(options.pid, "RssAnon");
  const bool met = worked && peak - idle < kPeakMiB && after - idle <= kKeptMiB;
  std::printf(
      "memory, %s: idle %.1f MiB, at start %.1f, peak %.1f (+%.1f), at its end %.1f, "
      "%d s after %.1f (+%.1f; anonymous %.1f -> %.1f)  %s\n",
      name, idle, start, peak, peak - idle, ended, options.settle_seconds, after, after - idle,
      anon_start, anon_after, met ? "ok" : (worked ? "MISSED" : "UNANSWERED"));
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--port") options.port = std::atoi(value.c_str());
    if (flag == "--token") options.token = value;
    if (flag == "--pid") options.pid = std::atoi(value.c_str());
    if (flag == "--requests") options.requests = std::max(20, std::atoi(value.c_str()));
    if (flag == "--settle") options.settle_seconds = std::atoi(value.c_str());
    if (flag == "--only") options.only = value;
  }
  if (options.port == 0 || options.pid == 0) {
    std::fprintf(stderr,
                 "usage: large_body_bench --port P --token T --pid PID [--requests N] "
                 "[--settle S] [--only cpu|burst|memory]\n");
    return 2;
  }
  bool ok = true;
  const double idle = status_mib(options.pid, "VmRSS");
  std::printf("daemon %d: idle resident memory %.1f MiB\n", options.pid, idle);
  if (options.only.empty() || options.only == "memory") {
    ok = memory_row(options, "tokenless flood", idle, tokenless_flood) && ok;
    ok = memory_row(options, "authorised burst", idle, burst_row) && ok;
  } else if (options.only == "burst") {
    ok = burst_row(options) && ok;
  }
  if (options.only.empty() || options.only == "cpu") ok = cpu_rows(options) && ok;
  std::printf("%s\n", ok ? "all goals met" : "FAIL: a goal was missed");
  return ok ? 0 : 1;
}
