// What a refusal costs running daemons, measured from outside their processes, the same client
// against each (run it through bench/refusal_bench.sh, which starts the daemons against the
// stand-in server): a small POST without the token, which the management API answers 401, each
// on a new connection.
//
// Rounds (13 by default), each measuring every daemon at once, so that each round pairs a build's
// figures with the reference's taken at the same moments, under the same load:
//   1. 64 clients a daemon and then one client send such refusals back to back, then one client
//      sends authorised GET /capabilities, also a new connection each, for --seconds each row.
//      Each client takes the daemons in turn, one exchange each, so that every daemon meets the
//      same clients. Per row and daemon: answers a second, the median time from connect to the
//      answer's end (the server closes after a refusal), and the daemon's CPU per answer (the
//      scheduler's count for all its threads, /proc/PID/task/*/schedstat).
//   2. `strace -f -c` attached to every daemon at once while --traced refusals are sent to each
//      the same way (one client, then 64 a daemon): system calls per refusal, by call. Needs
//      strace (apt-get install strace) and the right to trace the daemons; --traced 0 skips it.
//
// Prints every round's rows, then each figure's median and spread (lowest-highest round) per
// daemon side by side and, beside each daemon after the first, the ratio of its medians to the
// first's. The first daemon is the reference; each other daemon is judged against it on four
// figures: CPU per refusal (at most 1.05 times the reference's) and system calls per refusal, futex
// aside (at most the reference's), at one and at 64 clients. A figure is judged round by round:
// the build's value against the limit taken from the reference's value of the same round. The
// rounds are ranked by how far each lies from its limit (as a ratio), nearest first, and the
// figure misses when the ranks of the rounds at or below the limit sum to at most S (a
// signed-rank test). For a build alike to the reference each round's ratio to the reference is as
// likely above 1 as below, and as far, whatever the noise (the CPU limit's 1.05 only makes a miss
// rarer), so S is the largest sum that builds alike reach, on any of the figures judged, less
// often than once in 100 runs (the figures' chances added up). At 13
// rounds S is 7: a build against itself misses with a chance of at most 4 x 19/8192, once in 108
// runs, while a costlier build lands above in nearly every round, and its few rounds below lie
// near the limit. Fewer than 9 rounds (8 without the system call count) cannot make a chance miss
// that rare, and one daemon has nothing to be judged against: the bench then prints the figures
// and says why it gives no verdict.
// Exits 0 when every goal is met, 1 when a goal is missed, an answer was not the expected status,
// a connection failed or a count could not be taken, 2 for no verdict or a usage error.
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
#include <limits>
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

// Rounds by default: a figure may miss with a few rounds below its limit, near it, while builds
// alike miss less often than once in 100 runs; a run of the bench takes a few minutes.
constexpr int kDefaultRounds = 13;

