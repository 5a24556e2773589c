#pragma once

// What a route handler of the management API receives and answers; the frame has already
// matched the route, read the path id and the body record, and checked the token.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>

#include <nlohmann/json.hpp>

#include "management/management_error.hpp"
#include "management/management_state.hpp"
#include "support/http_server.hpp"
#include "support/uuid.hpp"

namespace velmor::management {

struct Inputs {
  std::optional<support::Uuid> id;
  nlohmann::json body;
};

using Answer = std::expected<support::http::ServerResponse, ManagementError>;

// The standalone MCP connector routes.
boost::asio::awaitable<Answer> inspect_standalone_mcp_connector(ManagementState state, Inputs in);
boost::asio::awaitable<Answer> install_standalone_mcp_connector(ManagementState state, Inputs in);
boost::asio::awaitable<Answer> update_connector_configuration(ManagementState state, Inputs in);
boost::asio::awaitable<Answer> preflight_standalone_mcp_connectors(ManagementState state,
                                                                   Inputs in);

}  // namespace velmor::management
