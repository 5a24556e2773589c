/*
 * Calls one lookup twice, before and after a Claude adapter is stored in the registry, to show
 * that it reads the registry at each call and not when it is made.
 */
#include "startup/native_discovery.hpp"

#include <gtest/gtest.h>

#include "engines/claude_cli.hpp"
#include "support/runtime.hpp"

namespace velmor::startup {
namespace {

using nlohmann::json;

// Heartbeat model requests for "claude" are answered only once discovery stored the adapter.
TEST(NativeEngineLookup, FollowsTheRegistry) {
  support::Runtime runtime(2);
  runtime.block_on([]() -> boost::asio::awaitable<void> {
    engines::EngineRegistry registry(json::array({{{"engine_protocol", "pi"}}}));
    const auto lookup = native_engine_lookup(registry);
    auto looking = lookup();
    auto before = co_await std::move(looking);
    EXPECT_FALSE(before.claude);
    EXPECT_FALSE(before.codex);

    engines::ClaudeCliAdapter adapter;
    auto entry = adapter.catalog_entry();
    auto storing = registry.set_native(
        engines::NativeEngine<engines::ClaudeCliAdapter>{
            std::make_shared<const engines::ClaudeCliAdapter>(adapter), std::move(entry)},
        std::nullopt);
    co_await std::move(storing);
    auto looking_again = lookup();
    auto after = co_await std::move(looking_again);
    EXPECT_TRUE(after.claude);
    // The check above lets the test go on, so this guards the call. An ASSERT macro cannot stop it
    // here, because it expands to a plain return, which a coroutine does not allow.
    if (after.claude) {
      EXPECT_EQ(json(after.claude()), json(engines::ClaudeCliAdapter::discover_models()));
    }
    EXPECT_FALSE(after.codex);
  }());
}

}  // namespace
}  // namespace velmor::startup
