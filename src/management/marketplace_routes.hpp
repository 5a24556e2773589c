#pragma once

// Handlers of the marketplace routes: register, remove, refresh, enable or disable a marketplace
// source, and stage one of its indexed plugins. The frame (path id, body, token) has run before.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <nlohmann/json.hpp>

#include "management/management_error.hpp"
#include "management/management_state.hpp"
#include "marketplaces/marketplace_registry.hpp"
#include "support/http_server.hpp"
#include "support/uuid.hpp"

namespace velmor::management {

using MarketplaceAnswer = std::expected<support::http::ServerResponse, ManagementError>;

// The registry of the state's capability library; 500 "marketplace_registry_failed" when it
// cannot be opened.
std::expected<marketplaces::MarketplaceRegistry, ManagementError> marketplace_registry(
    const ManagementState& state);

boost::asio::awaitable<MarketplaceAnswer> register_marketplace(ManagementState state,
                                                               nlohmann::json body);
boost::asio::awaitable<MarketplaceAnswer> remove_marketplace(ManagementState state,
                                                             support::Uuid id);
boost::asio::awaitable<MarketplaceAnswer> refresh_marketplace(ManagementState state,
                                                              support::Uuid id);
boost::asio::awaitable<MarketplaceAnswer> set_marketplace_enabled(ManagementState state,
                                                                  support::Uuid id,
                                                                  nlohmann::json body);
boost::asio::awaitable<MarketplaceAnswer> inspect_indexed_marketplace_plugin(
    ManagementState state, support::Uuid id, nlohmann::json body);

}  // namespace velmor::management
