#pragma once

// TCP sockets that are close-on-exec from the moment they exist. Asio opens and accepts without
// the flag, so a child started between the socket's birth and a later fcntl would inherit it:
// these open, accept and connect through the atomic forms instead. Pulls in Asio and Beast;
// include only from the .cpp files that talk TCP.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace velmor::support::net {

// Opens `acceptor` (which must be closed) for `protocol`, close-on-exec and non-blocking.
boost::system::error_code open_acceptor(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp& protocol);

// Waits until `acceptor` (opened by `open_acceptor`, listening) has a connection to take.
// Errors are those of the wait.
boost::asio::awaitable<boost::system::error_code> wait_for_connection(
    boost::asio::ip::tcp::acceptor& acceptor);

// Takes one pending connection from `acceptor` without waiting; the socket is close-on-exec
// and runs on `executor`. `would_block` when none is pending (a connection that went away
// before it was taken is skipped); `no_descriptors` when the process or the system is out of
// descriptors or memory; otherwise the error of accept(2). The caller serialises accepts.
std::pair<boost::system::error_code, boost::asio::ip::tcp::socket> take_connection(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

// Connects `stream` to the first of `endpoints` that accepts, one close-on-exec socket per
// attempt, under the stream's expiry (Beast's timeout error once it passes). The last
// attempt's error on failure; `not_found` for no endpoints.
boost::asio::awaitable<boost::system::error_code> connect(
    boost::beast::tcp_stream& stream,
    const boost::asio::ip::tcp::resolver::results_type& endpoints);

}  // namespace velmor::support::net
