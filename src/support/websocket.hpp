#pragma once

// WebSocket client (RFC 6455) over TCP or TLS, for sending text messages. Beast stays in
// websocket.cpp.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/http.hpp"

namespace velmor::support::websocket {

struct ConnectOptions {
  // "ws://" or "wss://" URL; the path and query become the handshake's target.
  std::string url;
  // Added to the opening handshake request. Values must pass `valid_header_value`.
  std::vector<http::Header> headers;
  // Bound on resolving, connecting, TLS and the opening handshake together.
  std::chrono::milliseconds timeout{30'000};
};

// Whether `value` may be sent as an HTTP header value: no byte below 0x20 except the tab, and no
// 0x7F.
bool valid_header_value(std::string_view value);

// One client connection. It never reads from the peer and never sends control frames; dropping
// it closes the socket without a closing handshake. Not thread-safe: one task uses it.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  // Opens a connection: TLS for "wss" (system trust store, peer name checked, SNI set), then the
  // opening handshake; the server's answer is discarded. Fails with kind `timeout` when the bound
  // runs out, kind `transport` otherwise (bad URL or scheme, resolve, connect, TLS, handshake).
  static boost::asio::awaitable<Result<Connection>> connect(ConnectOptions options);

  // Sends `text` as one text message and flushes it, within `timeout`. After a failure the
  // connection is unusable and should be dropped.
  boost::asio::awaitable<Status> send_text(std::string_view text, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::support::websocket
