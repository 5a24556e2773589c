/*
 * Ties a running server to one owning handle: moves pass ownership on, shutdown cancels the shared
 * token, and required_connection_lost turns that cancellation into the end of a wait.
 */
#include "platform_mcp/platform_mcp.hpp"

#include <utility>

namespace velmor::platform_mcp {

PlatformMcp::PlatformMcp(std::string url, std::string token,
                         support::CancellationToken cancellation, std::function<void()> abort)
    : url_(std::move(url)),
      token_(std::move(token)),
      cancellation_(std::move(cancellation)),
      abort_(std::move(abort)) {}

// std::exchange empties the source's callback for certain; a plain move would leave a
// std::function in an unspecified state.
PlatformMcp::PlatformMcp(PlatformMcp&& other) noexcept
    : url_(std::move(other.url_)),
      token_(std::move(other.token_)),
      cancellation_(other.cancellation_),
      abort_(std::exchange(other.abort_, nullptr)),
      owner_(std::exchange(other.owner_, false)) {}

PlatformMcp& PlatformMcp::operator=(PlatformMcp&& other) noexcept {
  if (this != &other) {
    // The server held so far must end first, since overwriting its token and callback would leave
    // nothing to stop it with.
    shutdown();
    url_ = std::move(other.url_);
    token_ = std::move(other.token_);
    cancellation_ = other.cancellation_;
    abort_ = std::exchange(other.abort_, nullptr);
    owner_ = std::exchange(other.owner_, false);
  }
  return *this;
}

PlatformMcp::~PlatformMcp() { shutdown(); }

void PlatformMcp::shutdown() {
  // A moved-from handle shares the token but no longer owns the server.
  if (!owner_) return;
  cancellation_.cancel();
  // The callback is taken out before it runs, so a repeated or nested shutdown finds none.
  if (auto abort = std::exchange(abort_, nullptr)) abort();
}

boost::asio::awaitable<void> required_connection_lost(const PlatformMcp* server, bool required) {
  if (!required) {
    // Never completes: wait on a token nobody cancels (ends only when the wait is cancelled).
    const support::CancellationToken never;
    co_await never.cancelled();
    co_return;
  }
  if (server == nullptr) co_return;
  co_await server->cancellation().cancelled();
}

}  // namespace velmor::platform_mcp
