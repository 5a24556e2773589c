#pragma once

// The handle of a Run's platform MCP server and the watch through which engines notice that the
// Run's required platform tools went away. The server itself lives on its own task; the handle
// is owned by the Run's capability projection.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <optional>
#include <string>

#include "support/cancellation_token.hpp"

namespace velmor::platform_mcp {

// The local management API as a Run's tools reach it: "127.0.0.1:<port>" and its bearer (a
// secret: never log it).
struct ManagementAccess {
  std::string address;
  std::string bearer;
};

// One running server. Move-only. Destroying it (or `shutdown`) cancels the server's token and
// ends its serving task, which closes the listener; both are idempotent.
class PlatformMcp {
 public:
  // `abort` ends the serving task; it is called at most once, on the first shutdown.
  PlatformMcp(std::string url, std::string token, support::CancellationToken cancellation,
              std::function<void()> abort);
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

// Completes when the Run's required platform connection is lost: never when `required` is false;
// at once when it is true and there is no server; otherwise when the server's token is
// cancelled. Cancellable at its waiting point; takes no lock.
boost::asio::awaitable<void> required_connection_lost(const PlatformMcp* server, bool required);

}  // namespace velmor::platform_mcp
