// What a refusal costs running daemons, measured from outside their processes, the same client
// against each (run it through bench/refusal_bench.sh, which starts the daemons against the
// stand-in server): a small POST without the token, which the management API answers 401, each
// on a new connection.
//
// Rounds: for each daemon in turn (the order turns with each round, so what the machine's load
// does in between falls on every daemon alike):
//   1. 64 clients and then one client send such refusals back to back for a few seconds, then one
//      client sends authorised GET /capabilities, also a new connection each. Per row: answers a
//      second, the median time from connect to the answer's end (the server closes after a
//      refusal), and the daemon's CPU per answer (utime+stime of all its threads,
//      /proc/PID/stat, over the row).
//   2. `strace -f -c` attached to the daemon while a fixed number of refusals is sent (one
//      client, then 64): system calls per refusal, by call. Needs strace (apt-get install strace)
//      and the right to trace the daemon; --traced 0 skips it.
//
// Prints every round's rows, then each figure's median and spread (lowest-highest round) per
// daemon side by side and, beside each daemon after the first, the ratio of its medians to the
// first's. The first daemon is the reference; each other daemon is judged against it on four
// figures: CPU per refusal (at most 1.05 times the reference's) and system calls per refusal (at
// most the reference's), at one and at 64 clients. One sample is no verdict, and the machine's
// load scatters the rounds, so each figure is judged by the interval that holds its median: from
// the lowest to the highest round (the k-th lowest to the k-th highest from 8 rounds on, the
// interval that holds the median with at least 90% confidence whatever the noise). A figure
// misses its goal only when the daemon's whole interval lies past the limit taken from the
// reference's: its low end above 1.05 times (CPU) or above (system calls) the reference's high
// end. A build against itself misses only when all its rounds land above all the reference's,
// which interleaved rounds of one program do by chance once in 252 runs a figure at 5 rounds;
// a build that costs more than the rounds' scatter misses. The verdict needs two daemons and at
// least 5 rounds; short of that the bench prints the figures and says why it gives none.
// Exits 1 when a goal is missed, an answer was not the expected status, a connection failed or a
// count could not be taken; 2 for a usage error.
//   refusal_bench --token T --daemon LABEL:PORT:PID [--daemon ...] [--rounds N] [--seconds S]
//                 [--traced N]

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_cpu.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Daemon {
  std::string label;
  int port = 0;
  int pid = 0;
};

struct Options {
  std::string token;
  std::vector<Daemon> daemons;
  int rounds = 5;
  int seconds = 3;
  int traced = 2000;
};

// A route whose small, valid body earns 401 without the token and is checked before the token
// is looked at, as every body is.
const std::string kRefusal =
    "POST /capability-manager/requirements/preflight HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    "Content-Type: application/json\r\nContent-Length: 20\r\n\r\n{\"identities\":[\"a\"]}";

std::string authorised_get(const std::string& token) {
  return "GET /capabilities HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nConnection: close\r\n\r\n";
}

double load_average() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// One exchange on a new connection: sends `request`, reads until the server closes. The status
// of the answer, 0 when the connection failed or no answer came.
int exchange_once(int port, const std::string& request) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return 0;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char head[16] = {};
  std::size_t kept = 0;
  char chunk[4096];
  while (true) {
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      ::close(fd);
      if (n < 0 || kept < 12) return 0;
      break;
    }
    const auto take = std::min(sizeof head - 1 - kept, static_cast<std::size_t>(n));
    std::memcpy(head + kept, chunk, take);
    kept += take;
  }
  // "HTTP/1.1 401 "
  return std::atoi(head + 9);
}

struct Row {
  double per_second = 0;
  double p50_ms = 0;
  double cpu_ms = 0;  // per answer
  std::size_t answers = 0;
  std::size_t wrong = 0;
};

// `clients` threads send `request` for `seconds`, or until `count` answers when it is not zero.
Row run_row(const Daemon& daemon, const std::string& request, int expected, std::size_t clients,
            int seconds, std::size_t count = 0) {
  std::atomic<std::size_t> left{count};
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> wrong{0};
  std::vector<std::vector<double>> latencies(clients);
  std::vector<std::thread> threads;
  const double cpu_before = bench::cpu_seconds(daemon.pid);
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (std::size_t i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (count != 0) {
          auto n = left.load();
          do {
            if (n == 0) return;
          } while (!left.compare_exchange_weak(n, n - 1));
        } else if (Clock::now() >= end) {
          return;
        }
        const auto sent = Clock::now();
        const int status = exchange_once(daemon.port, request);
        latencies[i].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (status != expected) {
          // A failing daemon would make every figure meaningless: the row ends.
          if (wrong.fetch_add(1) >= 10) stop = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Row row;
  std::vector<double> all;
  for (const auto& each : latencies) all.insert(all.end(), each.begin(), each.end());
  row.answers = all.size();
  row.wrong = wrong;
  if (all.empty()) return row;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                   all.end());
  row.p50_ms = all[all.size() / 2];
  row.per_second = static_cast<double>(all.size()) / elapsed;
  row.cpu_ms =
      (bench::cpu_seconds(daemon.pid) - cpu_before) * 1000 / static_cast<double>(all.size());
  return row;
}

// Whether every thread of `pid` has a tracer.
bool all_traced(int pid) {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("TracerPid:", 0) == 0) {
        if (std::atoi(line.c_str() + 10) == 0) return false;
        break;
      }
    }
  }
  return !ec;
}

