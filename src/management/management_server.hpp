#pragma once

// The loopback capability management API: its start from the daemon's start-up and its server
// task.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "management/management_state.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::management {

// What the API needs of the daemon's configuration.
struct ManagementConfig {
  std::optional<std::string> bind;
  std::optional<std::string> token;
  std::string server_url;
  std::string bearer;
  support::Uuid host_id;
};

struct ManagementOptions {
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
  std::chrono::milliseconds re_report_interval = std::chrono::seconds(30);
  // Automatic plugin updates: every 6 hours, timed by a clock of their own so a test can drive
  // either loop alone.
  std::chrono::milliseconds plugin_auto_update_interval = std::chrono::seconds(21'600);
  std::shared_ptr<const support::Clock> plugin_auto_update_clock = support::steady_clock();
};

struct StartedManagement {
  CatalogReporter reporter;
  // The bound address: "a.b.c.d:port" or "[v6]:port", the port the system chose included.
  std::string address;
};

// Every argument is taken by value: the result is awaited after the call returns.
// None when the bind address or the token is not configured. Otherwise refuses an empty token
// ("capability management token must not be empty"), then starts the server task (which runs
// until the process ends) and waits for its bound address; fails with "capability management
// did not start" when the task ends without one (bind failure, not a loopback address).
// Awaited on the runtime's executor, where the server task and its loops are spawned.
boost::asio::awaitable<support::Result<std::optional<StartedManagement>>> spawn_management_server(
    ManagementConfig config, engines::EngineRegistry engine_registry,
    std::shared_ptr<capabilities::HostCapabilities> capabilities,
    std::shared_ptr<runs::ArtifactStore> artifacts, ManagementOptions options = {});

}  // namespace velmor::management
