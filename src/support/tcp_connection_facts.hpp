#pragma once

// What the system knows of a TCP connection, asked without Asio: the kernel's own record of a
// connection (linux/tcp.h) cannot share a translation unit with the C library's socket headers
// that Asio pulls in.

#include <chrono>
#include <cstddef>
#include <optional>

namespace velmor::support::net {

// What one look at a connection just taken from the listen queue tells.
struct AcceptedFacts {
  // How long ago its handshake completed, at least: the kernel counts the time since the last
  // data received from the handshake on, in its clock ticks, and a tick is taken off so that a
  // connection that has just arrived keeps its whole grace. Zero when unknown.
  std::chrono::steady_clock::duration handshake_age{};
  // Whether its client has sent any bytes yet (nothing has been read from a connection just
  // accepted); none when the system does not say.
  std::optional<bool> sent_bytes;
};

// One TCP_INFO of the open socket `descriptor`.
AcceptedFacts accepted_facts(int descriptor);

// How many bytes the client sent wait in the connection's receive queue; zero when it cannot
// be told.
std::size_t unread_bytes(int descriptor);

}  // namespace velmor::support::net
