// The tokenless floods the memory benches send the management API: POSTs without the token,
// each body of `body_bytes`, shaped so a reader that kept what it read would hold it all.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velmor::bench {

inline std::string tokenless_post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Named requests: one array of zeros, one name as long as the body, nested records.
inline std::vector<std::pair<std::string, std::string>> tokenless_floods(std::size_t body_bytes) {
  std::string zeros = "{\"identities\":[0";
  while (zeros.size() + 4 <= body_bytes) zeros += ",0";
  zeros += "]}";
  zeros.append(body_bytes - zeros.size(), ' ');
  const std::string name = "{\"" + std::string(body_bytes - 6, 'z') + "\":1}";
  std::string nested = R"({"source":{"kind":"git","location":")";
  nested += std::string(body_bytes - nested.size() - 4, 'l') + "\"}}";
  return {
      {"an array of zeros", tokenless_post("/capability-manager/requirements/preflight", zeros)},
      {"a long name", tokenless_post("/capability-manager/requirements/preflight", name)},
      {"nested records", tokenless_post("/capability-manager/plugins/inspect", nested)},
  };
}

}  // namespace velmor::bench
