/*
 * Opens WebSocket client connections over plain TCP or TLS and sends text messages on them, as
 * coroutines. The connect path checks the headers, parses the URL, resolves the host, then sets up
 * one of two stream types under a single deadline. The finished stream is kept in a variant, and
 * sending visits that variant, so both transports share one send path. Time limits are set on the
 * lowest TCP layer and lifted again after the handshake and after each send, so they don't carry
 * over into idle time.
 */
#include "support/websocket.hpp"

#include "support/tcp_sockets.hpp"
#include "support/url_target.hpp"

#include <openssl/ssl.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <variant>

namespace velmor::support::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes a co_await yield the error code as a tuple element instead of throwing it, so failures can
// be turned into Error values.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Beast reports a passed stream expiry as beast::error::timeout; keeping it a separate kind lets
// callers tell a slow peer from a broken one.
Error transport_error(std::string_view what, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) {
    return Error(fmt::format("{}: timed out", what), ErrorKind::timeout);
  }
  return Error(fmt::format("{}: {}", what, ec.message()), ErrorKind::transport);
}

// One TLS context for every connection: loading the trust store once is enough.
asio::ssl::context& tls_context() {
  // Built on the first call; the language guarantees one initialization even with concurrent
  // callers.
  static asio::ssl::context context = [] {
    asio::ssl::context c{asio::ssl::context::tls_client};
    c.set_default_verify_paths();
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return context;
}

// Must run before async_handshake, because the decorator edits the upgrade request. The headers
// are captured by copy since the stream keeps the decorator beyond this call.
template <typename Stream>
void prepare_handshake(Stream& stream, const std::vector<http::Header>& headers) {
  // No timers of the stream's own: every step is bounded through the TCP layer's expiry.
  stream.set_option(
      ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
  stream.set_option(ws::stream_base::decorator([headers](ws::request_type& request) {
    request.set(beast::http::field::user_agent, "velmor-daemon");
    for (const auto& header : headers) request.insert(header.name, header.value);
  }));
  stream.text(true);
}

}  // namespace

bool valid_header_value(std::string_view value) {
  // Reading bytes as unsigned keeps 0x80 and above valid; as signed chars they would compare below
  // 0x20. Rejecting CR and LF stops a value from ending its header line early.
  for (const unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

struct Connection::Impl {
  // Starts as a null PlainStream pointer. connect fills it before a Connection exists, so
  // send_text dereferences it unchecked.
  std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;
};

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, as unique_ptr needs that to delete it. Moving leaves the
// source with a null impl_.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

asio::awaitable<Result<Connection>> Connection::connect(ConnectOptions options) {
  for (const auto& header : options.headers) {
    if (!valid_header_value(header.value)) {
      co_return fail(Error("invalid WebSocket handshake header value", ErrorKind::transport));
    }
  }
  auto target = parse_url_target(options.url, "ws", "wss", "WebSocket URL");
  if (!target) co_return fail(std::move(target.error()));

  auto executor = co_await asio::this_coro::executor;
  // One absolute deadline for all steps: if resolving takes 10 s of a 30 s timeout, 20 s remain
  // for the rest.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;

  // Name resolution cannot be bounded by the stream's expiry; race it against a timer.
  tcp::resolver resolver(executor);
  asio::steady_timer resolve_timer(executor, deadline);
  // The first operation to finish cancels the other. As errors arrive as values, a failed lookup
  // also counts as finished: index 0 means the resolver ended, well or badly, and index 1 means
  // the timer ran out.
  auto resolved = co_await (resolver.async_resolve(target->host, target->port, use_tuple) ||
                            resolve_timer.async_wait(use_tuple));
  if (resolved.index() == 1) {
    co_return fail(Error("WebSocket connect timed out", ErrorKind::timeout));
  }
  auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_ec) co_return fail(transport_error("resolve " + target->host, resolve_ec));

  const auto connect_what = fmt::format("connect to {}:{}", target->host, target->port);
  auto impl = std::make_unique<Impl>();
  if (!target->tls) {
    auto stream = std::make_unique<PlainStream>(executor);
    auto& tcp_layer = beast::get_lowest_layer(*stream);
    tcp_layer.expires_at(deadline);
    auto connecting = net::connect(tcp_layer, endpoints);
    const auto connect_ec = co_await std::move(connecting);
    if (connect_ec) co_return fail(transport_error(connect_what, connect_ec));
    prepare_handshake(*stream, options.headers);
    auto [handshake_ec] =
        co_await stream->async_handshake(target->host_header, target->path_and_query, use_tuple);
    if (handshake_ec) co_return fail(transport_error("WebSocket handshake", handshake_ec));
    // Lifts the connect deadline, which would otherwise still apply to later operations on this
    // stream.
    tcp_layer.expires_never();
    impl->stream = std::move(stream);
  } else {
    auto stream = std::make_unique<TlsStream>(executor, tls_context());
    auto& tcp_layer = beast::get_lowest_layer(*stream);
    // Setting the expiry on the TCP layer under TLS bounds the TLS and WebSocket handshakes too,
    // since both do their I/O through it.
    tcp_layer.expires_at(deadline);
    auto connecting = net::connect(tcp_layer, endpoints);
    const auto connect_ec = co_await std::move(connecting);
    if (connect_ec) co_return fail(transport_error(connect_what, connect_ec));
    auto& tls = stream->next_layer();
    // The server name travels in the first TLS message, so it has to be set before the handshake.
    if (!SSL_set_tlsext_host_name(tls.native_handle(), target->host.c_str())) {
      co_return fail(Error("set TLS server name", ErrorKind::transport));
    }
    // verify_peer alone checks the certificate chain; this callback also requires the certificate
    // to match the host.
    tls.set_verify_callback(asio::ssl::host_name_verification(target->host));
    auto [tls_ec] = co_await tls.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (tls_ec) co_return fail(transport_error("TLS handshake", tls_ec));
    prepare_handshake(*stream, options.headers);
    auto [handshake_ec] =
        co_await stream->async_handshake(target->host_header, target->path_and_query, use_tuple);
    if (handshake_ec) co_return fail(transport_error("WebSocket handshake", handshake_ec));
    tcp_layer.expires_never();
    impl->stream = std::move(stream);
  }
  co_return Connection(std::move(impl));
}

// The text is a view and is not copied here, so the caller must keep its bytes alive until the
// awaitable completes.
asio::awaitable<Status> Connection::send_text(std::string_view text,
                                              std::chrono::milliseconds timeout) {
  if (!impl_) co_return fail(Error("WebSocket connection is closed", ErrorKind::transport));
  // The lambda is a coroutine that captures by reference. Awaiting it within the same expression
  // keeps the closure alive while it is suspended; storing the awaitable for later would leave the
  // captures dangling.
  auto result = co_await std::visit(
      [&](auto& stream) -> asio::awaitable<Status> {
        auto& tcp_layer = beast::get_lowest_layer(*stream);
        tcp_layer.expires_after(timeout);
        auto [ec, written] = co_await stream->async_write(asio::buffer(text), use_tuple);
        (void)written;
        // Cleared before the error check, so both outcomes leave the stream without an expiry.
        tcp_layer.expires_never();
        if (ec) co_return fail(transport_error("WebSocket send", ec));
        co_return Status{};
      },
      impl_->stream);
  co_return result;
}

}  // namespace velmor::support::websocket
