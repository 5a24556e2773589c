#pragma once

// Local clients that try to hold every connection place of a loopback server, as a hostile local
// program without the server's token would, and a request sent meanwhile by one that has the
// token. Every flood connection the server closes is opened again at once; a slow body's head
// and an unread refusal go as soon as the handshake ends, as a client's request does. No gtest
// here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "support/eventually.hpp"
#include "support/raw_http.hpp"

namespace velmor::test {

struct FloodPlan {
  enum class Kind {
    idle,       // connects and sends nothing
    refused,    // sends `request` (one the server refuses) every `pace`, on a kept-alive connection
    slow_body,  // sends `request` (a head announcing a large body), then one body byte per `pace`
    // sends `request` (a whole request the server refuses, with a large body) once and never
    // reads the answer
    unread_refusals,
  };
  Kind kind = Kind::idle;
  int port = 0;
  std::size_t connections = 0;
  std::string request;
  std::chrono::milliseconds pace{1'000};
  // The flood stops by itself after this, counted from the server's kernel holding the request
  // sent meanwhile (answer_under_flood) or from each request going out (kept_alive_under_flood),
  // and never before one goes out; a test that sees it stopped was not served while it went on.
  // Only a hang reaches the default.
  std::chrono::milliseconds limit{kHangLimit};
  // Connections waiting in the listen queue (of a server listening in this process) before the
  // request goes out, at least: the server keeps taking them and the flood opening them again,
  // so the queue's depth comes and goes.
  std::size_t queued = 0;
};

// What a client sent at once got while a flood held the server.
struct FloodedAnswer {
  // The flood held the server's places, and the listen queue its plan's depth, before the
  // request went out.
  bool held = false;
  RawResponse response;
  std::chrono::milliseconds waited{0};  // from connecting to the whole answer
  // From connecting until the server's kernel held the request, its handshake done and its bytes
  // acknowledged: none when it never did.
  std::optional<std::chrono::milliseconds> delivered;
  // Connections given up and opened again because a full listen queue dropped their handshake's
  // end (the request went unacknowledged).
  std::size_t renewed = 0;
  // The flood had not yet stopped by its limit, which counts from the request being delivered.
  bool flood_went_on = false;
  // The first connection ended unanswered before the server read the request, which was sent
  // again on a new connection.
  bool retried = false;
  // Connections waiting in the server's listen queue when the request went out, when the server
  // listens in this process; the most seen when the queue never reached its plan's depth.
  std::optional<std::size_t> queued;
};

// Floods `plan.port` until the flood holds `places` and the listen queue `plan.queued` (each
// within the hang limit), then sends `request` on a connection of its own, `send_after` once
// connected, and reads the answer; `meanwhile` runs next, while the flood goes on. A connection
// whose handshake's end a full listen queue dropped is given up for a new one. When the
// connection ends without an answer and `unread` (asked then) says the server never read the
// request, the request goes once more on a new connection, as a client would. Prints how long
// the answer took, under `name`.
FloodedAnswer answer_under_flood(const std::string& name, const FloodPlan& plan, std::size_t places,
                                 const std::string& request,
                                 const std::function<void()>& meanwhile = {},
                                 std::chrono::milliseconds send_after = {},
                                 const std::function<bool()>& unread = {});

// What a client got that sent `requests` requests one after another on one kept-alive
// connection, pausing between them, while a flood held the server.
struct KeptAliveRun {
  bool held = false;
  std::size_t answered = 0;    // requests answered with status 200
  std::size_t reconnects = 0;  // times the server had closed the connection and it was opened again
  bool flood_went_on = false;
};

// Floods `plan.port` until the flood holds `places`, then sends `request` `requests` times, on
// one connection as long as the server keeps it, with `pause` before each after the first.
// Prints the reconnects under `name`.
KeptAliveRun kept_alive_under_flood(const std::string& name, const FloodPlan& plan,
                                    std::size_t places, const std::string& request,
                                    std::size_t requests, std::chrono::milliseconds pause);

// Connections waiting in the listen queue of this process's socket listening on
// 127.0.0.1:`port`; none when no such socket is found.
std::optional<std::size_t> listen_queue_length(int port);

// The listen backlog in force on this process's socket listening on 127.0.0.1:`port`: what the
// server asked for, capped by the system (net.core.somaxconn); none when no such socket is found.
std::optional<std::size_t> listen_backlog(int port);

// Lowers the listen backlog of this process's socket listening on 127.0.0.1:`port`, so that a
// flood of a few hundred connections overflows it. False when no such socket is found.
bool shrink_listen_backlog(int port, int backlog);

}  // namespace velmor::test