struct Options {
  std::string token;
  std::vector<Daemon> daemons;
  int rounds = kDefaultRounds;
  double seconds = 2;
  int traced = 1000;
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

// What clients got from one daemon over a stretch of a row.
struct Stretch {
  std::vector<double> latencies;  // ms, one per answer
  double cpu_seconds = 0;         // the daemon's, over the stretch
  double elapsed = 0;             // seconds
  std::size_t wrong = 0;
};

// Clients send `request` to every daemon of `targets` at once for `seconds`, or until `count`
// answers when it is not zero, each client taking the daemons in turn, one exchange each: every
// daemon meets the same clients at the same moments, whatever else the machine does meanwhile.
// One client sends to them all, one after another; more clients are `clients` threads for each
// daemon, each starting at another, so that each daemon has about `clients` at a time. One
// stretch per daemon of `targets`.
std::vector<Stretch> run_stretches(const std::vector<const Daemon*>& targets,
                                   const std::string& request, int expected, std::size_t clients,
                                   double seconds, std::size_t count = 0) {
  const std::size_t daemons = targets.size();
  const std::size_t threads_wanted = clients == 1 ? 1 : clients * daemons;
  std::atomic<std::size_t> left{count};
  std::atomic<bool> stop{false};
  std::vector<std::atomic<std::size_t>> wrong(daemons);
  // By thread, then daemon.
  std::vector<std::vector<std::vector<double>>> latencies(
      threads_wanted, std::vector<std::vector<double>>(daemons));
  std::vector<std::thread> threads;
  std::vector<std::map<int, double>> cpu_before;
  for (const auto* daemon : targets) cpu_before.push_back(bench::thread_cpu_ns(daemon->pid));
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (std::size_t i = 0; i < threads_wanted; ++i) {
    threads.emplace_back([&, i] {
      for (std::size_t turn = i;; ++turn) {
        if (stop.load(std::memory_order_relaxed)) return;
        if (count != 0) {
          auto n = left.load();
          do {
            if (n == 0) return;
          } while (!left.compare_exchange_weak(n, n - 1));
        } else if (Clock::now() >= end) {
          return;
        }
        const auto d = turn % daemons;
        const auto sent = Clock::now();
        const int status = exchange_once(targets[d]->port, request);
        latencies[i][d].push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (status != expected) {
          // A failing daemon would make every figure meaningless: the row ends.
          if (wrong[d].fetch_add(1) >= 10) stop = true;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<Stretch> stretches(daemons);
  for (std::size_t d = 0; d < daemons; ++d) {
    auto& stretch = stretches[d];
    stretch.elapsed = elapsed;
    stretch.cpu_seconds = bench::cpu_seconds_since(targets[d]->pid, cpu_before[d]);
    for (const auto& each : latencies) {
      stretch.latencies.insert(stretch.latencies.end(), each[d].begin(), each[d].end());
    }
    stretch.wrong = wrong[d];
  }
  return stretches;
}

struct Row {
  double per_second = 0;
  double p50_ms = 0;
  double cpu_ms = 0;  // per answer
  std::size_t answers = 0;
  std::size_t wrong = 0;
};

// One daemon's row from its stretches.
Row row_of(const std::vector<Stretch>& stretches) {
  Row row;
  std::vector<double> all;
  double cpu = 0;
  double elapsed = 0;
  for (const auto& stretch : stretches) {
    all.insert(all.end(), stretch.latencies.begin(), stretch.latencies.end());
    cpu += stretch.cpu_seconds;
    elapsed += stretch.elapsed;
    row.wrong += stretch.wrong;
  }
  row.answers = all.size();
  if (all.empty()) return row;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2),
                   all.end());
  row.p50_ms = all[all.size() / 2];
  row.per_second = static_cast<double>(all.size()) / elapsed;
  row.cpu_ms = cpu * 1000 / static_cast<double>(all.size());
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

// The call left out of the judged count: futex is the threads waiting for and waking each other,
// as many as their timing happens to need (slowed by strace at every call). Between two runs of
// one program it scatters by a call a refusal and more, at a thousand refusals; the other calls
// follow the work and stay within a few tenths.
const std::string kTimingCall = "futex";

struct Traced {
  double per_refusal = 0;
  double judged = 0;                    // per refusal, kTimingCall aside
  double seconds = 0;                   // the traced refusals took, all daemons at once
  std::map<std::string, double> calls;  // per refusal, by system call
  bool ok = false;
};

// `count` refusals to each daemon of `targets`, sent as run_stretches sends them, with an strace
// counting each daemon's system calls: the daemons are traced at once, so that each meets the
// same clients under the same slowing. One count per daemon of `targets`.
std::vector<Traced> trace_rows(const std::vector<const Daemon*>& targets, std::size_t clients,
                               std::size_t count) {
  std::vector<Traced> traced(targets.size());
  std::vector<fs::path> files;
  std::vector<pid_t> tracers;
  const auto stop_tracers = [&] {
    for (const auto tracer : tracers) {
      ::kill(tracer, SIGINT);
      int status = 0;
      ::waitpid(tracer, &status, 0);
    }
  };
  for (const auto* daemon : targets) {
    files.push_back(
        fs::temp_directory_path() /
        ("refusal_bench_strace_" + std::to_string(::getpid()) + "_" + std::to_string(daemon->pid)));
    const std::string pid = std::to_string(daemon->pid);
    const std::string output = files.back().string();
    const pid_t tracer = ::fork();
    if (tracer == 0) {
      ::execlp("strace", "strace", "-f", "-c", "-q", "-o", output.c_str(), "-p", pid.c_str(),
               static_cast<char*>(nullptr));
      std::perror("strace");
      ::_exit(127);
    }
    if (tracer < 0) {
      stop_tracers();
      return traced;
    }
    tracers.push_back(tracer);
  }
  const auto limit = Clock::now() + std::chrono::seconds(10);
  for (std::size_t d = 0; d < targets.size(); ++d) {
    while (!all_traced(targets[d]->pid)) {
      int status = 0;
      if (Clock::now() >= limit || ::waitpid(tracers[d], &status, WNOHANG) == tracers[d]) {
        stop_tracers();
        return traced;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const auto stretches = run_stretches(targets, kRefusal, 401, clients, 0, count * targets.size());
  stop_tracers();
  for (std::size_t d = 0; d < targets.size(); ++d) {
    std::ifstream in(files[d]);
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
    fs::remove(files[d]);
    // A row cut short by wrong answers, or with none, gives no count per refusal.
    const auto row = row_of({stretches[d]});
    if (row.answers == 0 || row.wrong != 0) continue;
    double total = 0;
    for (const auto& [name, calls] : counted) {
      traced[d].calls[name] = calls / static_cast<double>(row.answers);
      total += calls;
    }
    traced[d].per_refusal = total / static_cast<double>(row.answers);
    traced[d].judged = traced[d].per_refusal - traced[d].calls[kTimingCall];
    traced[d].seconds = stretches[d].elapsed;
    traced[d].ok = total > 0;
  }
  return traced;
}

struct Spread {
  double low = 0, median = 0, high = 0;
};

// Of the values that are numbers (a round whose row failed has none).
Spread spread(std::vector<double> values) {
  std::erase_if(values, [](double value) { return std::isnan(value); });
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

void usage() {
  std::fprintf(stderr,
               "usage: refusal_bench --token T --daemon LABEL:PORT:PID [--daemon ...] "
               "[--rounds N] [--seconds S] [--traced N]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  if (argc % 2 == 0) usage();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--token") {
      options.token = value;
    } else if (name == "--daemon") {
      const auto second = value.rfind(':');
      const auto first = second == 0 || second == std::string::npos ? std::string::npos
                                                                    : value.rfind(':', second - 1);
      if (first == std::string::npos) usage();
      options.daemons.push_back({value.substr(0, first),
                                 std::atoi(value.substr(first + 1, second - first - 1).c_str()),
                                 std::atoi(value.substr(second + 1).c_str())});
    } else if (name == "--rounds") {
      options.rounds = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      options.seconds = std::strtod(value.c_str(), nullptr);
    } else if (name == "--traced") {
      options.traced = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      usage();
    }
  }
  if (options.daemons.empty() || options.token.empty() || options.rounds < 1 ||
      !(options.seconds > 0)) {
    usage();
  }
  return options;
}

struct Kind {
  std::string name;
  std::size_t clients;
  bool refusal;
};

// A figure a daemon is judged on: its value in each round (not a number where the round's row
// failed), by daemon, and how many times the reference's value of the same round it may reach.
struct Goal {
  std::string name;
  double factor;
  std::vector<std::vector<double>> values;
};

// How rarely builds alike may miss, over all the figures judged together.
constexpr double kFalseMiss = 0.01;

// The chance that the ranks 1..n, each kept with a fair coin toss, sum to at most `sum`: how
// often the rounds below the limit of a build alike have so small a rank sum.
double rank_sum_chance(int n, int sum) {
  if (sum < 0) return 0;
  std::vector<double> ways(static_cast<std::size_t>(sum) + 1, 0);  // subsets by their sum
  ways[0] = 1;
  for (int rank = 1; rank <= n; ++rank) {
    for (int total = sum; total >= rank; --total) ways[total] += ways[total - rank];
  }
  double all = 0;
  for (const double each : ways) all += each;
  return all / std::pow(2.0, n);
}

// The largest rank sum of the rounds below the limit that makes a figure of `n` rounds miss:
// builds alike reach so small a sum on one of `figures` figures less often than kFalseMiss. -1
// when even none below is not that rare.
int rank_sum_to_miss(int n, int figures) {
  int sum = -1;
  while (figures * rank_sum_chance(n, sum + 1) < kFalseMiss) ++sum;
  return sum;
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
  const auto rounds = static_cast<std::size_t>(options.rounds);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  bool ok = true;
  std::printf("load average at the start %.1f\n", load_average());
  // By daemon, then kind: each round's row.
  std::vector<std::vector<std::vector<Row>>> rows(daemons,
                                                  std::vector<std::vector<Row>>(kinds.size()));
  // By daemon, then traced clients: each round's count, failed ones included (ok false).
  std::vector<std::map<std::size_t, std::vector<Traced>>> traced(daemons);
  for (std::size_t round = 0; round < rounds; ++round) {
    std::vector<std::size_t> order;
    for (std::size_t k = 0; k < daemons; ++k) order.push_back((k + round) % daemons);
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
      const double load = load_average();
      const auto& request = kinds[kind].refusal ? kRefusal : get;
      const int expected = kinds[kind].refusal ? 401 : 200;
      std::vector<const Daemon*> targets;
      for (const auto d : order) targets.push_back(&options.daemons[d]);
      const auto stretches =
          run_stretches(targets, request, expected, kinds[kind].clients, options.seconds);
      for (std::size_t k = 0; k < daemons; ++k) {
        const auto d = order[k];
        const auto row = row_of({stretches[k]});
        rows[d][kind].push_back(row);
        ok = ok && row.wrong == 0 && row.answers > 0;
        std::printf(
            "round %zu  %-12s %-26s %8.0f /s  p50 %6.3f ms  CPU %6.4f ms  (%zu answers%s, "
            "load %.1f)\n",
            round + 1, options.daemons[d].label.c_str(), kinds[kind].name.c_str(), row.per_second,
            row.p50_ms, row.cpu_ms, row.answers,
            row.wrong ? (", " + std::to_string(row.wrong) + " WRONG").c_str() : "", load);
      }
      std::fflush(stdout);
    }
    if (options.traced <= 0) continue;
    for (const auto clients : traced_clients) {
      std::vector<const Daemon*> targets;
      for (const auto d : order) targets.push_back(&options.daemons[d]);
      const double load = load_average();
      const auto counted = trace_rows(targets, clients, static_cast<std::size_t>(options.traced));
      for (std::size_t k = 0; k < daemons; ++k) {
        const auto d = order[k];
        const auto& daemon = options.daemons[d];
        traced[d][clients].push_back(counted[k]);
        if (!counted[k].ok) {
          std::printf("round %zu  %-12s tracing %zu clients failed (is strace installed?)\n",
                      round + 1, daemon.label.c_str(), clients);
          ok = false;
          continue;
        }
        std::printf(
            "round %zu  %-12s %-26s %8.2f system calls a refusal, %.2f %s aside  (%.1f s, load "
            "%.1f)\n",
            round + 1, daemon.label.c_str(),
            ("traced, " + std::to_string(clients) + (clients == 1 ? " client" : " clients"))
                .c_str(),
            counted[k].per_refusal, counted[k].judged, kTimingCall.c_str(), counted[k].seconds,
            load);
      }
      std::fflush(stdout);
    }
  }

  const auto row_values = [&](std::size_t d, std::size_t kind, double Row::*field) {
    std::vector<double> values;
    for (const auto& row : rows[d][kind]) values.push_back(row.answers > 0 ? row.*field : nan);
    return values;
  };
  const auto traced_values = [&](std::size_t d, std::size_t clients, const std::string& call) {
    std::vector<double> values;
    for (const auto& each : traced[d][clients]) {
      if (!each.ok) {
        values.push_back(nan);
      } else if (call.empty()) {
        values.push_back(each.per_refusal);
      } else if (call == kTimingCall + " aside") {
        values.push_back(each.judged);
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
  std::printf("\nMedians over %d rounds of %g s a row [lowest-highest]; xN: median over %s's\n",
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
    line("CPU ms/answer", &Row::cpu_ms, "%.4f [%.4f-%.4f]");
  }
  if (options.traced > 0) {
    std::printf("\nSystem calls per refusal (%d refusals under strace -f -c each round):\n",
                options.traced);
    for (const auto clients : traced_clients) {
      const std::string prefix =
          std::to_string(clients) + (clients == 1 ? " client: " : " clients: ");
      figure(prefix + "all", "%.2f [%.2f-%.2f]",
             [&](std::size_t d) { return traced_values(d, clients, ""); });
      figure(prefix + kTimingCall + " aside", "%.2f [%.2f-%.2f]",
             [&](std::size_t d) { return traced_values(d, clients, kTimingCall + " aside"); });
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
        figure(prefix + name, "%.2f [%.2f-%.2f]",
               [&](std::size_t d) { return traced_values(d, clients, name); });
      }
    }
  }

  // The verdict: each daemon after the first against the first, figure by figure, round by round.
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
        goal.values.push_back(traced_values(d, clients, kTimingCall + " aside"));
      goals.push_back(std::move(goal));
    }
  }
  const int figures = static_cast<int>(goals.size());
  const int most_below = rank_sum_to_miss(options.rounds, figures);
  bool missed = false;
  bool verdict = false;
  if (daemons < 2) {
    std::printf(
        "\nNo verdict: the goal compares a build with a reference build (the first daemon named),\n"
        "and only one daemon was measured. Name the reference first, then the build to judge.\n");
  } else if (most_below < 0) {
    int enough = options.rounds + 1;
    while (rank_sum_to_miss(enough, figures) < 0) ++enough;
    std::printf(
        "\nNo verdict: with %d rounds, builds alike would land above a limit in every round of\n"
        "one of the %d figures more often than once in %.0f runs; at least %d rounds are needed.\n",
        options.rounds, figures, 1 / kFalseMiss, enough);
  } else {
    verdict = true;
    const double chance = figures * rank_sum_chance(options.rounds, most_below);
    std::printf(
        "\nGoal beside %s, round by round (each round a pair): refusal CPU at most x1.05 of its,\n"
        "system calls (futex aside) at most its. The rounds are ranked by how far each lies from\n"
        "that limit, nearest first (1..%d); a figure misses when the ranks of its rounds at or\n"
        "below the limit sum to at most %d. Builds alike do so on one of the %d figures with a\n"
        "chance of at most %.4f (once in %.0f runs).\n",
        options.daemons[0].label.c_str(), options.rounds, most_below, figures, chance, 1 / chance);
    if (options.traced <= 0) std::printf("  (system calls not counted: --traced 0)\n");
    for (std::size_t d = 1; d < daemons; ++d) {
      for (const auto& goal : goals) {
        // Each round: how far the build lies above its limit, as the log of their ratio.
        std::vector<double> beyond;
        std::vector<double> ratios;
        for (std::size_t round = 0; round < rounds; ++round) {
          const double reference = goal.values[0][round];
          const double judged = goal.values[d][round];
          if (!(reference > 0) || !(judged > 0)) continue;
          beyond.push_back(std::log(judged / (goal.factor * reference)));
          ratios.push_back(judged / reference);
        }
        if (beyond.size() < rounds) {
          std::printf("  %-12s %-41s no figure (a row failed)\n", options.daemons[d].label.c_str(),
                      goal.name.c_str());
          missed = true;
          continue;
        }
        // A round exactly at the limit counts as below it; ties keep the rounds' order.
        std::vector<std::size_t> by_distance(beyond.size());
        for (std::size_t i = 0; i < by_distance.size(); ++i) by_distance[i] = i;
        std::stable_sort(by_distance.begin(), by_distance.end(), [&](std::size_t a, std::size_t b) {
          return std::fabs(beyond[a]) < std::fabs(beyond[b]);
        });
        int above = 0;
        int below_ranks = 0;
        for (std::size_t rank = 0; rank < by_distance.size(); ++rank) {
          if (beyond[by_distance[rank]] > 0) {
            ++above;
          } else {
            below_ranks += static_cast<int>(rank) + 1;
          }
        }
        const bool met = below_ranks > most_below;
        missed = missed || !met;
        const auto r = spread(ratios);
        std::printf(
            "  %-12s %-41s x%.3f [%.3f-%.3f] a round; above x%.2f in %2zu of %zu, the others' "
            "ranks %2d  %s\n",
            options.daemons[d].label.c_str(), goal.name.c_str(), r.median, r.low, r.high,
            goal.factor, static_cast<std::size_t>(above), beyond.size(), below_ranks,
            met ? "met" : "MISSED");
      }
    }
  }
  std::printf("load average at the end %.1f\n", load_average());
  if (!ok) std::printf("FAIL: an answer was wrong, a connection failed or a count was not taken\n");
  if (missed) std::printf("FAIL: a goal was missed\n");
  if (!ok || missed) return 1;
  if (!verdict) return 2;
  std::printf("all goals met\n");
  return 0;
}
