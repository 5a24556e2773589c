// 10,000 text deltas offered in a burst to the live-frame sink while the server reads slowly.
//
// Shows that offering never waits on the network (time per offer, and the slowest single offer),
// that the queue stays within its bound, and that memory stays flat: the heap in use (glibc
// mallinfo2().uordblks) is sampled once the connection is up and again after every burst; the
// growth beyond that baseline is reported.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON -DVELMOR_TESTS=OFF
//   ninja -C build-bench live_presentation_bench && build-bench/bin/live_presentation_bench

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <optional>
#include <thread>

#include "runs/live_presentation.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr int kBurst = 10'000;
constexpr auto kReadPause = 200us;  // the server takes one message every 200 µs at most

// A WebSocket server that accepts one connection and reads it slowly, on its own thread.
class SlowServer {
 public:
  SlowServer() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~SlowServer() {
    if (!accepted_) {
      // Unblock the accept when the sink never connected.
      tcp::socket poke(context_);
      beast::error_code ignored;
      poke.connect(acceptor_.local_endpoint(), ignored);
    }
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  long received() const { return received_; }

 private:
  void serve() {
    beast::error_code ec;
    tcp::socket socket(context_);
    acceptor_.accept(socket, ec);
    accepted_ = true;
    if (ec) return;
    beast::websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    beast::flat_buffer buffer;
    while (true) {
      ws.read(buffer, ec);
      if (ec) return;
      buffer.consume(buffer.size());
      ++received_;
      std::this_thread::sleep_for(kReadPause);
    }
  }

  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::atomic<bool> accepted_{false};
  std::atomic<long> received_{0};
  std::thread thread_;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_DeltaBurstAgainstSlowSocket(benchmark::State& state) {
  SlowServer server;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });

  const auto host = velmor::support::Uuid::v4();
  const auto run = velmor::support::Uuid::v4();
  std::optional<velmor::runs::LivePresentationSink> sink =
      velmor::runs::LivePresentationSink::start(io.get_executor(), server.url(), host, "bench");
  // Open the connection before measuring.
  sink->try_delta(host, run, 0, std::nullopt, "warm-up");
  while (server.received() == 0) std::this_thread::sleep_for(1ms);

  const std::string text(64, 'x');
  std::uint64_t sequence = 1;
  long accepted = 0;
  long offered = 0;
  std::size_t max_queued = 0;
  std::int64_t slowest_offer_ns = 0;
  long offers_over_100us = 0;
  const auto baseline = heap_in_use();
  std::int64_t max_growth = 0;
  std::int64_t last_growth = 0;

  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const bool queued = sink->try_delta(host, run, sequence++, std::nullopt, text);
      const auto took = std::chrono::steady_clock::now() - start;
      const auto took_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
      slowest_offer_ns = std::max<std::int64_t>(slowest_offer_ns, took_ns);
      offers_over_100us += took_ns > 100'000;
      accepted += queued;
      ++offered;
    }
    state.PauseTiming();
    max_queued = std::max(max_queued, sink->queued());
    last_growth = static_cast<std::int64_t>(heap_in_use()) - static_cast<std::int64_t>(baseline);
    max_growth = std::max(max_growth, last_growth);
    // Let the slow reader drain the queue so every burst starts alike.
    while (sink->queued() > 0) std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
  }

  state.counters["offers"] = static_cast<double>(offered);
  state.counters["accepted"] = static_cast<double>(accepted);
  state.counters["ns_per_offer"] =
      benchmark::Counter(static_cast<double>(offered), benchmark::Counter::kIsRate |
                                                           benchmark::Counter::kInvert);
  state.counters["slowest_offer_us"] = static_cast<double>(slowest_offer_ns) / 1000.0;
  state.counters["max_queued"] = static_cast<double>(max_queued);
  state.counters["offers_over_100us"] = static_cast<double>(offers_over_100us);
  state.counters["heap_growth_max_KiB"] = static_cast<double>(max_growth) / 1024.0;
  state.counters["heap_growth_last_KiB"] = static_cast<double>(last_growth) / 1024.0;
  state.counters["server_received"] = static_cast<double>(server.received());

  sink.reset();  // the forwarder drains, drops its connection and ends
  work.reset();
  io_thread.join();
}
BENCHMARK(BM_DeltaBurstAgainstSlowSocket)->Iterations(50)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
