#pragma once

// The pinned peers that scripts/setup installs (the MCP SDK, the engine CLIs, bun, verdaccio,
// whatwg-url) and what a test does without one: it skips itself where a developer simply has
// not installed them, and fails where the suite runs under scripts/test (VELMOR_REQUIRE_PEERS=1),
// which installs them, so that a broken installation can never pass as skipped tests.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace velmor::test {

// `relative` below the peers' directory: $VELMOR_TEST_TOOLS when set, else <source>/.tools.
inline std::string peer_path(std::string_view relative) {
  const char* tools = std::getenv("VELMOR_TEST_TOOLS");
  std::string path = tools != nullptr && *tools != '\0' ? tools : VELMOR_SOURCE_DIR "/.tools";
  path += '/';
  path += relative;
  return path;
}

// True when a missing peer must fail the test (VELMOR_REQUIRE_PEERS=1).
inline bool peers_required() {
  const char* value = std::getenv("VELMOR_REQUIRE_PEERS");
  return value != nullptr && std::string_view(value) == "1";
}

}  // namespace velmor::test

// In a test body or SetUp: carries on when `present` holds; otherwise skips the test, or fails it
// when peers are required. `what` names the peer.
#define VELMOR_NEED_PEER(present, what)                                                          \
  if (present) {                                                                                 \
  } else if (::velmor::test::peers_required())                                                   \
    GTEST_FAIL() << (what) << " is missing (VELMOR_REQUIRE_PEERS=1: scripts/setup installs it)"; \
  else                                                                                           \
    GTEST_SKIP() << (what) << " is not installed (scripts/setup installs it)"
