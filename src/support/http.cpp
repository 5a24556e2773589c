#include "support/http.hpp"

#include <charconv>

#include "support/runtime.hpp"
#include "support/tcp_sockets.hpp"
#include "support/url_target.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <sys/socket.h>

namespace velmor::support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bhttp::verb to_verb(Method method) {
  switch (method) {
    case Method::get: return bhttp::verb::get;
    case Method::post: return bhttp::verb::post;
    case Method::put: return bhttp::verb::put;
    case Method::patch: return bhttp::verb::patch;
    case Method::delete_: return bhttp::verb::delete_;
  }
  return bhttp::verb::get;
}

using Deadline = std::chrono::steady_clock::time_point;

// The stream's timer closes the socket at the deadline; the pending operation then reports
// either Beast's timeout or a plain cancellation, depending on where it stood.
Error transport_error(std::string_view what, const boost::system::error_code& ec,
                      Deadline deadline, ErrorKind kind = ErrorKind::transport) {
  if (ec == beast::error::timeout || std::chrono::steady_clock::now() >= deadline) {
    return Error("request timed out", ErrorKind::timeout);
  }
  if (ec == bhttp::error::body_limit) {
    return Error(fmt::format("{}: response body is too large", what), ErrorKind::transport);
  }
  // Out of descriptors or memory is the host's condition of the moment, not the peer's fault.
  if (ec.category() == boost::system::system_category() && exhausted_errno(ec.value())) {
    kind = ErrorKind::exhausted;
  }
  return Error(fmt::format("{}: {}", what, ec.message()), kind);
}

// How an exchange left its connection.
struct ExchangeEnd {
  // The whole response was read and neither side asked to close: the connection may carry
  // another request.
  bool reusable = false;
  // It failed before a single byte of the answer arrived (and not by running out of time).
  bool unanswered = false;
};

template <typename Stream>
asio::awaitable<Result<Response>> exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                                           std::size_t max_body, Deadline deadline,
                                           ExchangeEnd& end) {
  auto [write_ec, written] = co_await bhttp::async_write(stream, req, use_tuple);
  (void)written;
  if (write_ec) {
    auto error = transport_error("send request", write_ec, deadline);
    end.unanswered = error.kind() == ErrorKind::transport;
    co_return fail(std::move(error));
  }

  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(max_body);
  parser.header_limit(64 * 1024);
  auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
  (void)read;
  if (read_ec) {
    auto error = transport_error("read response", read_ec, deadline);
    end.unanswered = error.kind() == ErrorKind::transport && !parser.got_some() && buffer.size() == 0;
    co_return fail(std::move(error));
  }

  end.reusable = parser.get().keep_alive() && !parser.need_eof();
  auto message = parser.release();
  Response response;
  response.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  response.body = std::move(message.body());
  co_return response;
}

}  // namespace

Request& Request::header(std::string name, std::string value) {
  headers.push_back({std::move(name), std::move(value)});
  return *this;
}

Request& Request::bearer(std::string_view token) {
  return header("Authorization", "Bearer " + std::string(token));
}

