#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/process_spawn.hpp"

namespace velmor::test {

// The fake platform server (tests/support/fake_platform.py) on an ephemeral loopback port.
// Killed by the destructor.
class FakePlatform {
 public:
  explicit FakePlatform(const nlohmann::json& scenario = nlohmann::json::object());
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

  // Merges {"METHOD /path": script} into the server's scripts.
  void set_routes(const nlohmann::json& routes);
  void set_route(const std::string& key, const nlohmann::json& script) {
    set_routes({{key, script}});
  }
  // Every request received so far, in order.
  std::vector<nlohmann::json> requests() const;
  // The requests for one "METHOD /path".
  std::vector<nlohmann::json> requests(const std::string& key) const;
  void reset();

  // Appends answers to the claim queue (see fake_platform_claims.py): route scripts, or
  // {"run": <ClaimedRun>}. An empty queue answers 204.
  void queue_claims(const nlohmann::json& answers) const {
    control("POST", "/__fake/claims", answers.dump());
  }
  // From now on the Run's cancellation is requested.
  void request_cancellation(const std::string& run_id) const {
    control("POST", "/__fake/cancel/" + run_id, "{}");
  }

 private:
  std::string control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  TempDir dir_;
  ListeningServer server_;
};

// A loopback port that refuses connections for as long as this lives: bound (so no other test
// can take it) but never listening.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Blocking HTTP/1.1 exchange with a loopback server, for tests: returns the status and body.
std::pair<int, std::string> simple_http(int port, const std::string& method, const std::string& path,
                                        const std::string& body = "",
                                        const std::vector<std::string>& headers = {});

}  // namespace velmor::test
