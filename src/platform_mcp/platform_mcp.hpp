#pragma once

// The handle of a Run's platform MCP server and the watch through which engines notice that the
// Run's required platform tools went away. The server itself lives on its own task; the handle
// is owned by the Run's capability projection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "protocol/claim.hpp"
#include "support/cancellation_token.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace velmor::platform_mcp {

// The local management API as a Run's tools reach it: "127.0.0.1:<port>" and its bearer (a
// secret: never log it).
struct ManagementAccess {
  std::string address;
  std::string bearer;
};

// The platform server as the daemon's configuration names it. `bearer` is the host credential.
struct PlatformServerAccess {
  std::string server_url;
  std::string bearer;
  support::Uuid host_id;
};

// Bounds of the task-operation tool's submission; the defaults are the real ones.
struct TaskOperationTiming {
  std::chrono::milliseconds attempt_limit{5'000};  // sending, reading and parsing, per attempt
  std::chrono::milliseconds pause{250};            // before a repeated attempt
};

// Bounds of a server; the defaults are the real ones, tests change them.
struct PlatformMcpOptions {
  // Once the server has closed, a connection still open may answer one more request (410
  // "run_closed") within this time, then it closes.
  std::chrono::milliseconds linger_after_close{5'000};
  TaskOperationTiming task_operation;
};

// One running server. Move-only. Destroying it (or `shutdown`) cancels the server's token and
// ends its serving task, which closes the listener; both are idempotent.
class PlatformMcp {
 public:
  // `abort` ends the serving task; it is called at most once, on the first shutdown, and may be
  // empty for a task that ends by itself once the token is cancelled.
  PlatformMcp(std::string url, std::string token, support::CancellationToken cancellation,
              std::function<void()> abort);
  // Binds 127.0.0.1 on a port the system picks, makes the Run's 64-hex token and starts serving
  // at once: the task-operation tool when the Run may change tasks, the conversation tools for a
  // "qor_message" brief. Fails with "bind platform MCP" or "generate platform MCP token"; keeps
  // nothing on failure. Serves on the executor's io_context.
  static boost::asio::awaitable<support::Result<PlatformMcp>> start(
      const protocol::ClaimedRun& run, PlatformServerAccess platform,
      std::optional<ManagementAccess> management, PlatformMcpOptions options = {});

  PlatformMcp(PlatformMcp&&) noexcept;
  PlatformMcp& operator=(PlatformMcp&&) noexcept;
  PlatformMcp(const PlatformMcp&) = delete;
  PlatformMcp& operator=(const PlatformMcp&) = delete;
  ~PlatformMcp();

  // "http://127.0.0.1:<port>/mcp".
  const std::string& url() const { return url_; }
  // The Run's bearer for the server: 64 lower-case hex characters. A secret: never log it.
  const std::string& token() const { return token_; }
  const support::CancellationToken& cancellation() const { return cancellation_; }

  // Cancels the token and ends the serving task, leaving the handle in place.
  void shutdown();

 private:
  std::string url_;
  std::string token_;
  support::CancellationToken cancellation_;
  std::function<void()> abort_;
  bool owner_ = true;
};

// Discovers the tools of the server at `url` through its endpoint, as any MCP client would, with
// the bearer `token`, and checks that the required tools are listed: "velmor_task_operation"
// when `task_operations` ("required Task operation Tool unavailable", tested first), then
// "velmor_search_messages" when `conversations` ("required Conversation Tool unavailable").
// Discovery errors are returned as they are ("MCP connector discovery timed out" past `limit`).
boost::asio::awaitable<support::Status> self_check(std::string url, std::string token,
                                                   bool task_operations, bool conversations,
                                                   std::chrono::milliseconds limit =
                                                       std::chrono::seconds(15));

// Completes when the Run's required platform connection is lost: never when `required` is false;
// at once when it is true and there is no server; otherwise when the server's token is
// cancelled. Cancellable at its waiting point; takes no lock.
boost::asio::awaitable<void> required_connection_lost(const PlatformMcp* server, bool required);

}  // namespace velmor::platform_mcp
