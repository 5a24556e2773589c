// Attachment download through the streaming HTTP client: throughput, and heap in use while a
// body of 1 MiB, 64 MiB and 512 MiB is streamed through the hash-and-write sink. The peak heap
// growth above the level before the download (glibc mallinfo2().uordblks, sampled at every
// chunk) is reported as "peak_heap_growth"; it must not grow with the body's size.
//
// Run from a Release build without sanitizers:
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BENCH=ON
//   -DVELMOR_TESTS=OFF ninja -C build-bench attachment_download_bench &&
//   build-bench/bin/attachment_download_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>

#include "support/digest.hpp"
#include "support/http.hpp"
#include "support/runtime.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Serves `size` bytes with a Content-Length to each connection, one connection at a time.
class BodyServer {
 public:
  explicit BodyServer(std::uint64_t size)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), size_(size) {
    thread_ = std::thread([this] { serve(); });
  }
  ~BodyServer() {
    stop_ = true;
    // Unblock the accept with one last connection.
    try {
      asio::io_context io;
      tcp::socket s(io);
      s.connect(acceptor_.local_endpoint());
    } catch (...) {
    }
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve() {
    const std::string block(1 << 20, 'x');
    while (!stop_) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      if (ec) continue;
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                               "\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head), ec);
      for (std::uint64_t sent = 0; sent < size_ && !ec;) {
        const auto n = std::min<std::uint64_t>(block.size(), size_ - sent);
        asio::write(socket, asio::buffer(block.data(), n), ec);
        sent += n;
      }
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::uint64_t size_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

void BM_AttachmentDownload(benchmark::State& state) {
  const auto size = static_cast<std::uint64_t>(state.range(0)) << 20;
  BodyServer server(size);
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::size_t peak_growth = 0;
  for (auto _ : state) {
    velmor::support::Runtime runtime(2);
    velmor::support::http::Request request;
    request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/a";
    request.timeout = std::chrono::minutes(5);
    velmor::support::Sha256 hash;
    const std::size_t baseline = mallinfo2().uordblks;
    std::size_t peak = baseline;
    velmor::support::http::DownloadSink sink{
        {}, [&](std::string_view chunk) -> velmor::support::Status {
          hash.update(chunk);
          if (::write(devnull, chunk.data(), chunk.size()) < 0) {
            return velmor::support::fail("write");
          }
          peak = std::max(peak, static_cast<std::size_t>(mallinfo2().uordblks));
          return {};
        }};
    auto done = runtime.block_on(
        velmor::support::http::Client().download(std::move(request), std::move(sink)));
    if (!done) state.SkipWithError(done.error().full().c_str());
    benchmark::DoNotOptimize(hash.finish_hex());
    peak_growth = std::max(peak_growth, peak - baseline);
  }
  ::close(devnull);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_heap_growth"] = static_cast<double>(peak_growth);
}
BENCHMARK(BM_AttachmentDownload)
    ->Arg(1)
    ->Arg(64)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
