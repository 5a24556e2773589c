#pragma once

// The error every management route answers with: a fixed code, an HTTP status and, where the
// failure has one, a reason.

#include <cstdint>
#include <optional>
#include <string>

#include "support/error.hpp"
#include "support/http_server.hpp"

namespace velmor::management {

struct ManagementError {
  std::optional<std::string> reason;
  std::string code;
  std::uint16_t status = 500;

  // From a failure: the reason is its own (outermost) message, without its causes; for a
  // library that could not be loaded, the message that names the library.
  static ManagementError from(std::uint16_t status, std::string code,
                              const support::Error& failure);

  // {"error":{"code":<code>,"reason":<reason or null>}}, compact, keys in this order.
  std::string body() const;
  support::http::ServerResponse response() const;
};

}  // namespace velmor::management
