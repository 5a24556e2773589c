#pragma once

// The per-Run state of the platform MCP server's tools, and the JSON error body its HTTP layer
// and tools answer with. Every request is served by a clone of one `PlatformTools`.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform_mcp/platform_mcp.hpp"
#include "protocol/capability_install.hpp"
#include "protocol/claim.hpp"
#include "support/async_mutex.hpp"
#include "support/cancellation_token.hpp"
#include "support/http.hpp"
#include "support/http_server.hpp"
#include "support/uuid.hpp"

namespace velmor::platform_mcp {

// The Run's install grant: one slot shared by every clone of the tool state, behind an
// asynchronous lock (listing the tools and installing take it; an installation empties it).
class InstallGrant {
 public:
  class Access;

  explicit InstallGrant(std::optional<protocol::CapabilityInstallAuthorization> grant);
  // Copies share the slot.
  InstallGrant(const InstallGrant&) = default;
  InstallGrant& operator=(const InstallGrant&) = default;

  // Completes with exclusive access once every earlier holder has let go (first come, first
  // served). Cancellable at its waiting point. The awaitable may outlive this handle.
  boost::asio::awaitable<Access> lock() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Exclusive access to the grant slot for as long as it lives. Do not hold it across a request
// that may take long unless the grant must not change meanwhile.
class InstallGrant::Access {
 public:
  Access(Access&&) noexcept = default;
  Access& operator=(Access&&) noexcept = default;

  std::optional<protocol::CapabilityInstallAuthorization>& operator*() const;
  std::optional<protocol::CapabilityInstallAuthorization>* operator->() const;

 private:
  friend class InstallGrant;
  Access(support::AsyncMutex::Guard guard, std::shared_ptr<State> state);
  support::AsyncMutex::Guard guard_;
  std::shared_ptr<State> state_;
};

// The tool state of one Run's server.
struct PlatformTools {
  // The time limit of a tool's request to the platform server or the management API unless
  // the tool sets its own.
  static constexpr std::chrono::seconds kRequestTimeout{120};

  support::http::Client client;  // copies share one client
  std::string server_url;        // the platform server, as configured
  std::string bearer;            // the host credential: a secret, never log it
  std::string token;             // the Run's MCP bearer, as in `PlatformMcp`: a secret
  std::optional<ManagementAccess> management;
  InstallGrant install_grant;
  support::CancellationToken cancellation;  // a clone of the Run's server token
  support::Uuid host_id;
  support::Uuid run_id;
  bool capability_tools = false;     // the brief is a "qor_message"
  bool task_operation_tool = false;  // the Run may change tasks
  bool conversation_tools = false;   // the brief is a "qor_message"
  TaskOperationTiming task_operation_timing;

  // The state for `run`: the flags and the install grant come from the claimed Run, the rest
  // from the arguments. `cancellation` is shared, not copied.
  static PlatformTools for_run(const protocol::ClaimedRun& run, support::http::Client client,
                               std::string server_url, std::string bearer, support::Uuid host_id,
                               std::string token, std::optional<ManagementAccess> management,
                               support::CancellationToken cancellation);

  // A state sharing this one's install grant slot and cancellation token; every other member
  // is a copy (the client a handle on the same client).
  PlatformTools clone() const { return *this; }
};

// The error response of the server's HTTP layer and tools: `status` with the JSON body
// {"error":{"code":<code>}}. `code` is a short snake_case word.
support::http::ServerResponse error(int status, std::string_view code);

}  // namespace velmor::platform_mcp
