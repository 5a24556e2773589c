#pragma once

// The address rule of remote MCP connectors, shared by the store (which keeps connector
// addresses) and the MCP client (which connects to them).

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmor::capabilities {

// Accepts https to any host and plain http to a loopback host (localhost, 127.0.0.0/8, [::1]),
// without user name, password or fragment, in at most 4096 bytes without control characters.
// The URL is read as browsers (and the engines) read it, and the host judged after parsing.
// Fails with "invalid MCP connector endpoint" or "MCP connector requires HTTPS or loopback HTTP
// without URL credentials or fragment".
support::Status validate_http_endpoint(std::string_view endpoint);

// validate_http_endpoint, giving the accepted endpoint as the URL parser serialises it: the
// address a client connects to, so that it reaches the host the rule judged.
support::Result<std::string> normalized_http_endpoint(std::string_view endpoint);

}  // namespace velmor::capabilities
