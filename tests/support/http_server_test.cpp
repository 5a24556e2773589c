#include "support/http_server.hpp"
#include "support/http_request_reader.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/connection_flood.hpp"
#include "support/daemon_stop.hpp"
#include "support/fake_platform.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"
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

  const bool client_ended_it =
      runtime.block_on(serve_until(*server, [&] { return client_done.load(); }));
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

int port_of(const Server& server) { return std::stoi(server.local_address().substr(10)); }

// Serves with `options` until the client thread `client` returns.
void serve_while(Runtime& runtime, Server& server, Handler handler, ServerOptions options,
                 const std::function<void()>& client) {
  std::atomic<bool> done{false};
  std::thread thread([&] {
    client();
    done = true;
  });
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto serving = server.serve(std::move(handler), std::move(options));
    auto waiting = test::eventually_async([&] { return done.load(); });
    co_await (std::move(serving) || std::move(waiting));
  }());
  thread.join();
}

// True when the server closes `fd` (end of stream, or a reset) before a hang would.
bool closed_by_server(int fd) {
  timeval timeout{test::kHangLimit.count(), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  char c;
  const auto n = recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(HttpServer, AHandlerHearsOfAClientThatResetsButOneThatClosedItsSendingSideGetsItsAnswer) {
  enum class End { reset, half_close_then_reset, half_close };
  struct Case {
    const char* name;
    End end;
  };
  for (const auto& c : {Case{"reset after its request", End::reset},
                        Case{"sending side closed, then reset", End::half_close_then_reset},
                        Case{"sending side closed", End::half_close}}) {
    SCOPED_TRACE(c.name);
    Runtime runtime(2);
    auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
    ASSERT_TRUE(server);
    const int port = std::stoi(server->local_address().substr(10));
    struct State {
      std::atomic<bool> started{false}, may_answer{false}, noticed{false};
    };
    auto state = std::make_shared<State>();
    // Works until its client is gone or the test lets it answer.
    Handler handler = [state](ServerRequest request) -> asio::awaitable<ServerResponse> {
      state->started = true;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      while (!request.disconnected.is_cancelled() && !state->may_answer) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      state->noticed = request.disconnected.is_cancelled();
      co_return ServerResponse{200, {}, state->noticed ? "cancelled" : "worked"};
    };
    serve_while(runtime, *server, handler, ServerOptions{}, [&] {
      // The checks run on this thread, which the trace above does not name.
      SCOPED_TRACE(c.name);
      auto owned = std::make_unique<test::RawConnection>(port);
      auto& client = *owned;
      client.send_text("GET /work HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_TRUE(test::eventually([&] { return state->started.load(); }))
          << "the handler never started";
      if (c.end != End::reset) {
        ASSERT_EQ(::shutdown(client.fd(), SHUT_WR), 0);
      }
      if (c.end == End::half_close) {
        // Time enough for a server that took the end of the request's stream for a hang-up to
        // cancel the work.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state->may_answer = true;
        const auto answer = client.read_response();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "worked");
        return;
      }
      if (c.end == End::half_close_then_reset) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      // Closed with a reset rather than an orderly end, as a client that vanished is.
      const linger abort{1, 0};
      ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
      owned.reset();
      EXPECT_TRUE(test::eventually([&] { return state->noticed.load(); }))
          << "the handler never heard of the reset";
      state->may_answer = true;
    });
  }
}

const std::string kPlainGet = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

asio::awaitable<ServerResponse> answer_ok(ServerRequest) {
  co_return ServerResponse{200, {}, "ok"};
}

TEST(HttpServer, WhatOneConnectionSendsOrThrowsCostsThatConnectionOnly) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  Handler handler = [](ServerRequest request) -> asio::awaitable<ServerResponse> {
    if (request.path == "/throw") throw std::runtime_error("handler failed");
    co_return ServerResponse{200, {}, "ok"};
  };
  const std::string near_field_bound(65'534, 'v');
  const std::string chunked_head =
      "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"trailer field of 65534 bytes",
       chunked_head + "1\r\na\r\n0\r\nX-Trailer: " + near_field_bound + "\r\n\r\n"},
      {"trailer section of 1 MiB",
       chunked_head + "1\r\na\r\n0\r\nX-Trailer: " + std::string(1 << 20, 't') + "\r\n\r\n"},
      {"chunk extension of 1 MiB",
       chunked_head + "1;e=" + std::string(1 << 20, 'e') + "\r\na\r\n0\r\n\r\n"},
      {"header field of 65534 bytes",
       "GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + near_field_bound + "\r\n\r\n"},
      {"header section of 1 MiB",
       "GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n"},
      {"a handler that throws", "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  serve_while(runtime, *server, handler, ServerOptions{}, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      {
        test::RawConnection connection(port);
        ASSERT_EQ(connection.connect_error(), 0);
        // Answered with a refusal or closed: either way never a success, and never a hang.
        const auto response = connection.exchange(c.request);
        EXPECT_TRUE(response.status == 0 || response.status >= 400) << response.status;
      }
      test::RawConnection next(port);
      ASSERT_EQ(next.connect_error(), 0);
      EXPECT_EQ(next.exchange(kPlainGet).status, 200);
    }
  });
}

// A head of `fields` field lines: Host, then `a: b` lines, with `extra` (whole lines) among them.
std::string head_with_fields(std::size_t fields, const std::string& extra = "") {
  std::string head = "GET /fields HTTP/1.1\r\nHost: x\r\n" + extra;
  const auto given = 1 + static_cast<std::size_t>(std::count(extra.begin(), extra.end(), '\n'));
  for (std::size_t i = given; i < fields; ++i) head += "a: b\r\n";
  return head + "\r\n";
}

// A request with a chunked body of one byte whose trailer is `trailer` (whole lines), its head
// holding Host, Transfer-Encoding and `extra`.
std::string with_trailer(const std::string& trailer, const std::string& extra = "") {
  return "POST /trailer HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + extra +
         "\r\n1\r\na\r\n0\r\n" + trailer + "\r\n";
}

// `fields` trailer lines `a: b`.
std::string trailer_fields(std::size_t fields) {
  std::string lines;
  for (std::size_t i = 0; i < fields; ++i) lines += "a: b\r\n";
  return lines;
}

// The words every warning of a head or trailer closed for its bounds begins with.
const std::string kClosedHeadWarning = "HTTP connection closed: its request head or trailer ";

