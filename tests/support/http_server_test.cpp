#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "support/fake_platform.hpp"
#include "support/runtime.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::support::http {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<ServerResponse> echo(ServerRequest request) {
  std::string body = request.method + " " + request.path + " ?" + request.query + " " +
                     request.header("x-token").value_or("-") + " " + request.body;
  co_return ServerResponse{200, {{"Content-Type", "text/plain"}}, body};
}

// Serves until `done` holds; true when that, not the server, ended it.
asio::awaitable<bool> serve_until(Server& server, std::function<bool()> done) {
  Handler handler = echo;
  auto serving = server.serve(std::move(handler));
  auto waiting = test::eventually_async(std::move(done));
  auto result = co_await (std::move(serving) || std::move(waiting));
  co_return result.index() == 1;
}

// Serves until `limit` passes; true when the time limit, not the server, ended it.
asio::awaitable<bool> serve_for(Server& server, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  Handler handler = echo;
  auto result = co_await (server.serve(std::move(handler)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return result.index() == 1;
}

TEST(HttpServer, ServesRequestsOverKeepAliveAndRefusesLargeBodies) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().full();
  EXPECT_TRUE(server->is_loopback());
  const auto address = server->local_address();
  ASSERT_EQ(address.rfind("127.0.0.1:", 0), 0u);
  const int port = std::stoi(address.substr(10));

  std::atomic<bool> client_done{false};
  std::thread client([port, &client_done] {
    auto [status, body] = test::simple_http(port, "POST", "/a/b?x=1", "payload", {"X-Token: t"});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "POST /a/b ?x=1 t payload");
    auto [big_status, big_body] =
        test::simple_http(port, "POST", "/big", std::string(2 * 1024 * 1024 + 1, 'x'));
    EXPECT_EQ(big_status, 413);
    EXPECT_EQ(big_body, "Failed to buffer the request body: length limit exceeded");
    auto [limit_status, limit_body] =
        test::simple_http(port, "POST", "/limit", std::string(2 * 1024 * 1024, 'x'));
    EXPECT_EQ(limit_status, 200);
    client_done = true;
  });

  const bool client_ended_it = runtime.block_on(serve_until(*server, [&] { return client_done.load(); }));
  client.join();
  EXPECT_TRUE(client_ended_it);
}

TEST(HttpServer, BindRefusals) {
  Runtime runtime(1);
  for (const char* bad : {"nonsense", "127.0.0.1:notaport", "256.0.0.1:0", ""}) {
    auto server = Server::bind(runtime.executor(), bad);
    ASSERT_FALSE(server) << bad;
    EXPECT_EQ(server.error().message(), "could not resolve to any address");
  }
  auto v6 = Server::bind(runtime.executor(), "[::1]:0");
  if (v6) {
    EXPECT_EQ(v6->local_address().rfind("[::1]:", 0), 0u);
    EXPECT_TRUE(v6->is_loopback());
  }
}

TEST(HttpServer, DroppingTheServerClosesItsConnections) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = std::stoi(server->local_address().substr(10));
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval timeout{test::kHangLimit.count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  EXPECT_TRUE(runtime.block_on(serve_for(*server, std::chrono::milliseconds(200))));
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);  // closed by the server, not timed out (-1)
  close(fd);
}

TEST(HttpServer, TellsAHandlerWhenItsClientHangsUp) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = std::stoi(server->local_address().substr(10));
  auto noticed = std::make_shared<std::atomic<bool>>(false);
  Handler handler = [noticed](ServerRequest request) -> asio::awaitable<ServerResponse> {
    auto waiting = request.disconnected.cancelled();
    co_await std::move(waiting);
    *noticed = true;
    co_return ServerResponse{200, {}, ""};
  };
  // The client sends a whole request and goes without waiting for the answer.
  std::thread client([port] {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    close(fd);
  });
  const bool seen = runtime.block_on([&]() -> asio::awaitable<bool> {
    auto noticed_in_time = [noticed]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (int i = 0; i < 3000 && !*noticed; ++i) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    auto serving = server->serve(std::move(handler));
    auto watching = noticed_in_time();
    co_await (std::move(serving) || std::move(watching));
    co_return noticed->load();
  }());
  client.join();
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace velmor::support::http
