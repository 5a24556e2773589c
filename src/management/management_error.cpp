#include "management/management_error.hpp"

#include <nlohmann/json.hpp>

namespace velmor::management {

ManagementError ManagementError::from(std::uint16_t status, std::string code,
                                      const support::Error& failure) {
  // A system library that could not be loaded is the host's fault, not the request's: the
  // reason names the library rather than whatever the request was doing when it needed it.
  if (failure.kind() == support::ErrorKind::library) {
    return {failure.chain().back(), std::move(code), status};
  }
  return {failure.message(), std::move(code), status};
}

std::string ManagementError::body() const {
  nlohmann::ordered_json error;
  error["code"] = code;
  error["reason"] = reason ? nlohmann::ordered_json(*reason) : nlohmann::ordered_json(nullptr);
  // A reason may quote outside text: never let bad UTF-8 throw here.
  return nlohmann::ordered_json{{"error", std::move(error)}}.dump(
      -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

support::http::ServerResponse ManagementError::response() const {
  return support::http::ServerResponse::json(status, body());
}

}  // namespace velmor::management
