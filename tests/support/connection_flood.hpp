#pragma once

// Local clients that try to hold every connection place of a loopback server, as a hostile local
// program without the server's token would. A flood runs on its own thread from construction
// until `limit` passes or it is destroyed; every connection the server closes is opened again at
// once. No gtest here.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace velmor::test {

struct FloodPlan {
  enum class Kind {
    idle,       // connects and sends nothing
    refused,    // sends `request` (one the server refuses) every `pace`, on a kept-alive connection
    slow_body,  // sends `request` (a head announcing a large body), then one body byte per `pace`
  };
  Kind kind = Kind::idle;
  int port = 0;
  std::size_t connections = 0;
  std::string request;
  std::chrono::milliseconds pace{1'000};
  // The flood stops by itself after this; a test that sees it stopped was not served in time.
  std::chrono::milliseconds limit{30'000};
};

class ConnectionFlood {
 public:
  explicit ConnectionFlood(FloodPlan plan);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Waits (within the hang limit) until every connection was attempted once and at least
  // `places` were established: the flood holds a server with that many places.
  bool wait_until_holding(std::size_t places) const;
  // Whether the flood stopped because its limit passed.
  bool over() const { return over_.load(); }
  // How many of its connections the server has closed so far.
  std::size_t closed_by_server() const { return closed_.load(); }

 private:
  void run();

  FloodPlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> over_{false};
  std::atomic<std::size_t> attempted_{0};
  std::atomic<std::size_t> established_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

// Lowers the listen backlog of this process's socket listening on 127.0.0.1:`port`, so that a
// flood of a few hundred connections overflows it. False when no such socket is found.
bool shrink_listen_backlog(int port, int backlog);

}  // namespace velmor::test
