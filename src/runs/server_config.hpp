#pragma once

// What the delivery needs of the daemon's configuration to talk to the platform server. The
// start-up fills it from its own options; the runs area does not depend on the start-up.

#include <string>
#include <string_view>

#include "support/uuid.hpp"

namespace velmor::runs {

struct ServerConfig {
  std::string server_url;  // as configured; trailing "/" are removed before paths are appended
  support::Uuid host_id;
  std::string bearer;  // the host credential: never log it
};

// `server_url` with every trailing "/" removed, followed by `path`.
inline std::string server_endpoint(const ServerConfig& config, std::string_view path) {
  std::string_view base = config.server_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  out += path;
  return out;
}

}  // namespace velmor::runs