Request& Request::json(std::string text) {
  body = std::move(text);
  return header("Content-Type", "application/json");
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

Error status_error(int status) {
  return Error(fmt::format("HTTP status {}", status), ErrorKind::http_status, status);
}

namespace {

std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The TLS client configuration with the system trust store, loaded on the first https request
// and shared by every client: loading the store costs start-up time and memory that plain-http
// servers never need. Loaded again only when the trust settings of the environment change.
std::shared_ptr<asio::ssl::context> shared_tls_context() {
  static std::mutex mutex;
  static std::shared_ptr<asio::ssl::context> context;
  static std::string loaded_for;
  const auto settings = environment_value("SSL_CERT_FILE") + '\n' + environment_value("SSL_CERT_DIR");
  std::lock_guard lock(mutex);
  if (!context || settings != loaded_for) {
    auto fresh = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    fresh->set_default_verify_paths();
    fresh->set_verify_mode(asio::ssl::verify_peer);
    context = std::move(fresh);
    loaded_for = settings;
  }
  return context;
}

}  // namespace

// One open connection: plain TCP or TLS over TCP. Its operations and its timer run on the
// executor it was opened with, a strand of its own.
struct detail::Connection {
  std::string key;
  std::shared_ptr<asio::ssl::context> tls_context;  // outlives the TLS stream made from it
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  std::chrono::steady_clock::time_point idle_since;

  beast::tcp_stream& lowest() { return plain ? *plain : beast::get_lowest_layer(*tls); }

  ~Connection() {
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
  }
};

namespace {

using detail::Connection;

std::string connection_key(const UrlTarget& target) {
  return fmt::format("{}://{}:{}", target.tls ? "https" : "http", target.host, target.port);
}

// Resolves, connects and (for https) handshakes, all within the deadline, on the calling
// coroutine's executor.
asio::awaitable<Result<std::unique_ptr<Connection>>> open_connection(const UrlTarget& target,
                                                                     Deadline deadline) {
  auto executor = co_await asio::this_coro::executor;

  tcp::resolver::results_type endpoints;
  boost::system::error_code literal_ec;
  const auto literal = asio::ip::make_address(target.host, literal_ec);
  unsigned port = 0;
  const auto [port_end, port_ec] = std::from_chars(
      target.port.data(), target.port.data() + target.port.size(), port);
  if (!literal_ec && port_ec == std::errc() && port_end == target.port.data() + target.port.size() &&
      port <= 65535) {
    // An address literal needs no resolver (which would cost a trip to its own thread).
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(literal, static_cast<unsigned short>(port)), target.host, target.port);
  } else {
    // Name resolution cannot be bounded by the stream's timer; race it against one.
    tcp::resolver resolver(executor);
    asio::steady_timer resolve_timer(executor, deadline);
    auto resolved = co_await (resolver.async_resolve(target.host, target.port, use_tuple) ||
                              resolve_timer.async_wait(use_tuple));
    if (resolved.index() == 1) co_return fail(Error("request timed out", ErrorKind::timeout));
    auto [resolve_ec, found] = std::get<0>(std::move(resolved));
    if (resolve_ec) co_return fail(
        transport_error("resolve " + target.host, resolve_ec, deadline, ErrorKind::connect));
    endpoints = std::move(found);
  }

  auto connection = std::make_unique<Connection>();
  connection->key = connection_key(target);
  auto& stream = connection->plain.emplace(executor);
  stream.expires_at(deadline);
  auto connecting = net::connect(stream, endpoints);
  const auto connect_ec = co_await std::move(connecting);
  if (connect_ec) {
    co_return fail(transport_error(fmt::format("connect to {}:{}", target.host, target.port),
                                   connect_ec, deadline, ErrorKind::connect));
  }
  if (!target.tls) co_return connection;

  connection->tls_context = shared_tls_context();
  auto& tls = connection->tls.emplace(std::move(stream), *connection->tls_context);
  connection->plain.reset();
  if (!SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str())) {
    co_return fail(Error("set TLS server name", ErrorKind::transport));
  }
  tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
  beast::get_lowest_layer(tls).expires_at(deadline);
  auto [handshake_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (handshake_ec) co_return fail(transport_error("TLS handshake", handshake_ec, deadline));
  co_return connection;
}

// Filled in place: g++ 12 mishandles a message returned by value into a coroutine's local.
void fill_message(bhttp::request<bhttp::string_body>& req, const UrlTarget& target,
                  Request& request) {
  req.method(to_verb(request.method));
  req.target(target.path_and_query);
  req.version(11);
  req.set(bhttp::field::host, target.host_header);
  req.set(bhttp::field::user_agent, "velmor-daemon");
  for (auto& h : request.headers) req.insert(h.name, h.value);
  req.body() = std::move(request.body);
  req.prepare_payload();
}

// False when the peer has closed the idle connection (or sent something nobody asked for):
// such a connection cannot carry a request.
bool still_open(Connection& connection) {
  char byte = 0;
  const auto n = ::recv(connection.lowest().socket().native_handle(), &byte, 1,
                        MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool idempotent(Method method) {
  return method == Method::get || method == Method::put || method == Method::delete_;
}

// Servers commonly close a connection after 5 s without a request; one idle longer is not
// reused, so that a request rarely meets a close already under way.
constexpr auto kIdleReuseLimit = std::chrono::seconds(4);
constexpr std::size_t kMaxIdleConnections = 8;

}  // namespace

struct Client::State {
  bool keep_connections = false;
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;  // oldest first

  std::unique_ptr<Connection> take(const std::string& key) {
    std::unique_ptr<Connection> found;
    std::vector<std::unique_ptr<Connection>> expired;
    {
      std::lock_guard lock(mutex);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->idle_since > kIdleReuseLimit) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      // The most recently used connection is the likeliest still to be open.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          found = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    return found;  // `expired` closes outside the lock
  }

  void park(std::unique_ptr<Connection> connection) {
    connection->lowest().expires_never();
    connection->idle_since = std::chrono::steady_clock::now();
    std::unique_ptr<Connection> dropped;
    std::lock_guard lock(mutex);
    if (idle.size() >= kMaxIdleConnections) {
      dropped = std::move(idle.front());
      idle.erase(idle.begin());
    }
    idle.push_back(std::move(connection));
  }
};

Client::Client() : state_(std::make_shared<State>()) {}

Client Client::keeping_connections() {
  Client client;
  client.state_->keep_connections = true;
  return client;
}

asio::awaitable<Result<Response>> Client::send(Request request) const {
  // A connection's timer and its socket operations must never run at once on two threads of the
  // runtime: the whole exchange runs on the strand the connection was opened with.
  std::unique_ptr<Connection> idle;
  if (state_->keep_connections) {
    if (auto target = parse_url_target(request.url, "http", "https", "request URL")) {
      idle = state_->take(connection_key(*target));
    }
  }
  asio::any_io_executor strand;
  if (idle) strand = idle->lowest().get_executor();
  else strand = asio::make_strand(co_await asio::this_coro::executor);
  auto exchange = send_on_strand(state_, std::move(request), std::move(idle));
  auto exchanging = await_on_strand(std::move(strand), std::move(exchange));
  co_return co_await std::move(exchanging);
}

asio::awaitable<Result<Response>> Client::send_on_strand(std::shared_ptr<State> state,
                                                         Request request,
                                                         std::unique_ptr<Connection> idle) {
  auto target = parse_url_target(request.url, "http", "https", "request URL");
  if (!target) co_return fail(std::move(target.error()));
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  const std::size_t max_body = request.max_response_bytes;
  const bool may_resend = idempotent(request.method);
  bhttp::request<bhttp::string_body> req;
  fill_message(req, *target, request);

  std::unique_ptr<Connection> connection;
  if (idle && still_open(*idle)) connection = std::move(idle);
  idle.reset();
  bool reused = connection != nullptr;
  for (;;) {
    if (!connection) {
      auto opening = open_connection(*target, deadline);
      auto opened = co_await std::move(opening);
      if (!opened) co_return fail(std::move(opened.error()));
      connection = std::move(*opened);
    }
    connection->lowest().expires_at(deadline);
    ExchangeEnd end;
    // Named locals, not temporaries inside the co_await expression: g++ 12 destroys such
    // temporaries twice.
    auto talking = connection->plain ? exchange(*connection->plain, req, max_body, deadline, end)
                                     : exchange(*connection->tls, req, max_body, deadline, end);
    auto result = co_await std::move(talking);
    if (!result && reused && end.unanswered && may_resend) {
      // The server closed the kept connection as the request went out. Sending it again on a new
      // connection is safe only because the request is idempotent: a POST's outcome is unknown.
      connection.reset();
      reused = false;
      continue;
    }
    if (result && end.reusable && state->keep_connections) state->park(std::move(connection));
    co_return result;
  }
}

namespace {

// Reads the response body chunk by chunk into a fixed buffer; each read is bounded by the
// stall timeout (and the whole exchange by the deadline).
template <typename Stream>
asio::awaitable<Result<Response>> stream_exchange(Stream& stream,
                                                  bhttp::request<bhttp::string_body>& req,
                                                  Deadline deadline, const DownloadSink& sink,
                                                  const DownloadBounds& bounds) {
  auto& lowest = beast::get_lowest_layer(stream);
  auto stall_at = deadline;
  const auto arm = [&] {
    stall_at = std::min(deadline, std::chrono::steady_clock::now() + bounds.stall_timeout);
    lowest.expires_at(stall_at);
  };
  // A stall is the per-read bound running out before the deadline.
  const auto read_error = [&](std::string_view what, const boost::system::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    const bool timed_out = ec == beast::error::timeout || ec == asio::error::operation_aborted;
    if (timed_out && now < deadline && now >= stall_at) {
      return Error("download stalled", ErrorKind::timeout);
    }
    return transport_error(what, ec, deadline);
  };

  auto [write_ec, written] = co_await bhttp::async_write(stream, req, use_tuple);
  (void)written;
  if (write_ec) co_return fail(transport_error("send request", write_ec, deadline));

  // Beast reads at most the buffer's free capacity at a time: without room reserved, the body
  // would arrive a few hundred bytes per read.
  beast::flat_buffer buffer;
  buffer.reserve(64 * 1024);
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.header_limit(64 * 1024);
  // The status decides before the declared length: an error answer is an error answer, whatever
  // body it announces. The bound is applied once the head is read.
  parser.body_limit(boost::none);
  arm();
  auto [head_ec, head_read] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
  (void)head_read;
  if (head_ec) co_return fail(read_error("read response", head_ec));

  Response response;
  response.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  if (sink.on_head) sink.on_head(response);
  if (!response.success() && !bounds.body_of_any_status) co_return response;
  if (const auto declared = parser.content_length(); declared && *declared > bounds.max_body_bytes) {
    co_return fail(transport_error("read response", bhttp::error::body_limit, deadline));
  }
  parser.body_limit(bounds.max_body_bytes);

  constexpr std::size_t kChunk = 64 * 1024;
  auto chunk = std::make_unique<char[]>(kChunk);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.get();
    parser.get().body().size = kChunk;
    arm();
    auto [ec, n] = co_await bhttp::async_read_some(stream, buffer, parser, use_tuple);
    (void)n;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return fail(read_error("read response body", ec));
    const std::size_t got = kChunk - parser.get().body().size;
    if (got > 0 && sink.on_chunk) {
      auto accepted = sink.on_chunk(std::string_view(chunk.get(), got));
      if (!accepted) co_return fail(std::move(accepted.error()));
    }
  }
  co_return response;
}

}  // namespace

asio::awaitable<Result<Response>> Client::download(Request request, DownloadSink sink,
                                                   DownloadBounds bounds) const {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto exchange = download_on_strand(state_, std::move(request), std::move(sink), bounds);
  auto exchanging = await_on_strand(strand, std::move(exchange));
  co_return co_await std::move(exchanging);
}

asio::awaitable<Result<Response>> Client::download_on_strand(std::shared_ptr<State> /*state*/,
                                                             Request request, DownloadSink sink,
                                                             DownloadBounds bounds) {
  // A download always has a connection of its own, closed at its end: a body left unread (an
  // error answer) leaves nothing that could carry another request.
  auto target = parse_url_target(request.url, "http", "https", "request URL");
  if (!target) co_return fail(std::move(target.error()));
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  bhttp::request<bhttp::string_body> req;
  fill_message(req, *target, request);
  auto opening = open_connection(*target, deadline);
  auto connection = co_await std::move(opening);
  if (!connection) co_return fail(std::move(connection.error()));
  auto& open = **connection;
  auto talking = open.plain ? stream_exchange(*open.plain, req, deadline, sink, bounds)
                            : stream_exchange(*open.tls, req, deadline, sink, bounds);
  co_return co_await std::move(talking);
}

}  // namespace velmor::support::http