struct Traced {
  double per_refusal = 0;
  std::map<std::string, double> calls;  // per refusal, by system call
  bool ok = false;
};

// `count` refusals from `clients` clients with strace counting the daemon's system calls.
Traced trace_row(const Daemon& daemon, std::size_t clients, std::size_t count) {
  Traced traced;
  const auto file =
      fs::temp_directory_path() / ("refusal_bench_strace_" + std::to_string(::getpid()));
  const std::string pid = std::to_string(daemon.pid);
  const std::string output = file.string();
  const pid_t tracer = ::fork();
  if (tracer == 0) {
    ::execlp("strace", "strace", "-f", "-c", "-q", "-o", output.c_str(), "-p", pid.c_str(),
             static_cast<char*>(nullptr));
    std::perror("strace");
    ::_exit(127);
  }
  if (tracer < 0) return traced;
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (!all_traced(daemon.pid) && Clock::now() < limit) {
    int status = 0;
    if (::waitpid(tracer, &status, WNOHANG) == tracer) return traced;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto row = run_row(daemon, kRefusal, 401, clients, 0, count);
  ::kill(tracer, SIGINT);
  int status = 0;
  ::waitpid(tracer, &status, 0);
  std::ifstream in(file);
  std::vector<std::pair<std::string, double>> counted;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string word; words >> word;) tokens.push_back(word);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"; the total's line is skipped.
    if (tokens.size() < 5 || tokens.back() == "total" || tokens.back() == "syscall") continue;
    if (tokens[0].find_first_not_of("0123456789.") != std::string::npos) continue;
    counted.emplace_back(tokens.back(), std::strtod(tokens[3].c_str(), nullptr));
  }
  in.close();
  fs::remove(file);
  // A row cut short by wrong answers, or with none, gives no count per refusal.
  if (row.answers == 0 || row.wrong != 0) return traced;
  double total = 0;
  for (const auto& [name, calls] : counted) {
    traced.calls[name] = calls / static_cast<double>(row.answers);
    total += calls;
  }
  traced.per_refusal = total / static_cast<double>(row.answers);
  traced.ok = total > 0;
  return traced;
}

struct Spread {
  double low = 0, median = 0, high = 0;
};

Spread spread(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--token") {
      options.token = value;
    } else if (name == "--daemon") {
      const auto first = value.rfind(':', value.rfind(':') - 1);
      const auto second = value.rfind(':');
      options.daemons.push_back({value.substr(0, first),
                                 std::atoi(value.substr(first + 1, second - first - 1).c_str()),
                                 std::atoi(value.substr(second + 1).c_str())});
    } else if (name == "--rounds") {
      options.rounds = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      options.seconds = std::atoi(value.c_str());
    } else if (name == "--traced") {
      options.traced = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      std::exit(2);
    }
  }
  if (options.daemons.empty() || options.token.empty() || options.rounds < 1) {
    std::fprintf(stderr,
                 "usage: refusal_bench --token T --daemon LABEL:PORT:PID [--daemon ...] "
                 "[--rounds N] [--seconds S] [--traced N]\n");
    std::exit(2);
  }
  return options;
}

struct Kind {
  std::string name;
  std::size_t clients;
  bool refusal;
};

// A figure a daemon is judged on: its value in each round, by daemon, and how many times the
// reference's median it may reach before the margin.
struct Goal {
  std::string name;
  double factor;
  std::vector<std::vector<double>> values;
};

// Fewer rounds give no interval worth judging by: with 5, a build against itself misses a figure
// by chance once in 252 runs.
constexpr int kVerdictRounds = 5;

// Where the median of a figure lies, judged from its rounds: from the k-th lowest to the k-th
// highest round, k the largest for which that interval holds the median with at least 90%
// confidence whatever the noise (the lowest and highest up to 7 rounds, the second from 8).
struct Interval {
  double low = 0, high = 0;
};

