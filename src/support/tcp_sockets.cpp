#include "support/tcp_sockets.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <cerrno>

namespace velmor::support::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

error_code last_error() { return error_code(errno, boost::system::system_category()); }

// A new socket of `protocol`, close-on-exec and non-blocking, handed to `socket`.
template <typename Socket>
error_code open_into(Socket& socket, const tcp& protocol) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC | SOCK_NONBLOCK,
                          protocol.protocol());
  if (fd < 0) return last_error();
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Asio sets its own non-blocking mode on first use; telling it now spares that call.
  socket.non_blocking(true, ec);
  return ec;
}

}  // namespace

error_code open_acceptor(tcp::acceptor& acceptor, const tcp& protocol) {
  return open_into(acceptor, protocol);
}

asio::awaitable<error_code> wait_for_connection(tcp::acceptor& acceptor) {
  auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
  co_return ec;
}

std::pair<error_code, tcp::socket> take_connection(tcp::acceptor& acceptor,
                                                   asio::any_io_executor executor) {
  tcp::socket socket(executor);
  while (true) {
    // The peer's address family is the listener's: it tells the protocol without asking the
    // listener for its own address on every accept.
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    const int fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer),
                             &peer_length, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      switch (errno) {
        case EINTR:
        // A connection that failed before we got to it (the network errors are the pending
        // ones of such a connection): try the next one.
        case ECONNABORTED:
        case EPROTO:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case EOPNOTSUPP:
        case ENETUNREACH:
          continue;
        case EAGAIN:
          return {error_code(asio::error::would_block), std::move(socket)};
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          return {error_code(asio::error::no_descriptors), std::move(socket)};
        default:
          return {last_error(), std::move(socket)};
      }
    }
    tcp protocol = peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
    if (peer.ss_family != AF_INET && peer.ss_family != AF_INET6) {
      // No address came back (the peer may have gone already): the listener's own says it.
      error_code ignored;
      protocol = acceptor.local_endpoint(ignored).protocol();
    }
    error_code ec;
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      return {ec, std::move(socket)};
    }
    socket.non_blocking(true, ec);
    return {ec, std::move(socket)};
  }
}

asio::awaitable<error_code> connect(boost::beast::tcp_stream& stream,
                                    const tcp::resolver::results_type& endpoints) {
  error_code last = asio::error::not_found;
  for (const auto& entry : endpoints) {
    error_code ignored;
    stream.socket().close(ignored);
    const auto endpoint = entry.endpoint();
    if (auto opened = open_into(stream.socket(), endpoint.protocol()); opened) {
      last = opened;
      continue;
    }
    auto [ec] = co_await stream.async_connect(endpoint, use_tuple);
    if (!ec) co_return error_code{};
    last = ec;
    // The expiry bounds every attempt together.
    if (ec == boost::beast::error::timeout) break;
  }
  error_code ignored;
  stream.socket().close(ignored);
  co_return last;
}

}  // namespace velmor::support::net
