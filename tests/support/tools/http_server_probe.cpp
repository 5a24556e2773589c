// The loopback HTTP server of the daemon, alone in a process whose limits a test sets: serves
// until its standard input closes, after printing "listening <port>".
//
//   http_server_probe [--nofile N] [--max-connections N] [--head-timeout-ms N]
//
// --nofile lowers both open-file limits of this process before anything is opened. A request
// with "Authorization: Bearer probe" is answered 200 "ok"; any other is refused with 401 from
// the head check. Each accept that follows one that failed for want of descriptors or memory
// writes to standard error how long after that failure it began: "accept after a shortage:
// N us" (accept4 is wrapped at link time).

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/allocator.hpp"
#include "support/http_server.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace http = velmor::support::http;
using namespace asio::experimental::awaitable_operators;

// Completes when standard input reaches its end (the test is done with this server).
asio::awaitable<void> stdin_closed() {
  auto reading = velmor::support::await_blocking([] {
    char c;
    while (true) {
      const auto n = ::read(0, &c, 1);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd in{0, POLLIN, 0};
        ::poll(&in, 1, -1);
        continue;
      }
      return;
    }
  });
  co_await std::move(reading);
}

// When the last accept failed for want of descriptors or memory, in microseconds of the
// monotonic clock (the server's timers' own); 0 when it did not. Only the accepting loop calls.
long long failed_at = 0;

long long monotonic_us() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1'000;
}

}  // namespace

extern "C" int __real_accept4(int fd, sockaddr* address, socklen_t* length, int flags);

extern "C" int __wrap_accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  if (failed_at != 0) {
    // No new descriptor is needed to say so: the shortage may not be over.
    ::dprintf(2, "accept after a shortage: %lld us\n", monotonic_us() - failed_at);
  }
  const int accepted = __real_accept4(fd, address, length, flags);
  const int error = errno;
  failed_at = accepted < 0 && (error == EMFILE || error == ENFILE || error == ENOMEM ||
                               error == ENOBUFS)
                  ? monotonic_us()
                  : 0;
  errno = error;
  return accepted;
}

int main(int argc, char** argv) {
  velmor::support::keep_two_malloc_arenas();
  http::ServerOptions options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--nofile") {
      const rlimit limit{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    } else if (flag == "--max-connections") {
      options.max_connections = static_cast<std::size_t>(value);
    } else if (flag == "--head-timeout-ms") {
      options.head_timeout = std::chrono::milliseconds(value);
    } else {
      return 2;
    }
  }
  velmor::support::initialize_logging();
  options.check_head = [](const http::ServerRequest& head) -> std::optional<http::ServerResponse> {
    if (head.header("authorization") == "Bearer probe") return std::nullopt;
    return http::ServerResponse{401, {}, "unauthorized"};
  };

  velmor::support::Runtime runtime(1);
  auto server = http::Server::bind(runtime.executor(), "127.0.0.1:0");
  if (!server) return 1;
  // Logged also so that the log's first line is not written out of descriptors: a sanitizer
  // checks the types along that path the first time through, and needs a descriptor to do so.
  velmor::support::log_fields(velmor::support::LogLevel::info,
                              {{"message", "listening"}, {"address", server->local_address()}});
  std::printf("listening %s\n", server->local_address().substr(10).c_str());
  std::fflush(stdout);
  http::Handler handler = [](http::ServerRequest) -> asio::awaitable<http::ServerResponse> {
    co_return http::ServerResponse{200, {}, "ok"};
  };
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto serving = server->serve(std::move(handler), std::move(options));
    auto waiting = stdin_closed();
    co_await (std::move(serving) || std::move(waiting));
  }());
  return 0;
}
