#pragma once

// JSON nested to a chosen depth, for the depth bounds of the readers of engine answers and of
// the stores they reach. Depth counts arrays and objects: {} is 1 level, {"d":[]} is 2.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

namespace velmor::test {

// An object `depth` levels deep as compact text: {"d":[[...]]} (2 bytes a level).
inline std::string deep_object_text(std::size_t depth) {
  if (depth <= 1) return "{}";
  return "{\"d\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// The same object as a value. Built and destroyed without recursion, so any depth will do; only
// what reads it may recurse.
inline nlohmann::json deep_object(std::size_t depth) {
  nlohmann::json object = nlohmann::json::object();
  if (depth <= 1) return object;
  nlohmann::json inner = nlohmann::json::array();
  for (std::size_t level = 2; level < depth; ++level) {
    nlohmann::json outer = nlohmann::json::array();
    outer.push_back(std::move(inner));
    inner = std::move(outer);
  }
  object["d"] = std::move(inner);
  return object;
}

}  // namespace velmor::test
