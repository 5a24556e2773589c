#pragma once

// The route table of the management API and the frame every request passes through: path and
// method matching, the path id, the content type, the body record, the token, then the handler.

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "management/management_state.hpp"
#include "support/http_server.hpp"

namespace velmor::management {

// Answers one request. Never throws; never logs the token or a body.
boost::asio::awaitable<support::http::ServerResponse> answer_request(
    ManagementState state, support::http::ServerRequest request);

// The answer to a request without the token, as answer_request gives it: what its path, method,
// content type and body earn before the token is looked at, else 401. Never waits; never throws
// for what a request sends.
support::http::ServerResponse answer_without_token(const support::http::ServerRequest& request);

// Whether the "authorization" value is exactly "Bearer <token>" (compared in constant time).
bool token_accepted(const support::http::ServerRequest& request, std::string_view token);

// Which of git, node, npm and npx the daemon finds on its PATH as executable regular files.
struct CapabilitySourceTools {
  bool git = false;
  bool node = false;
  bool npm = false;
  bool npx = false;
};
CapabilitySourceTools capability_source_tools();

}  // namespace velmor::management
