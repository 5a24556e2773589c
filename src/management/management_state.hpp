#pragma once

// The state every management route and loop shares, and the catalogue re-report that goes
// through it while the management API runs.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "capabilities/host_capabilities.hpp"
#include "engines/engine_registry.hpp"
#include "support/async_mutex.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::runs {
class ArtifactStore;
}

namespace velmor::management {

// Copies share the handles (registry, capabilities, artifacts, report lock) and own the texts.
// Never log it: it holds the management token and the host bearer.
struct ManagementState {
  std::string token;
  std::string server_url;
  std::string bearer;
  engines::EngineRegistry engine_registry;
  std::shared_ptr<capabilities::HostCapabilities> capabilities;
  std::shared_ptr<runs::ArtifactStore> artifacts;
  // Serialises every catalogue re-report; copies of the state share it.
  support::AsyncMutex report_lock;
  support::Uuid host_id;

  // Sends PUT "<server>/runtime/v1/catalog" with {"capabilities","catalog","host_id"} under the
  // report lock (held for the whole exchange, waiters served in order), through a fresh client
  // with a 10 s bound. Fails with the capability report's error (nothing sent), the client's
  // error, or "catalog re-report failed with status <code> <reason phrase>". Logs nothing.
  boost::asio::awaitable<support::Status> re_report_catalog() const;
};

// The start-up's handle for re-reporting through the running management API.
struct CatalogReporter {
  ManagementState state;
  boost::asio::awaitable<support::Status> re_report_catalog() const {
    return state.re_report_catalog();
  }
};

// Re-reports every `interval`, the first time at once; a re-report that overruns is followed
// at once by the missed ones (none skipped, never overlapping). Errors are dropped. Runs until
// dropped.
boost::asio::awaitable<void> re_report_loop(ManagementState state,
                                            std::shared_ptr<const support::Clock> clock,
                                            std::chrono::milliseconds interval);

}  // namespace velmor::management
