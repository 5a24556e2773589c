#pragma once

// Answers one management request through the route table without a socket.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "management/management_routes.hpp"

namespace velmor::management::test_routes {

// The answer to `request`. A test's runtime serves one block_on only, so each request gets its
// own loop here, while the runtime's blocking pool does the store work.
inline support::http::ServerResponse answer_in_own_loop(const ManagementState& state,
                                                        support::http::ServerRequest request) {
  boost::asio::io_context io;
  std::optional<support::http::ServerResponse> answer;
  boost::asio::co_spawn(io, answer_request(state, std::move(request)),
                        [&](std::exception_ptr failure, support::http::ServerResponse response) {
                          if (failure) std::rethrow_exception(failure);
                          answer = std::move(response);
                        });
  io.run();
  return answer.value_or(support::http::ServerResponse{0, {}, {}});
}

}  // namespace velmor::management::test_routes
