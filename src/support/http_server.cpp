#include "support/http_server.hpp"

#include "support/tcp_sockets.hpp"
#include "support/url_target.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <list>
#include <mutex>

namespace velmor::support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

// The open connections of one serving task, closed together when that task ends.
struct Connections {
  std::mutex mutex;
  bool stopped = false;
  std::list<std::weak_ptr<beast::tcp_stream>> streams;

  // Registers `stream`; false when the server already stopped.
  bool add(const std::shared_ptr<beast::tcp_stream>& stream) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    std::erase_if(streams, [](const auto& weak) { return weak.expired(); });
    streams.push_back(stream);
    return true;
  }

  void close_all() {
    std::lock_guard lock(mutex);
    stopped = true;
    for (auto& weak : streams) {
      if (auto stream = weak.lock()) {
        // Each connection lives on its own strand; close it there.
        asio::post(stream->get_executor(), [stream] {
          beast::error_code ignored;
          stream->socket().close(ignored);
        });
      }
    }
    streams.clear();
  }
};

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<Handler> handler,
                                       std::shared_ptr<ServerOptions> options,
                                       std::shared_ptr<Connections> connections) {
  auto owned = std::make_shared<beast::tcp_stream>(std::move(socket));
  if (!connections->add(owned)) co_return;
  auto& stream = *owned;
  beast::flat_buffer buffer;
  while (true) {
    stream.expires_after(options->idle_timeout);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(options->max_body);
    parser.header_limit(64 * 1024);
    auto [read_ec, read] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
    (void)read;
    if (read_ec == bhttp::error::body_limit) {
      auto response = to_beast(options->body_too_large, 11, false);
      co_await bhttp::async_write(stream, response, use_tuple);
      break;
    }
    if (read_ec) break;
    auto message = parser.release();
    ServerRequest request;
    request.method = std::string(message.method_string());
    const std::string target(message.target());
    const auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    for (const auto& field : message) {
      request.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    request.body = std::move(message.body());
    const bool keep_alive = message.keep_alive();
    const unsigned version = message.version();

    stream.expires_never();
    auto answer = co_await (*handler)(std::move(request));
    auto response = to_beast(answer, version, keep_alive);
    stream.expires_after(options->idle_timeout);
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
  // Whether serving fails or its task is dropped, the connections it opened go with it.
  struct CloseOnExit {
    std::shared_ptr<Connections> connections;
    ~CloseOnExit() { connections->close_all(); }
  } close_on_exit{connections};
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
