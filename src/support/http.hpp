#pragma once

// HTTP/1.1 client for the platform server and downloads. Beast stays in http.cpp.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace velmor::support::http {

enum class Method { get, post, put, patch, delete_ };

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::get;
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Bound on the whole exchange: resolve, connect, TLS, send and the full response.
  std::chrono::milliseconds timeout{60'000};
  // A larger response body is refused (transport error) rather than read.
  std::size_t max_response_bytes = 16 * 1024 * 1024;

  Request& header(std::string name, std::string value);
  Request& bearer(std::string_view token);
  // Sets the body and "Content-Type: application/json".
  Request& json(std::string text);
};

struct Response {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  bool success() const { return status >= 200 && status < 300; }
};

// The client's status error for a response that is not success (kind http_status).
Error status_error(int status);

// How a download hands its body over: the head once, then the body in order, chunk by chunk.
struct DownloadSink {
  // Called once with the status and headers (empty body) before any body byte is read; may be
  // empty.
  std::function<void(const Response& head)> on_head;
  // Each body chunk of a 2xx response, in order. A returned error ends the download and is
  // returned unchanged. Called on the download's strand; keep it short (no waiting).
  std::function<Status(std::string_view chunk)> on_chunk;
};

struct DownloadBounds {
  // The body may not be longer (declared or received); longer fails with kind `transport`.
  std::uint64_t max_body_bytes = UINT64_MAX;
  // No byte for this long ends the download with kind `timeout` ("download stalled").
  std::chrono::milliseconds stall_timeout{60'000};
  // Streams the body of every status to the sink, not only of a 2xx one.
  bool body_of_any_status = false;
};

namespace detail {
struct Connection;
}

// Sends requests over plain TCP or TLS (system trust store, loaded on the first https request;
// peer name checked). Redirects are never followed: a 3xx is returned like any other status.
// Cheap to copy; copies share their connections. Thread-safe.
class Client {
 public:
  // Opens a connection for every request and closes it after.
  Client();
  // Keeps the connections of `send` open after a complete answer and reuses them (HTTP/1.1
  // keep-alive); each request keeps its own time limit. When the server has closed a kept
  // connection, an idempotent request (GET, PUT, DELETE) is sent again on a new one; any other
  // request is not, since the server may have acted on it. Downloads always use a connection of
  // their own.
  static Client keeping_connections();

  // One exchange. Fails with kind `timeout` when the request's bound runs out, kind `transport`
  // for every other failure to get a complete response. Any status is a response here.
  boost::asio::awaitable<Result<Response>> send(Request request) const;

  // One exchange whose body is streamed to `sink` instead of being kept: memory stays bounded
  // whatever the body's size. The request's timeout bounds the whole exchange. A 2xx response is
  // returned (with an empty body) after its last chunk; for any other status the head is returned
  // at once and the body is not read (unless `bounds.body_of_any_status`). Errors as for `send`,
  // or the sink's error.
  boost::asio::awaitable<Result<Response>> download(Request request, DownloadSink sink,
                                                    DownloadBounds bounds = {}) const;

 private:
  struct State;
  static boost::asio::awaitable<Result<Response>> send_on_strand(
      std::shared_ptr<State> state, Request request, std::unique_ptr<detail::Connection> idle);
  static boost::asio::awaitable<Result<Response>> download_on_strand(
      std::shared_ptr<State> state, Request request, DownloadSink sink, DownloadBounds bounds);
  std::shared_ptr<State> state_;
};

}  // namespace velmor::support::http
