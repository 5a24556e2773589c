/*
 * Builds the tool state of a Run and guards the install grant that all its copies share. The grant
 * sits with its mutex in one shared State; lock() waits for the mutex and returns an Access,
 * through which the grant is read or changed.
 */
#include "platform_mcp/platform_tools.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace velmor::platform_mcp {

struct InstallGrant::State {
  explicit State(std::optional<protocol::CapabilityInstallAuthorization> g) : grant(std::move(g)) {}
  support::AsyncMutex mutex;
  std::optional<protocol::CapabilityInstallAuthorization> grant;
};

InstallGrant::InstallGrant(std::optional<protocol::CapabilityInstallAuthorization> grant)
    : state_(std::make_shared<State>(std::move(grant))) {}

// The state is a parameter of the lambda, not a capture: parameters are copied into the coroutine
// frame, while captures would vanish with the temporary lambda at the end of this statement.
boost::asio::awaitable<InstallGrant::Access> InstallGrant::lock() const {
  // The awaitable runs only when awaited, possibly after this handle has gone: it owns the state.
  return [](std::shared_ptr<State> state) -> boost::asio::awaitable<Access> {
    auto guard = co_await state->mutex.lock();
    co_return Access(std::move(guard), std::move(state));
  }(state_);
}

InstallGrant::Access::Access(support::AsyncMutex::Guard guard, std::shared_ptr<State> state)
    : guard_(std::move(guard)), state_(std::move(state)) {}

// Refers to the shared slot itself, so resetting it empties the grant for every copy. Do not keep
// the reference after the Access is gone.
std::optional<protocol::CapabilityInstallAuthorization>& InstallGrant::Access::operator*() const {
  return state_->grant;
}

std::optional<protocol::CapabilityInstallAuthorization>* InstallGrant::Access::operator->() const {
  return &state_->grant;
}

PlatformTools PlatformTools::for_run(const protocol::ClaimedRun& run, support::http::Client client,
                                     std::string server_url, std::string bearer,
                                     support::Uuid host_id, std::string token,
                                     std::optional<ManagementAccess> management,
                                     support::CancellationToken cancellation) {
  // The presence test must come before the dereference. A Run without a brief gets neither
  // capability nor conversation tools.
  const bool qor_message =
      run.brief_context && std::holds_alternative<protocol::QorMessageBrief>(*run.brief_context);
  // task_operation_timing is not named here and so keeps its defaults.
  return PlatformTools{
      .client = std::move(client),
      .server_url = std::move(server_url),
      .bearer = std::move(bearer),
      .token = std::move(token),
      .management = std::move(management),
      .install_grant = InstallGrant(run.capability_install),
      .cancellation = std::move(cancellation),
      .host_id = host_id,
      .run_id = run.run_id,
      .capability_tools = qor_message,
      .task_operation_tool = run.task_operations_allowed,
      .conversation_tools = qor_message,
  };
}

support::http::ServerResponse error(int status, std::string_view code) {
  const nlohmann::json body = {{"error", {{"code", code}}}};
  return support::http::ServerResponse::json(status, body.dump());
}

}  // namespace velmor::platform_mcp