Interval median_interval(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  const auto below = [n](std::size_t k) {
    // The chance that fewer than k of n rounds fall below the median.
    double chance = 0;
    double ways = 1;
    for (std::size_t i = 0; i < k; ++i) {
      chance += ways;
      ways = ways * static_cast<double>(n - i) / static_cast<double>(i + 1);
    }
    return chance / std::pow(2.0, static_cast<double>(n));
  };
  std::size_t k = 1;
  while (k + 1 <= (n + 1) / 2 && 1 - 2 * below(k + 1) >= 0.9) ++k;
  return {values[k - 1], values[n - k]};
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  const std::vector<Kind> kinds = {
      {"refusal, 64 clients", 64, true},
      {"refusal, 1 client", 1, true},
      {"authorised GET, 1 client", 1, false},
  };
  const std::vector<std::size_t> traced_clients = {1, 64};
  const std::string get = authorised_get(options.token);
  const std::size_t daemons = options.daemons.size();
  bool ok = true;
  std::printf("load average at the start %.1f\n", load_average());
  // By daemon, then kind (or traced clients): each round's row.
  std::vector<std::vector<std::vector<Row>>> rows(daemons,
                                                  std::vector<std::vector<Row>>(kinds.size()));
  std::vector<std::map<std::size_t, std::vector<Traced>>> traced(daemons);
  for (int round = 0; round < options.rounds; ++round) {
    for (std::size_t k = 0; k < daemons; ++k) {
      const auto d = (k + static_cast<std::size_t>(round)) % daemons;
      const auto& daemon = options.daemons[d];
      for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
        const double load = load_average();
        const auto row =
            run_row(daemon, kinds[kind].refusal ? kRefusal : get, kinds[kind].refusal ? 401 : 200,
                    kinds[kind].clients, options.seconds);
        rows[d][kind].push_back(row);
        ok = ok && row.wrong == 0 && row.answers > 0;
        std::printf(
            "round %d  %-12s %-26s %8.0f /s  p50 %6.3f ms  CPU %6.3f ms  (%zu answers%s, "
            "load %.1f)\n",
            round + 1, daemon.label.c_str(), kinds[kind].name.c_str(), row.per_second, row.p50_ms,
            row.cpu_ms, row.answers,
            row.wrong ? (", " + std::to_string(row.wrong) + " WRONG").c_str() : "", load);
        std::fflush(stdout);
      }
      if (options.traced <= 0) continue;
      for (const auto clients : traced_clients) {
        const double load = load_average();
        const auto counted = trace_row(daemon, clients, static_cast<std::size_t>(options.traced));
        if (!counted.ok) {
          std::printf("round %d  %-12s tracing %zu clients failed (is strace installed?)\n",
                      round + 1, daemon.label.c_str(), clients);
          ok = false;
          continue;
        }
        traced[d][clients].push_back(counted);
        std::printf("round %d  %-12s %-26s %8.1f system calls a refusal  (load %.1f)\n", round + 1,
                    daemon.label.c_str(),
                    ("traced, " + std::to_string(clients) + (clients == 1 ? " client" : " clients"))
                        .c_str(),
                    counted.per_refusal, load);
        std::fflush(stdout);
      }
    }
  }

  const auto row_values = [&](std::size_t d, std::size_t kind, double Row::*field) {
    std::vector<double> values;
    for (const auto& row : rows[d][kind]) values.push_back(row.*field);
    return values;
  };
  const auto traced_values = [&](std::size_t d, std::size_t clients, const std::string& call) {
    std::vector<double> values;
    for (const auto& each : traced[d][clients]) {
      if (call.empty()) {
        values.push_back(each.per_refusal);
      } else {
        const auto found = each.calls.find(call);
        values.push_back(found == each.calls.end() ? 0.0 : found->second);
      }
    }
    return values;
  };
  // One line of the summary: by daemon, the median [lowest-highest] and, after the first, the
  // ratio of its median to the first's.
  const auto figure = [&](const std::string& name, const char* format, const auto& values_of) {
    std::printf("%-40s", name.c_str());
    const auto base = spread(values_of(0)).median;
    for (std::size_t d = 0; d < daemons; ++d) {
      const auto s = spread(values_of(d));
      char buffer[96];
      std::snprintf(buffer, sizeof buffer, format, s.median, s.low, s.high);
      std::string text = buffer;
      if (d > 0 && base > 0) {
        std::snprintf(buffer, sizeof buffer, " x%.2f", s.median / base);
        text += buffer;
      }
      std::printf("%-34s", text.c_str());
    }
    std::printf("\n");
  };
  std::printf("\nMedians over %d rounds of %d s [lowest-highest]; xN: median over %s's\n",
              options.rounds, options.seconds, options.daemons[0].label.c_str());
  std::printf("%-40s", "");
  for (const auto& daemon : options.daemons) std::printf("%-34s", daemon.label.c_str());
  std::printf("\n");
  for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
    const auto line = [&](const char* name, double Row::*field, const char* format) {
      figure(kinds[kind].name + ": " + name, format,
             [&](std::size_t d) { return row_values(d, kind, field); });
    };
    line("answers/s", &Row::per_second, "%.0f [%.0f-%.0f]");
    line("p50 ms", &Row::p50_ms, "%.3f [%.3f-%.3f]");
    line("CPU ms/answer", &Row::cpu_ms, "%.3f [%.3f-%.3f]");
  }
  if (options.traced > 0) {
    std::printf("\nSystem calls per refusal (%d refusals under strace -f -c each round):\n",
                options.traced);
    for (const auto clients : traced_clients) {
      const std::string prefix =
          std::to_string(clients) + (clients == 1 ? " client: " : " clients: ");
      figure(prefix + "all", "%.1f [%.1f-%.1f]",
             [&](std::size_t d) { return traced_values(d, clients, ""); });
      // Every call any daemon made at least 0.5 times per refusal in its median round.
      std::map<std::string, bool> names;
      for (std::size_t d = 0; d < daemons; ++d) {
        for (const auto& each : traced[d][clients]) {
          for (const auto& [name, unused] : each.calls) {
            if (spread(traced_values(d, clients, name)).median >= 0.5) names[name] = true;
          }
        }
      }
      for (const auto& [name, unused] : names) {
        figure(prefix + name, "%.1f [%.1f-%.1f]",
               [&](std::size_t d) { return traced_values(d, clients, name); });
      }
    }
  }

  // The verdict: each daemon after the first against the first, figure by figure.
  std::vector<Goal> goals;
  for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
    if (!kinds[kind].refusal) continue;
    Goal goal{kinds[kind].name + ": CPU ms/refusal", 1.05, {}};
    for (std::size_t d = 0; d < daemons; ++d)
      goal.values.push_back(row_values(d, kind, &Row::cpu_ms));
    goals.push_back(std::move(goal));
  }
  if (options.traced > 0) {
    for (const auto clients : traced_clients) {
      Goal goal{"refusal, " + std::to_string(clients) + (clients == 1 ? " client" : " clients") +
                    ": system calls/refusal",
                1.0,
                {}};
      for (std::size_t d = 0; d < daemons; ++d)
        goal.values.push_back(traced_values(d, clients, ""));
      goals.push_back(std::move(goal));
    }
  }
  bool missed = false;
  if (daemons < 2) {
    std::printf(
        "\nNo verdict: the goal compares a build with a reference build (the first daemon named),\n"
        "and only one daemon was measured. Name the reference first, then the build to judge.\n");
  } else if (options.rounds < kVerdictRounds) {
    std::printf("\nNo verdict: %d round%s give%s no spread to judge by (at least %d are needed).\n",
                options.rounds, options.rounds == 1 ? "" : "s", options.rounds == 1 ? "s" : "",
                kVerdictRounds);
  } else {
    std::printf(
        "\nGoal beside %s: refusal CPU at most x1.05 of its, system calls at most its. A figure\n"
        "misses only when the whole interval of its median [in brackets] lies past the limit:\n"
        "its low end above the limit taken from the reference's high end.\n",
        options.daemons[0].label.c_str());
    if (options.traced <= 0) std::printf("  (system calls not counted: --traced 0)\n");
    for (std::size_t d = 1; d < daemons; ++d) {
      for (const auto& goal : goals) {
        if (goal.values[0].empty() || goal.values[d].empty()) {
          std::printf("  %-12s %-41s no figure (a row failed)\n", options.daemons[d].label.c_str(),
                      goal.name.c_str());
          missed = true;
          continue;
        }
        const auto reference = median_interval(goal.values[0]);
        const auto judged = median_interval(goal.values[d]);
        const double limit = goal.factor * reference.high;
        const bool met = judged.low <= limit;
        missed = missed || !met;
        std::printf("  %-12s %-41s %.3f [%.3f-%.3f] beside %.3f [%.3f-%.3f]: %.3f %s %.3f  %s\n",
                    options.daemons[d].label.c_str(), goal.name.c_str(),
                    spread(goal.values[d]).median, judged.low, judged.high,
                    spread(goal.values[0]).median, reference.low, reference.high, judged.low,
                    met ? "<=" : ">", limit, met ? "met" : "MISSED");
      }
    }
  }
  std::printf("load average at the end %.1f\n", load_average());
  if (!ok) std::printf("FAIL: an answer was wrong, a connection failed or a count was not taken\n");
  if (missed) std::printf("FAIL: a goal was missed\n");
  if (ok && !missed && daemons >= 2 && options.rounds >= kVerdictRounds) {
    std::printf("all goals met\n");
  }
  return ok && !missed ? 0 : 1;
}
