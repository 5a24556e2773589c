#pragma once

// A Run's agent played by the MCP SDK's own client and Streamable-HTTP transport from npm
// (tests/platform_mcp/sdk_client.mjs under node; both installed by scripts/setup).

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/peers.hpp"
#include "support/process.hpp"

namespace velmor::test {

inline const std::string kMcpSdk = peer_path("mcp-sdk/node_modules/@modelcontextprotocol/sdk");

inline bool mcp_sdk_installed() { return std::filesystem::exists(kMcpSdk + "/package.json"); }

// The events sdk_client.mjs printed for `plan` against the server at `url` with `token`, one JSON
// value per line: the handshake first, then one per step.
inline std::vector<nlohmann::json> drive_with_sdk(const std::string& url, const std::string& token,
                                                  const nlohmann::json& plan) {
  const auto result = run_process(
      {node_binary(), VELMOR_SOURCE_DIR "/tests/platform_mcp/sdk_client.mjs", kMcpSdk, url, token,
       plan.dump()},
      {.env = base_env(), .timeout = std::chrono::seconds(120)});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::vector<nlohmann::json> events;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) events.push_back(nlohmann::json::parse(line));
  return events;
}

// The text of a tool result event, parsed, and its error flag.
inline std::pair<nlohmann::json, bool> tool_answer(const nlohmann::json& event) {
  if (!event.contains("result")) {
    ADD_FAILURE() << "no tool result: " << event;
    return {nullptr, true};
  }
  const auto& result = event.at("result");
  EXPECT_EQ(result["content"].size(), 1u) << event;
  EXPECT_FALSE(result.contains("structuredContent")) << event;
  return {nlohmann::json::parse(result["content"][0]["text"].get<std::string>()),
          result["isError"].get<bool>()};
}

}  // namespace velmor::test
