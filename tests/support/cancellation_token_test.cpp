#include "support/cancellation_token.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "support/runtime.hpp"

namespace velmor::support {
namespace {

// The wait is made from a clone that is gone before the wait starts (as when a handle is
// borrowed only to start the wait); cancelling another clone still ends it.
TEST(CancellationTokenTest, WaitOutlivesTheCloneItCameFrom) {
  CancellationToken token;
  Runtime runtime(2);
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    auto clone = std::make_unique<CancellationToken>(token);
    auto wait = clone->cancelled();
    clone.reset();
    token.cancel();
    co_await std::move(wait);
    EXPECT_TRUE(token.is_cancelled());
  }());
}

}  // namespace
}  // namespace velmor::support