TEST(HttpServer, EveryHeadIsBoundedInItsFieldsAndBytesAndAHeadWithoutTheCredentialKeepsLittle) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.name = "the fields server";
  options.authorized = [](const ServerRequest& head) {
    return head.header("authorization") == "Bearer ok";
  };
  // What the handler was given of the head: its fields, by name.
  Handler handler = [](ServerRequest request) -> asio::awaitable<ServerResponse> {
    std::string names;
    for (const auto& field : request.headers) names += (names.empty() ? "" : ",") + field.name;
    co_return ServerResponse{
        200, {}, std::to_string(request.headers.size()) + " " + names.substr(0, names.find(','))};
  };
  const std::string token = "Authorization: Bearer ok\r\n";
  const std::string type = "Content-Type: application/json\r\n";
  std::string long_fields;
  for (int i = 0; i < 200; ++i) long_fields += "x-long: " + std::string(350, 'v') + "\r\n";
  struct Case {
    std::string name;
    std::string head;
    int status;        // 0: closed without an answer
    std::string body;  // the fields the handler saw
  };
  const std::vector<Case> cases = {
      {"256 fields with the credential", head_with_fields(256, token), 200, "256 Host"},
      {"257 fields with the credential", head_with_fields(257, token), 0, ""},
      {"257 fields without it", head_with_fields(257), 0, ""},
      {"257 fields, all of one name",
       "GET / HTTP/1.1\r\n" +
           [] {
             std::string fields;
             for (int i = 0; i < 257; ++i) fields += "Host: x\r\n";
             return fields;
           }() +
           "\r\n",
       0, ""},
      // The parser bounds only what it has not taken yet: the head is counted whole.
      {"200 fields of 72 KB together",
       "GET / HTTP/1.1\r\nHost: x\r\n" + token + long_fields + "\r\n", 0, ""},
      // Without the credential only what its answer may need reaches the handler.
      {"256 fields without it", head_with_fields(256, "Authorization: Bearer no\r\n" + type), 200,
       "1 Content-Type"},
      // A chunked body's trailer is bounded as a head is; its fields are dropped.
      {"256 trailer fields with the credential", with_trailer(trailer_fields(256), token), 200,
       "3 Host"},
      {"257 trailer fields with the credential", with_trailer(trailer_fields(257), token), 0, ""},
      {"257 trailer fields without it", with_trailer(trailer_fields(257)), 0, ""},
  };
  test::StderrCapture log;
  serve_while(runtime, *server, handler, options, [&] {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::RawConnection connection(port);
      const auto response = connection.exchange(c.head);
      EXPECT_EQ(response.status, c.status);
      EXPECT_EQ(response.body, c.body);
      if (c.status == 0) {
        EXPECT_TRUE(closed_by_server(connection.fd()));
      }
    }
    // Every head of a kept-alive connection, not only its first.
    test::RawConnection kept(port);
    EXPECT_EQ(kept.exchange(head_with_fields(3, token)).status, 200);
    EXPECT_EQ(kept.exchange(head_with_fields(257, token)).status, 0);
  });
  // One warning, naming the server, for the heads and trailers closed for their fields or their
  // length within a minute: the first one closed.
  std::size_t warnings = 0;
  for (const auto& event : test::runtime_events(log.text())) {
    if (!event.fields.value("message", "").starts_with(kClosedHeadWarning)) continue;
    ++warnings;
    EXPECT_EQ(event.level, "WARN");
    EXPECT_EQ(event.fields["message"], kClosedHeadWarning + "has more than 256 fields");
    EXPECT_EQ(event.fields["server"], "the fields server");
    EXPECT_EQ(event.fields["closed"], 1);
  }
  EXPECT_EQ(warnings, 1u) << log.text();
}

