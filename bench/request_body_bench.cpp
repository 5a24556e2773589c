// What judging a large management body costs beside the JSON library's own parse of the same
// bytes: for each body, `nlohmann::json::parse`, `read_body` (the record an authorised request
// gets) and `check_body` (the answer a request without the token gets), with the ratio of each to
// the library's parse printed at the end.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   cmake --build build/release --target request_body_bench
//   build/release/bin/request_body_bench

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "management/request_body.hpp"

namespace {

namespace management = velmor::management;

constexpr std::size_t kLarge = 1'000'000;

struct Body {
  const char* name;
  const management::RecordSpec* record;
  std::string text;
  bool accepted;
};

const std::vector<Body>& bodies() {
  static const std::vector<Body> all = [] {
    const std::string large(kLarge, 'l');
    return std::vector<Body>{
        {"skill_location", &management::kSkillInspectInput,
         R"({"source":{"kind":"git","location":")" + large + R"("}})", true},
        {"skill_unknown_member", &management::kSkillInspectInput,
         R"({"source":{"kind":"git","location":"u"},"note":")" + large + R"("})", false},
        {"mcp_name", &management::kStandaloneMcpInstallInput, R"({"name":")" + large + R"("})",
         true},
    };
  }();
  return all;
}

void library_parse(benchmark::State& state, const Body* body) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(body->text);
    benchmark::DoNotOptimize(value);
  }
}

void read_body(benchmark::State& state, const Body* body) {
  for (auto _ : state) {
    auto read = management::read_body(*body->record, body->text);
    if (read.has_value() != body->accepted) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(read);
  }
}

void check_body(benchmark::State& state, const Body* body) {
  for (auto _ : state) {
    auto checked = management::check_body(*body->record, body->text);
    if (checked.has_value() == body->accepted) state.SkipWithError("unexpected answer");
    benchmark::DoNotOptimize(checked);
  }
}

double thread_cpu_us() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

// The median CPU time of 21 runs of `f`, in microseconds: on a busy machine the CPU a run takes
// wanders less than the time it waits.
template <typename F>
double median_us(F&& f) {
  std::vector<double> runs;
  for (int i = 0; i < 21; ++i) {
    const double start = thread_cpu_us();
    f();
    runs.push_back(thread_cpu_us() - start);
  }
  std::nth_element(runs.begin(), runs.begin() + 10, runs.end());
  return runs[10];
}

void print_ratios() {
  // The first runs of a process pay for the heap growing to the size of the bodies: one pass
  // unprinted, then the one measured.
  for (const bool printed : {false, true}) {
    if (printed) {
      std::printf("\n%-22s %12s %12s %8s %12s %8s\n", "body", "parse us", "read us", "x",
                  "check us", "x");
    }
    for (const auto& body : bodies()) {
      const double parse = median_us([&] {
        auto value = nlohmann::json::parse(body.text);
        benchmark::DoNotOptimize(value);
      });
      const double read = median_us([&] {
        auto value = management::read_body(*body.record, body.text);
        benchmark::DoNotOptimize(value);
      });
      const double check = median_us([&] {
        auto value = management::check_body(*body.record, body.text);
        benchmark::DoNotOptimize(value);
      });
      if (printed) {
        std::printf("%-22s %12.0f %12.0f %8.2f %12.0f %8.2f\n", body.name, parse, read,
                    read / parse, check, check / parse);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // glibc raises its mmap threshold to the size of the largest mapped block freed so far. Until a
  // block past the bodies' size has been freed, each parse's largest string is a fresh mapping,
  // faulted in page by page (several times the parse itself on a busy machine); a daemon that
  // has served large bodies runs past that point, and so does every figure here.
  char* settled = new char[std::size_t{16} << 20];
  benchmark::DoNotOptimize(settled);
  delete[] settled;
  for (const auto& body : bodies()) {
    benchmark::RegisterBenchmark((std::string("library_parse/") + body.name).c_str(), library_parse,
                                 &body)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("read_body/") + body.name).c_str(), read_body, &body)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("check_body/") + body.name).c_str(), check_body,
                                 &body)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_ratios();
  return 0;
}
