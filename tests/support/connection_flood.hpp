#pragma once

// Local clients that try to hold every connection place of a loopback server, as a hostile local
// program without the server's token would, and a request sent meanwhile by one that has the
// token. Every flood connection the server closes is opened again at once. No gtest here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "support/raw_http.hpp"
#include "support/sanitizer_build.hpp"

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
  // The flood stops by itself after this; a test that sees it stopped was not served in time.
  std::chrono::milliseconds limit{30'000};
  // Connections waiting in the listen queue (of a server listening in this process) before the
  // request goes out, at least: the server keeps taking them and the flood opening them again,
  // so the queue's depth comes and goes.
  std::size_t queued = 0;
};

// How long a request behind a listen queue of idle connections may wait, in the tests, for the
// place a server makes by closing another connection for room: half the 10 s of a server's head
// deadline, which is what it waits when no place is made. Draining a thousand connections through
// a sanitized server beside the rest of the suite took up to 1.6 s; the two seconds a client may
// wait are measured by bench/listen_queue_bench, on a Release build and a machine at rest.
inline constexpr std::chrono::milliseconds kWithinAHeadDeadline{5'000};

// Whether an answer during a flood is held to the two seconds the servers promise. Under
// ThreadSanitizer the servers and the flood run several times slower (an answer the plain build
// gives in 0.5 s took 1.5 to 2.3 s), so there the answer is judged by the flood's end alone.
#if defined(VELMOR_TEST_TSAN)
inline constexpr bool kTwoSecondAnswersChecked = false;
#else
inline constexpr bool kTwoSecondAnswersChecked = true;
#endif

// What a client sent at once got while a flood held the server.
struct FloodedAnswer {
  // The flood held the server's places, and the listen queue its plan's depth, before the
  // request went out.
  bool held = false;
  RawResponse response;
  std::chrono::milliseconds waited{0};  // from connecting to the whole answer
  bool flood_went_on = false;           // the flood had not yet stopped by its limit
  // Connections waiting in the server's listen queue when the request went out, when the server
  // listens in this process; the most seen when the queue never reached its plan's depth.
  std::optional<std::size_t> queued;
};

// Floods `plan.port` until the flood holds `places` and the listen queue `plan.queued` (each
// within the hang limit), then sends `request` on a connection of its own, `send_after` once
// connected, and reads the answer; `meanwhile` runs next, while the flood
// goes on. Prints how long the answer took, under `name`.
FloodedAnswer answer_under_flood(const std::string& name, const FloodPlan& plan, std::size_t places,
                                 const std::string& request,
                                 const std::function<void()>& meanwhile = {},
                                 std::chrono::milliseconds send_after = {});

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
