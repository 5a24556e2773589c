#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string_view>

#include "support/error.hpp"
#include "support/http.hpp"
#include "support/uuid.hpp"

namespace velmor::support {

// "timeout", "http_error" or "transport_error": the reason logged for a failed request.
std::string_view classify_request_error(const Error& error);

// Sends `request` once, unchanged. A response that is not 2xx becomes the client's status error.
// Every failure is logged once as `event` at level error with its classified reason, then
// returned without added context; a failure caused by the caller's own cancellation is returned
// without being logged. A success is returned untouched and logs nothing.
boost::asio::awaitable<Result<http::Response>> send_logged(const http::Client& client,
                                                           http::Request request,
                                                           Uuid host_id,
                                                           std::string_view event,
                                                           std::optional<Uuid> run_id = std::nullopt);

}  // namespace velmor::support
