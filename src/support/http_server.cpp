#include "support/http_server.hpp"

#include "support/tcp_sockets.hpp"
#include "support/url_target.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <cerrno>
#include <list>
#include <mutex>

namespace velmor::support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

bhttp::response<bhttp::string_body> to_beast(const ServerResponse& response, unsigned version,
                                             bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
  for (const auto& h : response.headers) out.insert(h.name, h.value);
  out.body() = response.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  return out;
}

// One accepted connection. `stopping` is touched only on the connection's strand.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool stopping = false;
};

// The open connections of one serving task, stopped together when that task ends.
struct Connections {
  std::mutex mutex;
  bool stopped = false;
  std::list<std::weak_ptr<Connection>> open;

  // Registers `connection`; false when the server already stopped.
  bool add(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    std::erase_if(open, [](const auto& weak) { return weak.expired(); });
    open.push_back(connection);
    return true;
  }

  // Closes every connection at once, or (with a linger) lets each finish as ServerOptions says.
  void stop_all(std::chrono::milliseconds linger) {
    std::lock_guard lock(mutex);
    stopped = true;
    for (auto& weak : open) {
      if (auto connection = weak.lock()) {
        // Each connection lives on its own strand; stop it there.
        asio::post(connection->stream.get_executor(), [connection, linger] {
          connection->stopping = true;
          if (linger.count() <= 0) {
            beast::error_code ignored;
            connection->stream.socket().close(ignored);
          } else {
            // Shortens a pending read; a handler that runs keeps its time and answers.
            connection->stream.expires_after(linger);
          }
        });
      }
    }
    open.clear();
  }
};

ServerRequest request_head(const bhttp::request<bhttp::string_body>& message) {
  ServerRequest request;
  request.method = std::string(message.method_string());
  const std::string target(message.target());
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  for (const auto& field : message) {
    request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return request;
}

// Cancels `disconnected` when the client closes its side while a request is handled; then waits
// until it is cancelled itself. Bytes of a next request sent early end the watch without a word:
// the connection is alive.
asio::awaitable<void> watch_for_hang_up(tcp::socket& socket, CancellationToken disconnected) {
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
  if (ec == asio::error::operation_aborted) co_return;
  if (ec) {
    disconnected.cancel();
  } else {
    char byte;
    const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      disconnected.cancel();
    }
  }
  const CancellationToken never;
  co_await never.cancelled();
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Handler> handler,
                                       std::shared_ptr<ServerOptions> options,
                                       std::shared_ptr<Connections> connections) {
  auto owned = std::make_shared<Connection>(std::move(socket));
  if (!connections->add(owned)) co_return;
  auto& connection = *owned;
  auto& stream = connection.stream;
  const auto arm = [&] {
    stream.expires_after(connection.stopping ? options->linger_after_stop : options->idle_timeout);
  };
  beast::flat_buffer buffer;
  while (true) {
    arm();
    bhttp::request_parser<bhttp::string_body> parser;
    // The body limit is applied once the head has been looked at (see below).
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    auto [head_ec, head_read] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    (void)head_read;
    if (head_ec) break;
    if (options->check_head) {
      if (auto refusal = options->check_head(request_head(parser.get()))) {
        auto response = to_beast(*refusal, parser.get().version(), false);
        co_await bhttp::async_write(stream, response, use_tuple);
        break;
      }
    }
    const auto declared = parser.content_length();
    if (declared && *declared > options->max_body) {
      auto response = to_beast(options->body_too_large, parser.get().version(), false);
      co_await bhttp::async_write(stream, response, use_tuple);
      break;
    }
    parser.body_limit(options->max_body);
    auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    (void)read;
    if (read_ec == bhttp::error::body_limit) {
      auto response = to_beast(options->body_too_large, parser.get().version(), false);
      co_await bhttp::async_write(stream, response, use_tuple);
      break;
    }
    if (read_ec) break;
    auto message = parser.release();
    ServerRequest request = request_head(message);
    request.body = std::move(message.body());
    const unsigned version = message.version();
    const CancellationToken disconnected = request.disconnected;

    stream.expires_never();
    auto handling = (*handler)(std::move(request));
    auto watching = watch_for_hang_up(stream.socket(), disconnected);
    auto raced = co_await (std::move(handling) || std::move(watching));
    // The watch never wins: it waits until the handler is done.
    if (raced.index() != 0) break;
    const bool keep_alive = message.keep_alive() && !connection.stopping;
    auto response = to_beast(std::get<0>(raced), version, keep_alive);
    arm();
    auto [write_ec, written] = co_await bhttp::async_write(stream, response, use_tuple);
    (void)written;
    if (write_ec || !keep_alive) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

struct Server::Impl {
  explicit Impl(asio::any_io_executor executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::bind(asio::any_io_executor executor, std::string_view address) {
  std::string host;
  std::string port;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("could not resolve to any address");
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return fail("could not resolve to any address");
  for (const auto& entry : endpoints) {
    auto impl = std::make_unique<Impl>(executor);
    auto& acceptor = impl->acceptor;
    const auto endpoint = entry.endpoint();
    ec = net::open_acceptor(acceptor, endpoint.protocol());
    if (ec) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    return Server(std::move(impl));
  }
  return fail("could not resolve to any address");
}

std::string Server::local_address() const {
  boost::system::error_code ec;
  return endpoint_text(impl_->acceptor.local_endpoint(ec));
}

bool Server::is_loopback() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).address().is_loopback();
}

ServerResponse default_body_too_large() {
  return {413, {{"Content-Type", "text/plain; charset=utf-8"}},
          "Failed to buffer the request body: length limit exceeded"};
}

asio::awaitable<Status> Server::serve(Handler handler) {
  return serve(std::move(handler), ServerOptions{});
}

asio::awaitable<Status> Server::serve(Handler handler, ServerOptions options) {
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  auto shared_options = std::make_shared<ServerOptions>(std::move(options));
  auto connections = std::make_shared<Connections>();
  // Whether serving fails or its task is dropped, the connections it opened are stopped with it.
  struct StopOnExit {
    std::shared_ptr<Connections> connections;
    std::chrono::milliseconds linger;
    ~StopOnExit() { connections->stop_all(linger); }
  } stop_on_exit{connections, shared_options->linger_after_stop};
  auto executor = impl_->acceptor.get_executor();
  while (true) {
    auto accepting = net::accept(impl_->acceptor, asio::make_strand(executor));
    auto [ec, socket] = co_await std::move(accepting);
    if (ec == asio::error::operation_aborted) co_return fail(Error("listener closed"));
    if (ec) {
      // Running out of descriptors must not end the server; anything else does.
      if (ec == asio::error::no_descriptors) continue;
      co_return fail(Error("accept: " + ec.message()));
    }
    auto strand = socket.get_executor();
    asio::co_spawn(strand,
                   serve_connection(std::move(socket), shared_handler, shared_options, connections),
                   asio::detached);
  }
}

}  // namespace velmor::support::http
