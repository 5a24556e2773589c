#pragma once

// A small HTTP/1.1 server for our loopback APIs. Beast stays in http_server.cpp.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/cancellation_token.hpp"
#include "support/error.hpp"
#include "support/http.hpp"

namespace velmor::support::http {

struct ServerRequest {
  std::string method;  // as sent, e.g. "GET"
  std::string path;    // percent-encoded path, without the query
  std::string query;   // without "?", empty when absent
  std::vector<Header> headers;
  std::string body;
  // Cancelled when the client closes its connection while the request is being handled.
  CancellationToken disconnected;

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name the request has, compared case-insensitively.
  std::size_t header_count(std::string_view name) const;
};

struct ServerResponse {
  int status = 200;
  std::vector<Header> headers;
  std::string body;

  static ServerResponse json(int status, std::string body);
};

// 413 with the text "Failed to buffer the request body: length limit exceeded".
ServerResponse default_body_too_large();

// An answer the server gives a request head itself, with or without the credential, before its
// body is read and before `check_head` or the handler; the connection closes after it. 400
// "Invalid Transfer-Encoding" or 501 "Unsupported transfer coding" for a body whose framing
// cannot be trusted (a Transfer-Encoding beside a Content-Length or on HTTP/1.0, or codings,
// all its fields together, that do not end in the one chunked; any other coding before it is
// the 501), 400 "Invalid Host header" (ServerOptions::checks_host). The text is a constant.
struct HeadRefusal {
  int status;
  std::string_view text;
};

// The refusal as text/plain, as `default_body_too_large`.
ServerResponse default_head_refusal(HeadRefusal refusal);

struct ServerOptions {
  // Names the server in its warnings.
  std::string name = "HTTP server";
  // A larger request body is answered with `body_too_large` before any handler runs.
  std::size_t max_body = 2 * 1024 * 1024;
  ServerResponse body_too_large = default_body_too_large();
  // Connections open at once. A new connection at the cap closes, longest waiting first, one
  // sending or being answered a request without the credential (its answer is cut and the
  // connection reset); when none is left, longest waiting first, one that has presented no
  // `authorized` request yet (new, or still sending its head); only when none of those is left,
  // the one idle the longest after an authorized answer. One that has presented no request and
  // connected less than 50 ms ago (counted from its handshake), or started waiting for its next
  // request less than 50 ms ago, or whose bytes wait to be read (in the system's queue, or in
  // its own buffer when its client sent its next request early), keeps its place. When no place
  // can be freed so, the next connection waits in the system's listen queue; an authorized
  // request being read or handled is never closed for room.
  std::size_t max_connections = 32;
  // A connection that has not sent a whole request head this long after it was accepted (or
  // after its previous answer) is closed. A head is also closed at once when it is longer than
  // 64 KiB or has more than 256 field lines (one warning a minute names the server for these).
  std::chrono::milliseconds head_timeout{10'000};
  // The time to receive an authorized request's body once its head is in, and to send the answer.
  std::chrono::milliseconds idle_timeout{60'000};
  // Whether a request head carries the application's credential; the answer stays the
  // handler's. A request without it has the head's deadline for its body, its handling and its
  // answer too, may be closed for room until its answer is written, and its connection closes
  // after the answer. Once `check_head` has seen it, it keeps of its fields only the first
  // Content-Type. Unset: every request carries it. Must not block.
  std::function<bool(const ServerRequest& head)> authorized;
  // Answers a whole request without the credential in place of the handler, for a server whose
  // every such answer is made without waiting: nothing then watches its client while it is
  // made. An exception it throws closes that request's connection only. Unset: the handler
  // answers it. Must not block.
  std::function<ServerResponse(const ServerRequest& request)> answer_unauthorized;
  // How long accepting pauses when the process or the system is out of descriptors or memory,
  // so that a full table is not retried in a busy loop.
  std::chrono::milliseconds accept_pause{100};
  // Looks at each request head (no body) before its body is read: a response returned here is
  // sent at once instead of calling the handler, and the connection closes. Must not block.
  // Comes after the server's own HeadRefusal, which every head gets first when it has one.
  std::function<std::optional<ServerResponse>(const ServerRequest& head)> check_head;
  // The form of the server's own answers to a head (HeadRefusal), given their status and text;
  // unset: `default_head_refusal`. Must not block.
  std::function<ServerResponse(int status, std::string_view text)> head_refusal;
  // Whether the server checks Host as a general HTTP/1.1 server does: an HTTP/1.1 request
  // without one, or any request with more than one, is refused 400 "Invalid Host header" (its
  // value is not looked at), and an absolute-form target ("http://host:port/path?query") is
  // served as its path and query. Unset: Host is the handler's to judge, and such a target's
  // path is the whole URL up to its query.
  bool checks_host = false;
  // The bodies of requests without the credential being read or handled at once hold at most
  // this many bytes together (a body of unknown length counts as `max_body`): the others wait,
  // unread and closable for room, until theirs fit, or leave when their client hangs up before
  // its request is whole. A chunked body's end cannot be told unread: it keeps its place until
  // the head's deadline, so that a client that half-closed after its whole request is answered.
  // Authorized requests are outside it. Zero reads no such body.
  std::size_t tokenless_body_budget = 4 * 1024 * 1024;
  // When serving ends, open connections are closed at once (zero); otherwise each may finish
  // the request in progress, or answer one more request arriving within this time, then closes.
  std::chrono::milliseconds linger_after_stop{0};
};

// Handles one request. An exception it throws closes that request's connection only.
using Handler = std::function<boost::asio::awaitable<ServerResponse>(ServerRequest)>;

// For tests: awaited by a connection whose wait for a request head has failed (its deadline
// closed it, say), before its task ends and gives up its place; given the descriptor number its
// socket had, which a closed socket has given up already.
inline std::function<boost::asio::awaitable<void>(int descriptor)> head_wait_failed_for_testing;

// A bound listener. Serving runs until the listener fails or the serving task is dropped;
// connections in flight belong to the serving task and end with it. Whatever one connection
// sends or makes its handler throw costs that connection only.
class Server {
 public:
  // Resolves "host:port" ("[v6]:port" for IPv6) and binds the first address that accepts.
  // Fails with "could not resolve to any address" when none does.
  static Result<Server> bind(boost::asio::any_io_executor executor, std::string_view address);

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();

  // The bound address as text: "a.b.c.d:port" or "[v6]:port".
  std::string local_address() const;
  bool is_loopback() const;

  boost::asio::awaitable<Status> serve(Handler handler, ServerOptions options);
  boost::asio::awaitable<Status> serve(Handler handler);

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmor::support::http
