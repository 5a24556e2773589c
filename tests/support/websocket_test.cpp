#include "support/websocket.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/process.hpp"
#include "support/runtime.hpp"

namespace velmor::support::websocket {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A certificate for "localhost" that this process trusts (through SSL_CERT_FILE, read when the
// client loads its trust store), made once per test binary.
class SecureWebSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const auto result = test::run_process(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost", "-keyout", *dir_ / "key.pem",
         "-out", *dir_ / "cert.pem"},
        {test::base_env(), std::nullopt, 60s, ""});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    setenv("SSL_CERT_FILE", (*dir_ / "cert.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Accepts one TLS WebSocket connection and returns the first text message and the
  // Authorization header of the handshake (empty texts when anything failed).
  static asio::awaitable<void> serve_once(tcp::acceptor& acceptor, std::string& message,
                                          std::string& authorization) {
    asio::ssl::context tls(asio::ssl::context::tls_server);
    tls.use_certificate_chain_file(*dir_ / "cert.pem");
    tls.use_private_key_file(*dir_ / "key.pem", asio::ssl::context::pem);
    auto [accept_ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (accept_ec) co_return;
    beast::websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(socket), tls);
    auto [tls_ec] =
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (tls_ec) co_return;
    beast::http::request<beast::http::string_body> request;
    beast::flat_buffer buffer;
    auto [read_ec, n] =
        co_await beast::http::async_read(ws.next_layer(), buffer, request, use_tuple);
    if (read_ec) co_return;
    authorization = std::string(request[beast::http::field::authorization]);
    auto [ws_ec] = co_await ws.async_accept(request, use_tuple);
    if (ws_ec) co_return;
    beast::flat_buffer frame;
    auto [frame_ec, size] = co_await ws.async_read(frame, use_tuple);
    if (frame_ec) co_return;
    message = beast::buffers_to_string(frame.data());
    (void)n;
    (void)size;
  }

  static test::TempDir* dir_;
};
test::TempDir* SecureWebSocket::dir_ = nullptr;

TEST_F(SecureWebSocket, SecureConnectionCarriesHeadersAndTextMessages) {
  Runtime runtime(2);
  std::string message, authorization;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    auto client_body = [&]() -> asio::awaitable<void> {
      ConnectOptions options;
      options.url = "wss://localhost:" + std::to_string(acceptor.local_endpoint().port()) + "/s?q=1";
      options.headers.push_back({"Authorization", "Bearer secret"});
      auto connection = co_await Connection::connect(options);
      EXPECT_TRUE(connection) << (connection ? "" : connection.error().full());
      if (!connection) {
        acceptor.close();  // the server stops waiting
        co_return;
      }
      EXPECT_TRUE(co_await connection->send_text(R"({"a":1})", test::kHangLimit));
    };
    // The test ends once the server has read the message (or given up).
    auto serving = serve_once(acceptor, message, authorization);
    auto client = client_body();
    co_await (std::move(serving) && std::move(client));
  }());
  EXPECT_EQ(message, R"({"a":1})");
  EXPECT_EQ(authorization, "Bearer secret");
}

TEST_F(SecureWebSocket, PeerNameIsChecked) {
  Runtime runtime(2);
  std::string message, authorization;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(executor, serve_once(acceptor, message, authorization), asio::detached);
    ConnectOptions options;
    // The certificate names "localhost", not this address.
    options.url = "wss://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/";
    auto connection = co_await Connection::connect(options);
    EXPECT_FALSE(connection);
    if (!connection) {
      EXPECT_EQ(connection.error().kind(), ErrorKind::transport);
      EXPECT_NE(connection.error().full().find("TLS handshake"), std::string::npos)
          << connection.error().full();
    }
  }());
  EXPECT_EQ(message, "");
}

TEST(WebSocket, RefusedBeforeAnyConnection) {
  struct Case {
    std::string url;
    std::string header_value;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/", "ok"},
      {"WSS-ish://127.0.0.1:9/", "ok"},
      {"ws://", "ok"},
      {"ws://127.0.0.1:9/", "bad\r\nInjected: 1"},
      {"ws://127.0.0.1:9/", std::string("nul\0", 4)},
      {"ws://127.0.0.1:9/", "del\x7f"},
  };
  Runtime runtime(1);
  runtime.block_on([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      ConnectOptions options;
      options.url = c.url;
      options.headers.push_back({"Authorization", c.header_value});
      auto connection = co_await Connection::connect(options);
      EXPECT_FALSE(connection) << c.url;
    }
  }());
  EXPECT_TRUE(valid_header_value("Bearer a\tb ~"));
}

}  // namespace
}  // namespace velmor::support::websocket
