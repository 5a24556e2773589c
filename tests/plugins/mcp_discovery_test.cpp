#include "plugins/mcp_discovery.hpp"

#include <gtest/gtest.h>

namespace velmor::plugins {
namespace {

TEST(ValidateHttpEndpoint, Placeholder) { EXPECT_TRUE(validate_http_endpoint("https://example.com/mcp")); }

}  // namespace
}  // namespace velmor::plugins