// How the server reads a head, and what it answers it itself, however its reads cut it (one read,
// a byte at a time, pieces of 2, 255 bytes or of the server's 16 KiB reads, 20 bytes then the
// rest): the codings of every Transfer-Encoding field are judged as one list, and only what its
// framing or (when the server checks Host) its Host count decides is refused, once the head's end
// is in. Its bounds come first: a head is closed for its field lines or its bytes as soon as the
// one passed first is in, whatever its framing and Host, and a malformed one for its fault,
// whatever bytes follow. A chunked body's trailer is bounded alike.
TEST(HttpServer, AHeadIsRefusedByItsFramingAndHostAsHttp11Says) {
  const std::string invalid = "Invalid Transfer-Encoding";
  const std::string unsupported = "Unsupported transfer coding";
  const std::string bad_host = "Invalid Host header";
  const std::string post = "POST /p?q=1 HTTP/1.1\r\nHost: x\r\n";
  const std::string conflict = post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n";
  constexpr std::size_t kBound = 65'536;
  // `head` with field lines "x: v…" of at most 1,005 bytes after it, the last one sized so that
  // the head is `bytes` long, then `end` (the blank line, unless told otherwise) and `after`.
  const auto sized = [](std::string head, std::size_t bytes, const std::string& end = "\r\n",
                        const std::string& after = "") {
    bytes -= end.size();
    while (bytes - head.size() > 1'005 + 6) head += "x: " + std::string(1'000, 'v') + "\r\n";
    head += "x: " + std::string(bytes - head.size() - 5, 'v') + "\r\n";
    return head + end + after;
  };
  // A head whose `line`th field line is a Content-Length after a final chunked.
  const auto conflict_at = [&](std::size_t line) {
    std::string head = post + "Transfer-Encoding: chunked\r\n";
    for (std::size_t i = 3; i < line; ++i) head += "a: b\r\n";
    return head + "Content-Length: 5\r\n\r\n";
  };
  const auto lines = [](std::size_t count, const std::string& line) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += line;
    return text;
  };
  const std::string long_fields = lines(200, "x-long: " + std::string(350, 'v') + "\r\n");
  std::string numbered;
  for (int i = 0; i < 300; ++i) numbered += "X-A-" + std::to_string(1000 + i).substr(1) + ": b\r\n";
  std::string folded;
  for (int i = 0; i < 200; ++i) folded += "X-F-" + std::to_string(i) + ": a\r\n  b\r\n";
  // The request line, Host, 254 field lines of 250 bytes and one of 1,010: the 256th field line
  // ends 1,000 bytes short of the byte bound.
  const std::string to_256th =
      sized("GET /p HTTP/1.1\r\nHost: x\r\n" + lines(254, "a: " + std::string(245, 'b') + "\r\n"),
            kBound - 1'000, "");
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    bool checks_host;
    ReadEnd end;
    int status = 0;  // the server's own answer to a whole head, 0 for none
    std::string text = "";
    std::string path = "/p";
    std::optional<std::size_t> fields = std::nullopt;  // the fields taken, when whole
    bool whole_request = false;                        // the body too, not only the head
  };
  const auto w = ReadEnd::whole;
  const std::vector<Case> cases = {
      {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", false, w},
      {"chunked among empty elements", post + "Transfer-Encoding: , chunked ,\r\n\r\n", false, w},
      {"an empty field, then chunked",
       post + "Transfer-Encoding:\r\nTransfer-Encoding: CHUNKED\r\n\r\n", false, w},
      {"chunked with a parameter", post + "Transfer-Encoding: chunked;x=1\r\n\r\n", false, w},
      {"an empty coding list", post + "Transfer-Encoding: ,\r\n\r\n", false, w, 400, invalid},
      {"a length beside an empty list", post + "Transfer-Encoding:\r\nContent-Length: 0\r\n\r\n",
       false, w, 400, invalid},
      {"a length that is no number after gzip",
       post + "Transfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n", false, w, 400, invalid},
      {"two lengths after gzip",
       post + "Transfer-Encoding: gzip\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", false, w,
       400, invalid},
      {"chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n", false, w, 400, invalid},
      {"chunked, gzip, chunked", post + "Transfer-Encoding: chunked, gzip, chunked\r\n\r\n", false,
       w, 400, invalid},
      {"gzip with a parameter, chunked", post + "Transfer-Encoding: gzip;q=1, chunked\r\n\r\n",
       false, w, 501, unsupported},
      {"gzip, deflate, chunked", post + "Transfer-Encoding: gzip, deflate, chunked\r\n\r\n", false,
       w, 501, unsupported},
      {"chunked on HTTP/1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", false, w,
       400, invalid},
      {"a malformed field after gzip", post + "Transfer-Encoding: gzip\r\nbad\r\n\r\n", false,
       ReadEnd::fault},
      {"no Host, unchecked", "GET /p HTTP/1.1\r\n\r\n", false, w},
      {"two Host fields, unchecked", post + "Host: y\r\n\r\n", false, w},
      {"no Host", "GET /p HTTP/1.1\r\n\r\n", true, w, 400, bad_host},
      {"no Host on HTTP/1.0", "GET /p HTTP/1.0\r\n\r\n", true, w},
      {"two Host fields", post + "host: y\r\n\r\n", true, w, 400, bad_host},
      {"the framing before Host", "GET /p HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", true, w,
       400, invalid},
      {"an absolute-form target", "GET HTTP://127.0.0.1:9/a/%20b?c=d HTTP/1.1\r\nHost: x\r\n\r\n",
       true, w, 0, "", "/a/%20b"},
      {"an absolute-form target without a path", "GET https://h?c=d HTTP/1.1\r\nHost: x\r\n\r\n",
       true, w, 0, "", "/"},
      {"an absolute-form target, unchecked", "GET http://h/p HTTP/1.1\r\nHost: x\r\n\r\n", false, w,
       0, "", "http://h/p"},
      {"another scheme", "GET ftp://h/p HTTP/1.1\r\nHost: x\r\n\r\n", true, w, 0, "", "ftp://h/p"},
      // A conflict is judged once the head's end is in, its later lines only counted.
      {"a conflict in a head not whole", conflict + "X: y\r\n", false, ReadEnd::ended},
      {"a conflict in a whole head", conflict + "X: y\r\n\r\n", false, w, 400, invalid},
      {"a conflict, the lines after it folded", conflict + "X: y\r\n z\r\n\r\n", false, w, 400,
       invalid},
      {"a conflict in a head of 65,536 bytes", sized(conflict, kBound), true, w, 400, invalid},
      {"a conflict in a head of 65,537 bytes", sized(conflict, kBound + 1), true,
       ReadEnd::bytes_bound},
      {"a conflict in a head of 72 KB", conflict + long_fields + "\r\n", false,
       ReadEnd::bytes_bound},
      {"a conflict as the 256th field line", conflict_at(256), false, w, 400, invalid},
      {"a conflict as the 257th field line", conflict_at(257), false, ReadEnd::fields_bound},
      {"a conflict, then 300 field lines", conflict + lines(300, "a: b\r\n") + "\r\n", false,
       ReadEnd::fields_bound},
      {"a conflict, then 300 field lines, unfinished", conflict + numbered, false,
       ReadEnd::fields_bound},
      // The bounds come before the framing and Host, the one passed first deciding.
      {"a head of 72 KB without Host", "GET /p HTTP/1.1\r\n" + long_fields + "\r\n", true,
       ReadEnd::bytes_bound},
      {"a head of 72 KB with identity",
       post + "Transfer-Encoding: identity\r\n" + long_fields + "\r\n", true, ReadEnd::bytes_bound},
      {"a head of 65,536 bytes without Host", sized("GET /p HTTP/1.1\r\n", kBound), true, w, 400,
       bad_host},
      {"a head of 65,536 bytes", sized(post, kBound), true, w},
      {"a head of 65,537 bytes", sized(post, kBound + 1), true, ReadEnd::bytes_bound},
      {"300 field lines, unfinished",
       "GET /capabilities HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n" + numbered, false,
       ReadEnd::fields_bound},
      {"256 fields", "GET /p HTTP/1.1\r\nHost: x\r\n" + lines(255, "a: b\r\n") + "\r\n", true, w, 0,
       "", "/p", 256},
      {"200 fields folded onto 400 lines", "GET /p HTTP/1.1\r\n" + folded + "\r\n", false, w, 0, "",
       "/p", 200},
      {"the 257th field line ending past byte 65,536",
       to_256th + "c: " + std::string(2'000, 'd') + "\r\n\r\n", true, ReadEnd::bytes_bound},
      {"the 257th field line ending at byte 65,536",
       to_256th + "c: " + std::string(995, 'd') + "\r\n\r\n", true, ReadEnd::fields_bound},
      // Closed for its own fault, whatever follows it.
      {"a malformed head of 50 KB, then 30,000 bytes",
       sized("GET /p HTTP/1.1\r\nHost: x\r\n", 50'014, "Bad Field: x\r\n\r\n",
             std::string(30'000, 'y')),
       false, ReadEnd::fault},
      {"a malformed field of a head not whole, then 70,000 bytes",
       "GET /p HTTP/1.1\r\nBad Field: x\r\n" + std::string(70'000, 'y'), false, ReadEnd::fault},
      {"a folded value over 4 KiB",
       "GET /p HTTP/1.1\r\nHost: x\r\nX-Fold: a\r\n " + std::string(5'000, 'b') + "\r\n\r\n", false,
       ReadEnd::fault},
      {"a folded value over 4 KiB, then 70,000 bytes",
       "GET /p HTTP/1.1\r\nX-Fold: a\r\n " + std::string(5'000, 'b') + "\r\nc: d\r\n" +
           std::string(70'000, 'y'),
       false, ReadEnd::fault},
      // A chunked body's trailer.
      {"a trailer of 256 fields", chunked + lines(256, "a: b\r\n") + "\r\n", false, w, 0, "", "/p",
       std::nullopt, true},
      {"a trailer of 257 fields", chunked + lines(257, "a: b\r\n") + "\r\n", false,
       ReadEnd::fields_bound, 0, "", "/p", std::nullopt, true},
      {"a trailer of 65,600 bytes", chunked + "t: " + std::string(65'600, 't') + "\r\n\r\n", false,
       ReadEnd::bytes_bound, 0, "", "/p", std::nullopt, true},
      {"a malformed trailer", chunked + "a: b\r\nbad\r\n\r\n", false, ReadEnd::fault, 0, "", "/p",
       std::nullopt, true},
      // The parser refuses this last chunk's line only once the trailer after it is whole.
      {"a last chunk line the parser refuses, then 300 field lines",
       post + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0;\x07\r\n" + numbered + "\r\n", false,
       ReadEnd::fields_bound, 0, "", "/p", std::nullopt, true},
      {"a trailer of 300 field lines, unfinished", chunked + numbered, false, ReadEnd::fields_bound,
       0, "", "/p", std::nullopt, true},
      {"a trailer of 65,600 bytes, unfinished", chunked + "t: " + std::string(65'600, 't'), false,
       ReadEnd::bytes_bound, 0, "", "/p", std::nullopt, true},
      {"a chunk line of 70,000 bytes",
       post + "Transfer-Encoding: chunked\r\n\r\n1;e=" + std::string(70'000, 'e') +
           "\r\na\r\n0\r\n\r\n",
       false, ReadEnd::fault, 0, "", "/p", std::nullopt, true},
  };
  struct Cut {
    std::string name;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Cut> cuts = {{"whole", {}},
                                 {"a byte at a time", {1}},
                                 {"pieces of 2", {2}},
                                 {"pieces of 255", {255}},
                                 {"pieces of 16 KiB", {16 * 1024}},
                                 {"20 bytes then the rest", {20, std::size_t{1} << 30}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cut : cuts) {
      const auto reading =
          read_request_bytes(c.bytes, cut.pieces, c.checks_host,
                             c.whole_request ? std::optional<std::size_t>(1 << 20) : std::nullopt);
      EXPECT_EQ(to_string(reading.end), to_string(c.end)) << cut.name;
      if (reading.end != ReadEnd::whole || c.end != ReadEnd::whole) continue;
      ASSERT_TRUE(reading.head) << cut.name;
      const auto& head = *reading.head;
      EXPECT_EQ(head.refusal ? head.refusal->status : 0, c.status) << cut.name;
      EXPECT_EQ(head.refusal ? std::string(head.refusal->text) : "", c.text) << cut.name;
      if (c.status == 0) {
        EXPECT_EQ(head.request.path, c.path) << cut.name;
      }
      if (c.fields) {
        EXPECT_EQ(head.request.headers.size(), *c.fields) << cut.name;
      }
    }
  }
}

// A body is held to its limit by the read loop itself, however it is framed and however its
// reads are cut: a declared length over the limit ends the read as soon as the head is in,
// before a body byte is waited for (here the bytes end right after the head in some rows, which
// a loop that waited would read as the connection ending), and a chunked body as soon as a chunk
// line takes it past the limit.
TEST(HttpServer, TheReadLoopEndsABodyOverItsLimitWithoutWaitingForIt) {
  constexpr std::size_t kLimit = 4'096;
  const auto with_length = [](const std::string& length, const std::string& body) {
    return "POST /p HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + body;
  };
  const auto chunked = [](const std::string& chunks) {
    return "POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
  };
  const std::string at_limit(kLimit, 'b');
  const std::string over_limit(kLimit + 1, 'b');
  struct Case {
    std::string name;
    std::string bytes;
    ReadEnd end;
  };
  const auto too_large = ReadEnd::body_too_large;
  const std::vector<Case> cases = {
      {"a length of 4,096 with its body", with_length("4096", at_limit), ReadEnd::whole},
      {"a length of 4,097 with its body", with_length("4097", over_limit), too_large},
      {"a length of 4,097, no body byte", with_length("4097", ""), too_large},
      {"a length of 3,000,000,000 with one body byte", with_length("3000000000", "b"), too_large},
      {"a length of 3,000,000,000, no body byte", with_length("3000000000", ""), too_large},
      {"a chunk of 4,096", chunked("1000\r\n" + at_limit + "\r\n0\r\n\r\n"), ReadEnd::whole},
      {"a chunk of 4,097 with its data", chunked("1001\r\n" + over_limit + "\r\n0\r\n\r\n"),
       too_large},
      {"a chunk of 4,097, no data byte", chunked("1001\r\n"), too_large},
      {"chunks of 4,096 and 1", chunked("1000\r\n" + at_limit + "\r\n1\r\nb\r\n0\r\n\r\n"),
       too_large},
      {"a chunk of 3,000,000,000 with one data byte", chunked("b2d05e00\r\nb"), too_large},
  };
  struct Cut {
    std::string name;
    std::vector<std::size_t> pieces;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& cut : {Cut{"whole", {}}, Cut{"a byte at a time", {1}}}) {
      const auto reading = read_request_bytes(c.bytes, cut.pieces, false, kLimit);
      EXPECT_EQ(to_string(reading.end), to_string(c.end)) << cut.name;
      if (c.end == ReadEnd::whole) {
        ASSERT_TRUE(reading.body) << cut.name;
        EXPECT_EQ(*reading.body, at_limit) << cut.name;
      } else {
        EXPECT_FALSE(reading.body) << cut.name;
      }
    }
  }
}

// A head or trailer closed for its length is warned about as one closed for its fields is, one
// warning a minute for both: the first closed names its cause, and a head of 257 fields closed
// next waits for the next minute's warning. A longer chunk line closes without a warning.
TEST(HttpServer, AHeadOrTrailerClosedForItsLengthIsWarnedAboutOnceAMinuteWithTheFieldsOnes) {
  const std::string longer = kClosedHeadWarning + "is longer than 65536 bytes";
  const std::string many = kClosedHeadWarning + "has more than 256 fields";
  std::string long_fields;
  for (int i = 0; i < 200; ++i) long_fields += "x-long: " + std::string(350, 'v') + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    std::string warning;  // the one warning, once a head of 257 fields was closed after it
    bool checks_host = false;
  };
  std::string conflict_257th = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n";
  for (int i = 3; i < 257; ++i) conflict_257th += "a: b\r\n";
  conflict_257th += "Content-Length: 5\r\n\r\n";
  const std::vector<Case> cases = {
      {"a head of 72 KB", "GET / HTTP/1.1\r\nHost: x\r\n" + long_fields + "\r\n", longer},
      // The bounds come before the answers to a head's framing and Host.
      {"a head of 72 KB without Host", "GET / HTTP/1.1\r\n" + long_fields + "\r\n", longer, true},
      {"a head of 72 KB with identity",
       "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n" + long_fields + "\r\n",
       longer, true},
      {"a head whose 257th field line is a conflict", conflict_257th, many},
      {"a head of 1 MiB", "GET / HTTP/1.1\r\nX-Big: " + std::string(1 << 20, 'h') + "\r\n\r\n",
       longer},
      // Within the read buffer: the trailer's own count closes it.
      {"a trailer of 65,600 bytes", with_trailer("X-Trailer: " + std::string(65'585, 't') + "\r\n"),
       longer},
      // Beyond it: the full buffer does.
      {"a trailer of 1 MiB", with_trailer("X-Trailer: " + std::string(1 << 20, 't') + "\r\n"),
       longer},
      {"a trailer of 257 fields", with_trailer(trailer_fields(257)), many},
      {"a chunk line of 1 MiB",
       "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
           std::string(1 << 20, 'e') + "\r\na\r\n0\r\n\r\n",
       many},
  };
  const std::string many_fields = head_with_fields(257);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(2);
    auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
    ASSERT_TRUE(server);
    const int port = port_of(*server);
    ServerOptions options;
    options.name = "the bounds server";
    options.checks_host = c.checks_host;
    Handler handler = answer_ok;
    test::StderrCapture log;
    serve_while(runtime, *server, handler, options, [&] {
      for (const auto* request : {&c.request, &many_fields}) {
        test::RawConnection connection(port);
        EXPECT_EQ(connection.exchange(*request).status, 0);
        EXPECT_TRUE(closed_by_server(connection.fd()));
      }
    });
    std::vector<test::RuntimeEvent> warnings;
    for (auto& event : test::runtime_events(log.text())) {
      if (event.fields.value("message", "").starts_with(kClosedHeadWarning)) {
        warnings.push_back(std::move(event));
      }
    }
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_EQ(warnings[0].level, "WARN");
    EXPECT_EQ(warnings[0].fields["message"], c.warning);
    EXPECT_EQ(warnings[0].fields["server"], "the bounds server");
    EXPECT_EQ(warnings[0].fields["closed"], 1);
  }
}

// Options under which only the head has a limit that a test reaches.
ServerOptions short_head_limit(std::chrono::milliseconds head_timeout) {
  ServerOptions options;
  options.head_timeout = head_timeout;
  options.idle_timeout = test::kBeyondHangLimit;
  return options;
}

TEST(HttpServer, ClosesAConnectionThatSendsNoWholeHeadInTime) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  const auto options = short_head_limit(std::chrono::milliseconds(300));
  Handler handler = answer_ok;
  const std::string conflict =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n";
  constexpr std::size_t kCut = 26;  // after Host, before the conflict
  // The pause only gives the server a chance to read a first part alone; the outcome is the
  // same whether it does or not.
  const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
  serve_while(runtime, *server, handler, options, [&] {
    test::RawConnection silent(port);
    test::RawConnection partial(port);
    partial.send_text("GET / HTTP/1.1\r\nHost: x\r\n");
    test::RawConnection answered(port);
    // A whole request is served; the wait for the next head has the same limit.
    EXPECT_EQ(answered.exchange(kPlainGet).status, 200);
    // A framing conflict is answered once the head's end is in, however the head arrives: one
    // that never ends is closed at its deadline unanswered.
    test::RawConnection conflict_at_once(port);
    conflict_at_once.send_text(conflict + "X: y\r\n");
    test::RawConnection conflict_in_two(port);
    conflict_in_two.send_text(conflict.substr(0, kCut));
    pause();
    conflict_in_two.send_text(conflict.substr(kCut) + "X: y\r\n");
    for (auto* connection : {&silent, &partial, &answered, &conflict_at_once, &conflict_in_two}) {
      EXPECT_TRUE(closed_by_server(connection->fd()));
    }
  });
  // Whole, it is answered 400 whether it came in one write or two (under the default deadline,
  // which no pause reaches).
  Runtime patient_runtime(2);
  auto patient = Server::bind(patient_runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(patient);
  serve_while(patient_runtime, *patient, handler, ServerOptions{}, [&] {
    for (const std::size_t cut : {std::size_t{0}, kCut}) {
      test::RawConnection finished(port_of(*patient));
      if (cut > 0) {
        finished.send_text(conflict.substr(0, cut));
        pause();
      }
      EXPECT_EQ(finished.exchange(conflict.substr(cut) + "X: y\r\n\r\n").status, 400) << cut;
    }
  });
}

const std::string kAuthorization = "Authorization: Bearer ok";
const std::string kAuthorizedGet = "GET /ok HTTP/1.1\r\nHost: x\r\n" + kAuthorization + "\r\n\r\n";

// Once the daemon's stop is asked, what a handler answers may be the stop's own failure: the
// connection closes unanswered, and a connection that arrives later is closed at once.
TEST(HttpServer, TheDaemonsStopClosesConnectionsUnanswered) {
  reset_daemon_stop_for_testing();
  struct ForgetTheStop {
    ~ForgetTheStop() { reset_daemon_stop_for_testing(); }
  } forget;
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  Handler handler = [entered, released](ServerRequest) -> asio::awaitable<ServerResponse> {
    *entered = true;
    auto waiting = test::eventually_async([released] { return released->load(); });
    co_await std::move(waiting);
    co_return ServerResponse{422, {}, "failed: the daemon is stopping"};
  };
  serve_while(runtime, *server, std::move(handler), {}, [&] {
    const int handled = test::connect_loopback(port);
    ASSERT_GE(handled, 0);
    ASSERT_EQ(send(handled, kPlainGet.data(), kPlainGet.size(), 0),
              static_cast<ssize_t>(kPlainGet.size()));
    ASSERT_TRUE(test::eventually([&] { return entered->load(); }));
    request_daemon_stop();
    *released = true;
    EXPECT_TRUE(closed_by_server(handled));
    close(handled);
    const int later = test::connect_loopback(port);
    ASSERT_GE(later, 0);
    send(later, kPlainGet.data(), kPlainGet.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_server(later));
    close(later);
  });
}

bool carries_token(const ServerRequest& head) {
  return head.header("authorization") == "Bearer ok";
}

TEST(HttpServer, AtTheCapANewConnectionClosesTheLongestWaitingOneButNoAuthorizedRequest) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.max_connections = 2;
  options.head_timeout = test::kBeyondHangLimit;
  options.authorized = carries_token;
  auto handling = std::make_shared<std::atomic<int>>(0);
  const CancellationToken release;
  Handler handler = [handling, release](ServerRequest request) -> asio::awaitable<ServerResponse> {
    if (request.path == "/hold") {
      ++*handling;
      auto waiting = release.cancelled();
      co_await std::move(waiting);
    }
    co_return ServerResponse{200, {}, "ok"};
  };
  serve_while(runtime, *server, handler, options, [&] {
    // The held requests are let go on every way out, a failed assertion's included, so that
    // nothing is left waiting on them when the server stops.
    const struct ReleaseOnExit {
      const CancellationToken& release;
      ~ReleaseOnExit() { release.cancel(); }
    } release_on_exit{release};
    test::RawConnection first(port);
    test::RawConnection second(port);
    // The newcomer is served at once; the connection idle the longest made room for it.
    test::RawConnection third(port);
    EXPECT_EQ(third.exchange(kAuthorizedGet).status, 200);
    EXPECT_TRUE(closed_by_server(first.fd()));

    // Authorized requests being handled keep their places, however many connections come.
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n" + kAuthorization + "\r\n\r\n";
    test::RawConnection busy_a(port);
    busy_a.send_text(hold);
    test::RawConnection busy_b(port);
    busy_b.send_text(hold);
    ASSERT_TRUE(test::eventually([&] { return handling->load() == 2; }));
    std::vector<std::unique_ptr<test::RawConnection>> late;
    for (int i = 0; i < 6; ++i) late.push_back(std::make_unique<test::RawConnection>(port));
    release.cancel();
    EXPECT_EQ(busy_a.read_response().status, 200);
    EXPECT_EQ(busy_b.read_response().status, 200);
    test::RawConnection last(port);
    EXPECT_EQ(last.exchange(kAuthorizedGet).status, 200);
  });
}

TEST(HttpServer, AtTheCapStrangersAreClosedBeforeAnAuthorizedClientsIdleConnection) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.max_connections = 2;
  options.head_timeout = test::kBeyondHangLimit;
  options.idle_timeout = test::kBeyondHangLimit;
  options.authorized = carries_token;
  Handler handler = answer_ok;
  serve_while(runtime, *server, handler, options, [&] {
    // Idle since its answer, longer than the stranger that connected after it.
    test::RawConnection kept(port);
    ASSERT_EQ(kept.exchange(kAuthorizedGet).status, 200);
    test::RawConnection stranger(port);
    test::RawConnection newcomer(port);
    EXPECT_EQ(newcomer.exchange(kAuthorizedGet).status, 200);
    EXPECT_EQ(kept.exchange(kAuthorizedGet).status, 200);
    EXPECT_TRUE(closed_by_server(stranger.fd()));

    // With only authorized clients' connections left, the one idle the longest makes room.
    test::RawConnection last(port);
    EXPECT_EQ(last.exchange(kAuthorizedGet).status, 200);
    EXPECT_TRUE(closed_by_server(newcomer.fd()));
    EXPECT_EQ(kept.exchange(kAuthorizedGet).status, 200);
  });
}

// A kept-alive connection whose answer is still on its way out counts as idle, so a newcomer at
// the cap may take its place; its client, who has not read yet, still gets the whole answer,
// and only then the close.
TEST(HttpServer, AKeptConnectionClosedForRoomWhileItsAnswerIsWrittenFinishesTheAnswer) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.max_connections = 1;
  options.head_timeout = test::kBeyondHangLimit;
  options.idle_timeout = test::kBeyondHangLimit;
  options.authorized = carries_token;
  // Far more than the client's receive buffer and the server's send buffer hold together.
  auto large = std::make_shared<std::string>(32 << 20, 'a');
  for (std::size_t i = 0; i < large->size(); i += 4096)
    (*large)[i] = static_cast<char>('b' + i % 7);
  Handler handler = [large](ServerRequest request) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse{200, {}, request.path == "/large" ? *large : "ok"};
  };
  serve_while(runtime, *server, handler, options, [&] {
    test::RawConnection slow(port);
    // A fixed receive buffer: the system would otherwise grow it to tens of MiB.
    const int window = 64 << 10;
    ASSERT_EQ(::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    slow.send_text("GET /large HTTP/1.1\r\nHost: x\r\n" + kAuthorization + "\r\n\r\n");
    // The answer is on its way (its first bytes wait, unread) and cannot all be sent yet.
    pollfd arriving{slow.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&arriving, 1, static_cast<int>(test::kHangLimit.count() * 1000)), 1);
    // The only place is the slow client's: the newcomer is served once that is closed for room.
    test::RawConnection newcomer(port);
    EXPECT_EQ(newcomer.exchange(kAuthorizedGet).status, 200);
    const auto answer = slow.read_response();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.size(), large->size());
    EXPECT_TRUE(answer.body == *large) << "the answer came damaged";
    EXPECT_TRUE(closed_by_server(slow.fd()));
  });
}

// A client that sends its next request with the last one (pipelined) has it read into the
// server's own buffer while the last answer goes out: its connection is not idle, and keeps its
// place as one whose bytes wait in the system's queue does. With every place held so, a newcomer
// at the cap waits for one, and every pipelined request is answered.
TEST(HttpServer, AKeptConnectionWhoseNextRequestIsReadAlreadyIsNotClosedForRoom) {
  constexpr std::size_t kCap = 2;
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.max_connections = kCap;
  options.head_timeout = test::kBeyondHangLimit;
  options.idle_timeout = test::kBeyondHangLimit;
  options.authorized = carries_token;
  // More than the client's window and the server's send buffer hold together: the first answer
  // stays on its way until its client reads.
  auto large = std::make_shared<std::string>(16 << 20, 'a');
  Handler handler = [large](ServerRequest request) -> asio::awaitable<ServerResponse> {
    co_return ServerResponse{200, {}, request.path == "/large" ? *large : "ok"};
  };
  // Both in one write, so that the server reads them together.
  const std::string pipelined =
      "GET /large HTTP/1.1\r\nHost: x\r\n" + kAuthorization + "\r\n\r\n" + kAuthorizedGet;
  serve_while(runtime, *server, handler, options, [&] {
    std::vector<std::unique_ptr<test::RawConnection>> kept;
    for (std::size_t i = 0; i < kCap; ++i) {
      kept.push_back(std::make_unique<test::RawConnection>(port));
      const int window = 64 << 10;
      ASSERT_EQ(::setsockopt(kept.back()->fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
      kept.back()->send_text(pipelined);
      pollfd arriving{kept.back()->fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&arriving, 1, static_cast<int>(test::kHangLimit.count() * 1000)), 1);
    }
    test::RawConnection newcomer(port);
    newcomer.send_text(kAuthorizedGet);
    // Time enough for a server that took those connections for idle ones, past their grace, to
    // close one for the newcomer.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < kCap; ++i) {
      SCOPED_TRACE(i);
      const auto first = kept[i]->read_response();
      EXPECT_EQ(first.status, 200);
      EXPECT_EQ(first.body.size(), large->size());
      const auto next = kept[i]->read_response();
      EXPECT_EQ(next.status, 200) << "the pipelined request went unanswered";
      EXPECT_EQ(next.body, "ok");
    }
    // Served once a connection had gone idle.
    EXPECT_EQ(newcomer.read_response().status, 200);
  });
}

TEST(HttpServer, ARequestWithoutTheCredentialKeepsTheHeadDeadlineAndClosesAfterItsAnswer) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  auto options = short_head_limit(std::chrono::milliseconds(400));
  options.authorized = carries_token;
  Handler handler = echo;
  const auto post = [](const std::string& headers) {
    return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n" + headers + "\r\n01234";
  };
  serve_while(runtime, *server, handler, options, [&] {
    // Half a body each; the authorized one was accepted first, so its head deadline has passed
    // once the other's has closed it.
    test::RawConnection authorized_body(port);
    authorized_body.send_text(post(kAuthorization + "\r\n"));
    test::RawConnection anonymous_body(port);
    anonymous_body.send_text(post(""));
    EXPECT_TRUE(closed_by_server(anonymous_body.fd()));
    const auto uploaded = authorized_body.exchange("56789");
    EXPECT_EQ(uploaded.status, 200);
    EXPECT_EQ(uploaded.body, "POST /up ? - 0123456789");

    // Answered by the handler whatever it says, then closed; an authorized one stays open.
    struct Case {
      std::string name;
      std::string request;
      bool kept;
    };
    const std::vector<Case> cases = {
        {"no credential", kPlainGet, false},
        {"another credential", "GET /ok HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer no\r\n\r\n",
         false},
        {"the credential", kAuthorizedGet, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::RawConnection connection(port);
      const auto response = connection.exchange(c.request);
      EXPECT_EQ(response.status, 200);
      if (c.kept) {
        EXPECT_EQ(connection.exchange(c.request).status, 200);
      } else {
        EXPECT_EQ(response.headers.count("connection") ? response.headers.at("connection") : "",
                  "close");
        EXPECT_TRUE(closed_by_server(connection.fd()));
      }
    }
  });
}

// A server that answers requests without the credential at once does so in place of the
// handler, from the whole request, and closes after the answer; such a request keeps the head's
// deadline for its body, and an answer that throws costs its connection only.
TEST(HttpServer, AnAnswerAtOnceReplacesTheHandlerForRequestsWithoutTheCredential) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  auto options = short_head_limit(std::chrono::milliseconds(400));
  options.authorized = carries_token;
  options.answer_unauthorized = [](const ServerRequest& request) {
    if (request.path == "/throw") throw std::runtime_error("answer failed");
    return ServerResponse{401, {}, request.method + " " + request.path + " " + request.body};
  };
  Handler handler = echo;
  const auto post = [](const std::string& path, const std::string& headers) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n" + headers +
           "\r\n0123456789";
  };
  serve_while(runtime, *server, handler, options, [&] {
    test::RawConnection without(port);
    const auto refused = without.exchange(post("/up", ""));
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.body, "POST /up 0123456789");
    EXPECT_EQ(refused.headers.count("connection") ? refused.headers.at("connection") : "", "close");
    EXPECT_TRUE(closed_by_server(without.fd()));

    test::RawConnection with(port);
    EXPECT_EQ(with.exchange(post("/up", kAuthorization + "\r\n")).body, "POST /up ? - 0123456789");
    EXPECT_EQ(with.exchange(kAuthorizedGet).status, 200);

    test::RawConnection slow(port);
    const auto whole = post("/up", "");
    slow.send_text(whole.substr(0, whole.size() - 5));
    EXPECT_TRUE(closed_by_server(slow.fd()));

    test::RawConnection thrown(port);
    EXPECT_EQ(thrown.exchange(post("/throw", "")).status, 0);
    test::RawConnection next(port);
    EXPECT_EQ(next.exchange(kPlainGet).status, 401);
  });
}

// Bodies without the credential are read within their shared budget: one whose bytes do not fit
// waits, unread, until an earlier one is answered, then is read whole; one larger than the budget
// takes all of it; an authorized body is outside the budget.
TEST(HttpServer, TokenlessBodiesAreReadWithinTheirSharedBudget) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.authorized = carries_token;
  options.tokenless_body_budget = 100;
  std::atomic<int> reading{0};
  std::atomic<int> most{0};
  Handler handler = [&](ServerRequest request) -> asio::awaitable<ServerResponse> {
    const bool counted = !carries_token(request);
    if (counted) most = std::max(most.load(), ++reading);
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await timer.async_wait(asio::use_awaitable);
    if (counted) --reading;
    co_return ServerResponse{200, {}, std::to_string(request.body.size())};
  };
  const auto post = [](std::size_t size, const std::string& headers) {
    return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n" +
           headers + "\r\n" + std::string(size, 'b');
  };
  serve_while(runtime, *server, handler, options, [&] {
    const std::vector<std::size_t> sizes = {60, 60, 60, 250};
    std::vector<std::unique_ptr<test::RawConnection>> connections;
    for (const auto size : sizes) {
      connections.push_back(std::make_unique<test::RawConnection>(port));
      connections.back()->send_text(post(size, ""));
    }
    test::RawConnection authorized(port);
    EXPECT_EQ(authorized.exchange(post(5000, kAuthorization + "\r\n")).body, "5000");
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const auto answer = connections[i]->read_response();
      EXPECT_EQ(answer.status, 200);
      EXPECT_EQ(answer.body, std::to_string(sizes[i]));
    }
  });
  EXPECT_EQ(most.load(), 1);
}

TEST(HttpServer, AnAuthorizedRequestIsServedWhileLocalClientsFloodTheServer) {
  constexpr std::size_t kCap = 8;
  constexpr int kBacklog = 4;
  const std::string refused = "GET /refused HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string slow_head = "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n";
  // Answered with more than the client's window and the server's send buffer together hold.
  const std::string loud =
      "POST /loud HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'b');
  struct Case {
    std::string name;
    test::FloodPlan plan;
    std::size_t holding;  // flood connections established before the request goes out
    bool small_backlog = false;
  };
  const std::vector<Case> cases = {
      {"refused requests on kept connections",
       {test::FloodPlan::Kind::refused, 0, 2 * kCap, refused, std::chrono::milliseconds(300)},
       kCap},
      // The places but one (the upload has it) and the whole listen queue: the request's first
      // connection attempt finds the queue full. Its connection may then wait in the queue, unread,
      // past its grace and be closed for room; that request is sent again, as a client would.
      {"idle connections over the listen backlog",
       {test::FloodPlan::Kind::idle, 0, 120},
       kCap - 1 + kBacklog + 1,
       true},
      {"slow bodies without the credential",
       {test::FloodPlan::Kind::slow_body, 0, 2 * kCap, slow_head, std::chrono::milliseconds(300)},
       kCap},
      {"unread refusals of large answers",
       {test::FloodPlan::Kind::unread_refusals, 0, kCap + 4, loud},
       kCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime(2);
    auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
    ASSERT_TRUE(server);
    const int port = port_of(*server);
    if (c.small_backlog) {
      ASSERT_TRUE(test::shrink_listen_backlog(port, kBacklog));
    }
    ServerOptions options;
    options.max_connections = kCap;
    // Places free only through the flood's own connections being closed for room.
    options.head_timeout = test::kBeyondHangLimit;
    auto upload_seen = std::make_shared<std::atomic<bool>>(false);
    auto requests_read = std::make_shared<std::atomic<int>>(0);
    options.authorized = [upload_seen, requests_read](const ServerRequest& head) {
      if (!carries_token(head)) return false;
      if (head.path == "/upload") *upload_seen = true;
      if (head.path == "/ok") ++*requests_read;
      return true;
    };
    Handler handler = [](ServerRequest request) -> asio::awaitable<ServerResponse> {
      if (request.header("authorization") != "Bearer ok") {
        co_return ServerResponse{401, {}, request.path == "/loud" ? std::string(6 << 20, 'r') : ""};
      }
      co_return ServerResponse{200, {}, request.body};
    };
    serve_while(runtime, *server, handler, options, [&] {
      SCOPED_TRACE(c.name);
      // An authorized upload under way when the flood starts, its body sent in pieces.
      test::RawConnection upload(port);
      upload.send_text("POST /upload HTTP/1.1\r\nHost: x\r\n" + kAuthorization +
                       "\r\nContent-Length: 6\r\n\r\nab");
      ASSERT_TRUE(test::eventually([&] { return upload_seen->load(); }));

      auto plan = c.plan;
      plan.port = port;
      test::RawResponse uploaded;
      const auto unread = [&] { return c.small_backlog && *requests_read == 0; };
      const auto answer = test::answer_under_flood(
          c.name, plan, c.holding, kAuthorizedGet,
          [&] {
            upload.send_text("cd");
            upload.send_text("ef");
            uploaded = upload.read_response();
          },
          {}, unread);
      ASSERT_TRUE(answer.held);
      // Answered while the flood goes on; how soon is bench/listen_queue_bench's to measure.
      EXPECT_EQ(answer.response.status, 200);
      EXPECT_EQ(uploaded.status, 200);
      EXPECT_EQ(uploaded.body, "abcdef");
      EXPECT_TRUE(answer.flood_went_on) << "answered only once the flood had stopped";
    });
  }
}

// This process's descriptor of the server side of the loopback connection whose client is
// `client`; -1 when there is none. The descriptors are looked up one by one: listing
// /proc/self/fd would take the lowest free descriptor, the very number a test may be waiting for
// the server's next accept to get.
int server_side_of(int client) {
  sockaddr_in own{};
  socklen_t length = sizeof own;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&own), &length) != 0) return -1;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  const int highest = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
  for (int fd = 3; fd < highest; ++fd) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) continue;
    if (peer.sin_family == AF_INET && peer.sin_port == own.sin_port &&
        peer.sin_addr.s_addr == own.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// A client whose request leaves moments after its connect (on a busy machine, after the grace a
// new connection used to get) is answered while local clients without the credential keep every
// other place and re-open each connection the server closes: refused requests are closed for
// room before a connection that has not sent its request yet, however long it has waited.
TEST(HttpServer, AClientThatSendsMomentsAfterConnectingIsAnsweredDuringATokenlessFlood) {
  constexpr std::size_t kCap = 4;
  constexpr int kRounds = 5;
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.max_connections = kCap;
  options.head_timeout = test::kBeyondHangLimit;
  options.authorized = carries_token;
  // No body is read: the flood's requests wait, refused and closable, until closed for room.
  options.tokenless_body_budget = 0;
  Handler handler = answer_ok;
  const std::string body(64 * 1024, 'b');
  const std::string post =
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  serve_while(runtime, *server, handler, options, [&] {
    // As many as the places: the request's connection is taken at once, and every flood
    // connection closed to make room for it comes straight back for a place.
    const test::FloodPlan plan{test::FloodPlan::Kind::unread_refusals, port, kCap, post};
    int answered = 0;
    for (int round = 0; round < kRounds; ++round) {
      const auto answer =
          test::answer_under_flood("a request sent 20 ms after the connect", plan, kCap,
                                   kAuthorizedGet, {}, std::chrono::milliseconds(20));
      ASSERT_TRUE(answer.held);
      if (answer.response.status == 200) ++answered;
    }
    EXPECT_EQ(answered, kRounds);
  });
}

// A connection its deadline closes gives up its place and leaves the room lists at once, not
// when its task gets round to ending: the next accepted connection may get its descriptor number,
// and is never taken for it. Here the newcomer's unread request would make the closed one look
// busy, so no room would be made for a third client. The test learns the closed connection's
// number from the server when the deadline has closed it, and every later client sends its head
// with its connect: nothing it does races that deadline.
TEST(HttpServer, AConnectionClosedByItsDeadlineIsNeverTakenForTheOneThatGetsItsNumber) {
  // Tasks whose wait for a head failed stay until the test is done. The hook is set before the
  // runtime's threads start and forgotten after they have stopped: a connection that ends as the
  // test does still reads it.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto first_closed = std::make_shared<std::atomic<int>>(-1);
  head_wait_failed_for_testing = [released,
                                  first_closed](int descriptor) -> asio::awaitable<void> {
    int none = -1;
    first_closed->compare_exchange_strong(none, descriptor);
    auto waiting = test::eventually_async([released] { return released->load(); });
    co_await std::move(waiting);
  };
  struct ForgetTheHook {
    ~ForgetTheHook() { head_wait_failed_for_testing = nullptr; }
  } forget;
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.max_connections = 2;
  // Long beside the moment between a client's connect and its head, which is all that later
  // clients leave to it.
  options.head_timeout = std::chrono::seconds(2);
  options.idle_timeout = test::kBeyondHangLimit;
  options.authorized = carries_token;
  auto holding = std::make_shared<std::atomic<bool>>(false);
  Handler handler = [holding, released](ServerRequest request) -> asio::awaitable<ServerResponse> {
    if (request.path == "/hold") {
      *holding = true;
      auto waiting = test::eventually_async([released] { return released->load(); });
      co_await std::move(waiting);
    }
    co_return ServerResponse{200, {}, "ok"};
  };
  serve_while(runtime, *server, handler, options, [&] {
    // Made before any number is freed, so that it cannot take the closed connection's itself.
    const int reuser = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(reuser, 0);
    test::RawConnection silent(port);
    ASSERT_TRUE(test::eventually([&] { return first_closed->load() >= 0; }))
        << "the silent connection's deadline never closed it";
    const int number = first_closed->load();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(reuser, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n" + kAuthorization + "\r\n\r\n";
    ASSERT_EQ(::send(reuser, hold.data(), hold.size(), 0), static_cast<ssize_t>(hold.size()));
    ASSERT_TRUE(test::eventually([&] { return holding->load(); }))
        << "the request that reuses the number was never handled";
    ASSERT_EQ(server_side_of(reuser), number)
        << "the next accept did not get the closed connection's number";
    // Its next request waits unread while the first is handled.
    ASSERT_EQ(::send(reuser, kAuthorizedGet.data(), kAuthorizedGet.size(), 0),
              static_cast<ssize_t>(kAuthorizedGet.size()));

    test::RawConnection newcomer(port);
    EXPECT_EQ(newcomer.exchange(kAuthorizedGet).status, 200);
    *released = true;
    timeval timeout{test::kHangLimit.count(), 0};
    ::setsockopt(reuser, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string answers;
    char chunk[4096];
    while (answers.find("ok", answers.find("ok") + 2) == std::string::npos) {
      const auto n = ::recv(reuser, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      answers.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(answers.find("ok", answers.find("ok") + 2) != std::string::npos, true) << answers;
    ::close(reuser);
  });
}

// A request without the credential that waits for its share of the body budget leaves the queue
// when its client hangs up before its request could be whole. One whose whole request is in,
// and whose client only half-closed, keeps its place and is answered. One whose body is declared
// over the limit never waits for a share.
TEST(HttpServer, ATokenlessRequestWaitingForTheBudgetLeavesWhenItsClientHangsUp) {
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  ServerOptions options;
  options.authorized = carries_token;
  options.head_timeout = test::kBeyondHangLimit;
  options.tokenless_body_budget = 100;
  auto handled = std::make_shared<std::vector<std::string>>();
  auto mutex = std::make_shared<std::mutex>();
  Handler handler = [handled, mutex](ServerRequest request) -> asio::awaitable<ServerResponse> {
    std::lock_guard lock(*mutex);
    handled->push_back(request.path);
    co_return ServerResponse{200, {}, request.path};
  };
  const auto head = [](const std::string& path) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  };
  const std::string body(100, 'b');
  serve_while(runtime, *server, handler, options, [&] {
    // Holds the whole budget while its body is on its way. A body's bytes are read only once
    // its share is taken: its first bytes read, sent after its head was, show it holds it.
    test::RawConnection first(port);
    const auto all_read = [&] {
      int unread = -1;
      const int taken = server_side_of(first.fd());
      return taken >= 0 && ::ioctl(taken, FIONREAD, &unread) == 0 && unread == 0;
    };
    first.send_text(head("/first"));
    ASSERT_TRUE(test::eventually(all_read));
    first.send_text(body.substr(0, 10));
    ASSERT_TRUE(test::eventually(all_read));
    // A body declared over the limit is refused from its head alone, without a share: it is
    // answered while the first holds the whole budget, and takes nothing from it.
    test::RawConnection huge(port);
    const auto refused =
        huge.exchange("POST /huge HTTP/1.1\r\nHost: x\r\nContent-Length: 3000000000\r\n\r\n");
    EXPECT_EQ(refused.status, 413);
    EXPECT_TRUE(closed_by_server(huge.fd()));
    // Queued behind it: one that gives up halfway through its body, one that sent it all.
    test::RawConnection gone(port);
    gone.send_text(head("/gone") + body.substr(0, 10));
    test::RawConnection whole(port);
    whole.send_text(head("/whole") + body);
    ::shutdown(gone.fd(), SHUT_WR);
    ::shutdown(whole.fd(), SHUT_WR);
    // Closed while the first still holds the budget: it left the queue.
    EXPECT_TRUE(closed_by_server(gone.fd()));
    first.send_text(body.substr(10));
    EXPECT_EQ(first.read_response().body, "/first");
    EXPECT_EQ(whole.read_response().body, "/whole");
  });
  EXPECT_EQ(*handled, (std::vector<std::string>{"/first", "/whole"}));
}

// A listen queue of idle connections drains at the pace the server can accept: a connection
// that already waited there past its grace is closed for room as soon as it is taken, not a
// place's worth of them per grace. With one place, that pace alone would hold the request behind
// the queue longer than a test waits for anything (1,440 graces of 50 ms: 72 s).
TEST(HttpServer, AnAuthorizedRequestBehindAFullListenQueueIsServedAtThePaceOfAccepting) {
  constexpr std::size_t kCap = 1;
  constexpr std::size_t kQueued = 1'600;
  Runtime runtime(2);
  auto server = Server::bind(runtime.executor(), "127.0.0.1:0");
  ASSERT_TRUE(server);
  const int port = port_of(*server);
  const auto backlog = test::listen_backlog(port);
  ASSERT_TRUE(backlog);
  if (*backlog < kQueued) {
    GTEST_SKIP() << "the listen backlog here is " << *backlog << " (net.core.somaxconn), below the "
                 << kQueued << " connections this test queues";
  }
  ServerOptions options;
  options.max_connections = kCap;
  options.head_timeout = test::kBeyondHangLimit;
  options.authorized = carries_token;
  Handler handler = answer_ok;
  serve_while(runtime, *server, handler, options, [&] {
    test::FloodPlan plan{test::FloodPlan::Kind::idle, port, kQueued};
    plan.queued = kQueued * 9 / 10 - kCap;
    plan.limit = test::kHangLimit;
    // The server keeps closing idle connections and the flood opening them again: most of them,
    // never quite all, are connected at any one moment.
    const auto answer = test::answer_under_flood("idle connections filling the listen queue", plan,
                                                 kQueued - kQueued / 20, kAuthorizedGet);
    ASSERT_TRUE(answer.held) << "the listen queue held at most " << answer.queued.value_or(0);
    ASSERT_TRUE(answer.queued);
    EXPECT_GE(*answer.queued, kQueued * 9 / 10 - kCap) << "the listen queue was not that deep";
    EXPECT_EQ(answer.response.status, 200);
    EXPECT_TRUE(answer.flood_went_on) << "answered only once the flood had stopped";
  });
}

// How long after a failed accept each next accept began, in microseconds, as the probe wrote
// them to its log.
std::vector<long long> accepts_after_a_shortage(const std::string& log) {
  static constexpr std::string_view kLine = "accept after a shortage: ";
  std::vector<long long> gaps;
  std::istringstream lines(test::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kLine)) gaps.push_back(std::stoll(line.substr(kLine.size())));
  }
  return gaps;
}

TEST(HttpServer, OutOfDescriptorsPausesAcceptingAndServesOnceTheyAreBack) {
  test::TempDir dir;
  const auto log = dir / "server.log";
  // A cap above the open-file limit, so that the idle connections exhaust the descriptors.
  test::ListeningServer probe({VELMOR_HTTP_SERVER_PROBE, "--nofile", "64", "--max-connections",
                               "1000", "--head-timeout-ms", "600000"},
                              test::base_env(), log);
  std::vector<std::unique_ptr<test::RawConnection>> idle;
  for (int i = 0; i < 150; ++i) {
    idle.push_back(std::make_unique<test::RawConnection>(probe.port()));
    ASSERT_EQ(idle.back()->connect_error(), 0);
  }
  ASSERT_TRUE(test::eventually([&] {
    return test::read_file(log).find("cannot accept") != std::string::npos;
  })) << test::read_file(log);
  // A few tries again, each after the pause (100 ms by default; a timer never ends early, however
  // busy the machine), never at once: a server that retried at once would spin.
  ASSERT_TRUE(test::eventually([&] { return accepts_after_a_shortage(log).size() >= 3; }))
      << test::read_file(log);
  const auto gaps = accepts_after_a_shortage(log);
  EXPECT_GE(*std::ranges::min_element(gaps), 100'000) << gaps.size() << " accepts after a shortage";

  idle.clear();
  test::RawConnection authorised(probe.port());
  const auto response =
      authorised.exchange("GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer probe\r\n\r\n");
  EXPECT_EQ(response.status, 200) << test::read_file(log);
  EXPECT_EQ(response.body, "ok");
}

// How many lines of the file at `path` hold `text`.
std::size_t lines_holding(const std::string& path, std::string_view text) {
  std::istringstream lines(test::read_file(path));
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

TEST(HttpServer, RunningOutOfDescriptorsIsWarnedAboutOncePerShortage) {
  test::TempDir dir;
  const auto log = dir / "server.log";
  // Idle connections close after a short head timeout, so the server takes more from its listen
  // queue in rounds, running out anew each time while connections wait: one shortage.
  test::ListeningServer probe({VELMOR_HTTP_SERVER_PROBE, "--nofile", "64", "--max-connections",
                               "1000", "--head-timeout-ms", "200"},
                              test::base_env(), log);
  // Floods until a shortage was warned about: on a loaded machine the server may close idle
  // connections as fast as it accepts them, and not run short in every round.
  constexpr int kRounds = 20;
  const auto flood_until_warned = [&](std::size_t lines) {
    for (int round = 0; lines_holding(log, "cannot accept") < lines; ++round) {
      ASSERT_LT(round, kRounds) << "no shortage after " << round << " floods of 150 connections, "
                                << lines_holding(log, "cannot accept") << " warned of:\n"
                                << test::read_file(log);
      std::vector<std::unique_ptr<test::RawConnection>> idle;
      for (int i = 0; i < 150; ++i) {
        idle.push_back(std::make_unique<test::RawConnection>(probe.port()));
        ASSERT_EQ(idle.back()->connect_error(), 0);
      }
      // Each was accepted and then closed for its silence: the listen queue was drained.
      for (const auto& connection : idle) ASSERT_TRUE(closed_by_server(connection->fd()));
    }
  };
  ASSERT_NO_FATAL_FAILURE(flood_until_warned(1));
  EXPECT_EQ(lines_holding(log, "cannot accept"), 1u) << test::read_file(log);
  // Longer than a second with descriptors to spare ends the shortage; the next is a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
  ASSERT_NO_FATAL_FAILURE(flood_until_warned(2));
  EXPECT_EQ(lines_holding(log, "cannot accept"), 2u) << test::read_file(log);
}

}  // namespace
}  // namespace velmor::support::http
