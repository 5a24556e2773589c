/*
 * Lets a test describe a plugin as a map from relative path to file content and puts it on disk.
 * put_tree hands each entry to put, which creates the parent directories; the manifest helpers
 * return JSON text to use as content. listing goes the other way and turns a directory back into
 * such a map, so two states can be compared.
 */
#pragma once

// Plugin trees on disk for the plugin library tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/process.hpp"

namespace velmor::plugins::test_fixtures {

namespace stdfs = std::filesystem;

inline const stdfs::path kFixtures = VELMOR_PLUGIN_FIXTURES;

inline void put(const stdfs::path& path, const std::string& content) {
  stdfs::create_directories(path.parent_path());
  test::write_file(path.string(), content);
}

inline void put_tree(const stdfs::path& root, const std::map<std::string, std::string>& files) {
  // Creates the root even when `files` is empty.
  stdfs::create_directories(root);
  for (const auto& [path, content] : files) put(root / path, content);
}

inline std::string skill_md(const std::string& name, const std::string& body = "Use it.\n") {
  return "---\nname: " + name + "\ndescription: The " + name + " skill\n---\n" + body;
}

// `extra` is pasted before the closing brace and must bring its own leading comma, as in
// ,"skills":"skills".
inline std::string claude_manifest(const std::string& extra = "", const std::string& version = "1.0.0") {
  return R"({"name":"demo","version":")" + version +
         R"(","description":"A demo","author":"Demo Team")" + extra + "}";
}

inline constexpr const char* kAgentSchema =
    "https://agent-plugins.org/schemas/1.0.0/plugin.schema.json";
inline constexpr const char* kAgentMcpSchema =
    "https://agent-plugins.org/schemas/1.0.0/mcp.schema.json";

inline std::string agent_manifest(const std::string& extra = "") {
  return std::string(R"({"$schema":")") + kAgentSchema + R"(","name":"demo")" + extra + "}";
}

inline std::string agent_mcp(const std::string& servers) {
  return std::string(R"({"$schema":")") + kAgentMcpSchema + R"(","mcpServers":)" + servers + "}";
}

// Every entry below `dir` (relative paths).
inline std::map<std::string, std::string> listing(const stdfs::path& dir) {
  std::map<std::string, std::string> entries;
  std::error_code ec;
  // With the error_code overloads a directory that cannot be read ends the walk without throwing;
  // a missing one gives an empty map.
  for (auto it = stdfs::recursive_directory_iterator(dir, ec);
       !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    const auto relative = stdfs::relative(it->path(), dir).string();
    // A fifo also gets the "<dir>" mark, which avoids opening it and blocking.
    entries[relative] = it->is_regular_file() ? test::read_file(it->path().string()) : "<dir>";
  }
  return entries;
}

}  // namespace velmor::plugins::test_fixtures
