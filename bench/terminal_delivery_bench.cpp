// TerminalStore::save with its two fsyncs, and one delivery pass over 10,000 stored records (the
// pass lists and parses every record, looks up every halt marker, and makes one attempt against a
// server that refuses the connection).

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "runs/terminal_delivery.hpp"
#include "support/runtime.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace velmor;

stdfs::path bench_dir(const std::string& name) {
  auto dir = stdfs::temp_directory_path() / ("velmor-" + name + "-" + std::to_string(::getpid()));
  stdfs::remove_all(dir);
  return dir;
}

runs::TerminalRecord record_for(const support::Uuid& server, const support::Uuid& host) {
  return {server,
          host,
          support::Uuid::v7(),
          nlohmann::json{{"kind", "text"}, {"body", std::string(400, 'x')}},
          {support::Uuid::v7()}};
}

void BM_TerminalStoreSave(benchmark::State& state) {
  const auto dir = bench_dir("terminal-save");
  auto store = runs::TerminalStore::open(dir);
  if (!store) {
    state.SkipWithError(store.error().full().c_str());
    return;
  }
  const auto server = support::Uuid::v7();
  const auto host = support::Uuid::v7();
  for (auto _ : state) {
    state.PauseTiming();
    auto record = record_for(server, host);
    state.ResumeTiming();
    if (auto saved = store->save(record); !saved) {
      state.SkipWithError(saved.error().full().c_str());
      break;
    }
  }
  stdfs::remove_all(dir);
}
BENCHMARK(BM_TerminalStoreSave)->Unit(benchmark::kMicrosecond);

void BM_DeliveryPassOver10000Records(benchmark::State& state) {
  // Every failed attempt logs a warning; keep the figures readable.
  spdlog::register_logger(std::make_shared<spdlog::logger>(
      "velmor_daemon", std::make_shared<spdlog::sinks::null_sink_mt>()));
  const auto dir = bench_dir("terminal-pass");
  auto store = runs::TerminalStore::open(dir / "terminal-submissions");
  auto artifacts = runs::ArtifactStore::open(dir / "artifacts");
  if (!store || !artifacts) {
    state.SkipWithError("cannot open the stores");
    return;
  }
  const auto server = support::Uuid::v7();
  const auto host = support::Uuid::v7();
  for (int i = 0; i < 10'000; ++i) (void)store->save(record_for(server, host));
  auto delivery = std::make_shared<runs::TerminalDelivery>(std::move(*store), *artifacts, host,
                                                           server, runs::TerminalDeliveryOptions{});
  // Nothing listens on port 1: each attempt fails at once and the record backs off.
  const runs::ServerConfig config{"http://127.0.0.1:1", host, "bench-bearer"};
  support::http::Client client;
  support::Runtime runtime(2);
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    for (auto _ : state) {
      auto pass = co_await delivery->attempt_due(client, config);
      if (!pass) state.SkipWithError(pass.error().full().c_str());
    }
  }());
  stdfs::remove_all(dir);
}
BENCHMARK(BM_DeliveryPassOver10000Records)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
