#pragma once

// Answers one management request through the route table without a socket.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "management/management_routes.hpp"
#include "management/management_state.hpp"

namespace velmor::management::test_routes {

inline const support::Uuid kHost = *support::Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");

// The state of a management API with the token "mgmt-token" and no artifact store, reporting to
// `server_url` for the host kHost; the engines default to Pi alone.
inline ManagementState state_for(std::string server_url,
                                 std::shared_ptr<capabilities::HostCapabilities> store,
                                 engines::EngineRegistry engines = engines::EngineRegistry{
                                     nlohmann::json::array({{{"engine_protocol", "pi"}}})}) {
  return ManagementState{"mgmt-token",      std::move(server_url), "host-secret",
                         std::move(engines), std::move(store),     nullptr,
                         support::AsyncMutex(), kHost};
}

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
