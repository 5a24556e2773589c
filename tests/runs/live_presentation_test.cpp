/*
 * Offers live run frames to a sink and checks what reaches a fake HTTP and WebSocket server.
 * Offers go into a bounded queue and return at once, while a forwarder on the runtime takes the
 * frames, connects and sends, so the tests poll the server's log or the queue length until the
 * effect shows. A failed connection or send opens a retry window in which frames are dropped, and
 * several tests shorten or stretch that window to make it visible. The sink needs the scenario's
 * executor to start and is used by a second callback, so it sits in an optional outside both.
 */
#include "runs/live_presentation.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/fake_platform.hpp"
#include "support/runtime.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::runs {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using protocol::RunProgressStage;

// The frame test spells these three ids out again in its expected JSON, so a change here must be
// made there too.
const auto kHost = *support::Uuid::parse("0b0e6a52-55c1-4f7e-8d5c-3f0d5a1e2b10");
const auto kRun = *support::Uuid::parse("5f1d3c7a-9b2e-4c8d-a6f0-1e2d3c4b5a69");
const auto kMessage = *support::Uuid::parse("aa0e8400-e29b-41d4-a716-446655440000");

// Messages are logged under WS and the upgrade request under GET, so frames and connection
// attempts can be counted apart.
std::vector<json> frames(const test::FakePlatform& platform) {
  return platform.requests("WS /runtime/v1/stream");
}

// Counts attempts, not open connections: a handshake that stalls is included, as the stalling test
// relies on.
std::size_t handshakes(const test::FakePlatform& platform) {
  return platform.requests("GET /runtime/v1/stream").size();
}

// Asks the server itself, so the answer is its own view of the connections. A failed query gives
// -1, which keeps a wait for 0 from ending on an error.
int open_streams(const test::FakePlatform& platform) {
  auto [status, body] = test::simple_http(platform.port(), "GET", "/__fake/stream/open");
  return status == 200 ? json::parse(body)["open"].get<int>() : -1;
}

// A TCP listener that accepts and at once closes every connection, counting them: each
// connection attempt of the forwarder fails its handshake and shows up as one accept.
class ClosingListener {
 public:
  ClosingListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which makes the kernel pick a free one;
    // getsockname below reads back which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Listening begins before the constructor returns, so a connection made right after url() is
    // read is not refused.
    listen(fd_, 16);
    thread_ = std::thread([this] {
      while (true) {
        const int client = accept(fd_, nullptr, nullptr);
        // A negative result is also how the thread learns that the destructor has shut the socket
        // down.
        if (client < 0) return;
        // A connection that arrives during teardown is closed without being counted.
        if (stopping_) {
          close(client);
          return;
        }
        // Counted before the close, so a client that sees its connection end is already in the
        // total.
        ++accepted_;
        close(client);
      }
    });
  }
  ~ClosingListener() {
    // The flag goes up before the shutdown that wakes accept, so a thread woken with a connection
    // in hand still stops.
    stopping_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    // The thread uses the members through this, and destroying a joinable std::thread would
    // terminate the process, so it has to end here.
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Raised by the accept thread while the test thread reads it, hence atomic.
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Only a lower-case http or https scheme is turned into ws or wss; HTTPS in capitals and ws pass
// through unchanged. Trailing slashes go, however many, and a base path stays: "/base///" becomes
// "/base" before the stream path is added.
TEST(LivePresentation, StreamUrlFromServerUrl) {
  const auto id = kHost.to_string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://platform.example:8443/",
       "wss://platform.example:8443/runtime/v1/stream?host_id=" + id},
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/runtime/v1/stream?host_id=" + id},
      {"https://platform.example/base///",
       "wss://platform.example/base/runtime/v1/stream?host_id=" + id},
      {"HTTPS://platform.example", "HTTPS://platform.example/runtime/v1/stream?host_id=" + id},
      {"ws://already", "ws://already/runtime/v1/stream?host_id=" + id},
  };
  for (const auto& [server, expected] : cases) {
    EXPECT_EQ(live_stream_url(server, kHost), expected) << server;
  }
}

// The texts are compared byte for byte, so key order and the absence of spaces are part of the
// contract. An absent tool name or message id removes its key instead of writing null, while
// sequence 0 and an empty delta are still written. 18446744073709551615 is the largest 64-bit
// unsigned value and must not be rounded or turn negative.
TEST(LivePresentation, FramesAreCompactJsonWithOptionalKeysLeftOut) {
  const std::string ids = R"j("host_id":"0b0e6a52-55c1-4f7e-8d5c-3f0d5a1e2b10",)j"
                          R"j("run_id":"5f1d3c7a-9b2e-4c8d-a6f0-1e2d3c4b5a69")j";
  const std::vector<std::pair<RuntimeLiveFrame, std::string>> cases = {
      {RunProgressFrame{kHost, kRun, RunProgressStage::tool, "Read \"file\""},
       R"j({"type":"run_progress",)j" + ids + R"j(,"stage":"tool","tool_name":"Read \"file\""})j"},
      {RunProgressFrame{kHost, kRun, RunProgressStage::thinking, std::nullopt},
       R"j({"type":"run_progress",)j" + ids + R"j(,"stage":"thinking"})j"},
      {RunTextDeltaFrame{kHost, kRun, 18446744073709551615ull, kMessage, "héllo\n"},
       R"j({"type":"run_text_delta",)j" + ids +
           R"j(,"sequence":18446744073709551615,"message_id":"aa0e8400-e29b-41d4-a716-446655440000","delta":"héllo\n"})j"},
      {RunTextDeltaFrame{kHost, kRun, 0, std::nullopt, ""},
       R"j({"type":"run_text_delta",)j" + ids + R"j(,"sequence":0,"delta":""})j"},
  };
  for (const auto& [frame, expected] : cases) {
    auto text = serialize_frame(frame);
    ASSERT_TRUE(text) << expected;
    EXPECT_EQ(*text, expected);
  }
  // The byte 0xff cannot occur in UTF-8, so there is no valid JSON for this delta and the result
  // is empty.
  EXPECT_FALSE(serialize_frame(RunTextDeltaFrame{kHost, kRun, 1, std::nullopt, "bad \xff byte"}));
}

TEST(LivePresentation, FramesReachTheServerInOrderWithBearerAndHostId) {
  test::FakePlatform platform;
  support::Runtime runtime(2);
  std::optional<LivePresentationSink> sink;
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) {
        // The added slash checks that the server URL is trimmed on the real connection path as
        // well.
        sink = LivePresentationSink::start(executor, platform.url() + "/", kHost, "host-bearer");
      },
      [&] {
        sink->try_progress(kHost, kRun, RunProgressStage::preparing, std::nullopt);
        for (std::uint64_t i = 0; i < 20; ++i) {
          EXPECT_TRUE(sink->try_delta(kHost, kRun, i, kMessage, "part " + std::to_string(i)));
        }
        sink->try_progress(kHost, kRun, RunProgressStage::tool, "Bash");
        // One progress frame, 20 deltas and one more progress frame make 22. A failed ASSERT
        // leaves only this lambda, so the count is asserted again below before the log is indexed.
        ASSERT_TRUE(test::eventually([&] { return frames(platform).size() == 22; }));
        // Dropping the last copy of the sink ends the forwarder, which drops its connection.
        sink.reset();
        EXPECT_TRUE(test::eventually([&] { return open_streams(platform) == 0; }));
      });

  const auto handshake = platform.requests("GET /runtime/v1/stream");
  // A single handshake for 22 frames shows that the connection is kept between frames.
  ASSERT_EQ(handshake.size(), 1u);
  EXPECT_EQ(handshake[0]["headers"]["authorization"], "Bearer host-bearer");
  EXPECT_EQ(handshake[0]["query"], (json{{"host_id", kHost.to_string()}}));
  EXPECT_EQ(handshake[0]["headers"]["upgrade"], "websocket");

  const auto received = frames(platform);
  ASSERT_EQ(received.size(), 22u);
  EXPECT_EQ(received.front()["body"],
            *serialize_frame(RunProgressFrame{kHost, kRun, RunProgressStage::preparing, {}}));
  // The first progress frame holds index 0, so delta i is at i + 1: delta 0 at 1, delta 19 at 20,
  // and the tool frame last at 21.
  for (std::uint64_t i = 0; i < 20; ++i) {
    EXPECT_EQ(received[i + 1]["body"], *serialize_frame(RunTextDeltaFrame{
                                           kHost, kRun, i, kMessage, "part " + std::to_string(i)}));
  }
  EXPECT_EQ(received.back()["json"]["tool_name"], "Bash");
}

TEST(LivePresentation, FailedAttemptDropsFramesUntilTheRetryInstant) {
  // Inside a window that no test outlasts, frames are accepted into the queue, then dropped
  // without an attempt; past a short one, the next frame makes the next attempt.
  struct Case {
    std::chrono::milliseconds retry_delay;
    bool past_the_window;
  };
  for (const auto& c : {Case{test::kBeyondHangLimit, false}, Case{200ms, true}}) {
    SCOPED_TRACE(c.retry_delay.count());
    // A new listener for each case starts its count at zero.
    ClosingListener listener;
    LiveFrameOptions options;
    options.retry_delay = c.retry_delay;
    support::Runtime runtime(2);
    std::optional<LivePresentationSink> sink;
    test::run_scenario(
        runtime,
        [&](const asio::any_io_executor& executor) {
          sink = LivePresentationSink::start(executor, listener.url(), kHost, "b", options);
        },
        [&] {
          EXPECT_TRUE(sink->try_delta(kHost, kRun, 0, std::nullopt, "first"));
          // The first attempt must have happened before more is offered, since its failure is what
          // opens the retry window.
          ASSERT_TRUE(test::eventually([&] { return listener.accepted() == 1; }));
          if (c.past_the_window) {
            // The window opens a little after the accept just seen, when the forwarder notices the
            // failure; the extra 100 ms covers that gap.
            std::this_thread::sleep_for(c.retry_delay + 100ms);
            EXPECT_TRUE(sink->try_delta(kHost, kRun, 6, std::nullopt, "later"));
            EXPECT_TRUE(test::eventually([&] { return listener.accepted() == 2; }));
            // Leaves the scenario body only; the loop and the teardown go on.
            return;
          }
          for (int i = 1; i <= 5; ++i)
            EXPECT_TRUE(sink->try_delta(kHost, kRun, i, std::nullopt, "x"));
          EXPECT_TRUE(test::eventually([&] { return sink->queued() == 0; }));
          // Gives a wrongly made second attempt time to reach the listener before the count is
          // checked.
          std::this_thread::sleep_for(100ms);
          EXPECT_EQ(listener.accepted(), 1);
        });
  }
}

TEST(LivePresentation, StallingHandshakeIsGivenUpAndOffersNeverWait) {
  test::FakePlatform platform;
  // The upgrade request is received but not answered, so only the connect timeout can end the
  // attempt.
  platform.set_route("GET /runtime/v1/stream", {{"stall", true}});
  LiveFrameOptions options;
  // Long enough for the test to fill the queue while the handshake is stuck.
  options.connect_timeout = 5s;
  // Shorter than the 400 ms pause below, so the window has closed by the time frames are offered
  // again.
  options.retry_delay = 300ms;
  support::Runtime runtime(2);
  std::optional<LivePresentationSink> sink;
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) {
        sink = LivePresentationSink::start(executor, platform.url(), kHost, "b", options);
      },
      [&] {
        // This frame starts the handshake. It has left the queue before the filling begins, so it
        // takes none of the 128 places.
        sink->try_progress(kHost, kRun, RunProgressStage::generating, std::nullopt);
        // Taken by the forwarder, which is now in the handshake.
        ASSERT_TRUE(test::eventually([&] { return sink->queued() == 0; }));
        // The forwarder is stuck in the handshake: the queue fills to its bound and refuses the
        // rest at once.
        int queued = 0;
        // Each accepted offer adds 1: of 200 offers, 128 find room and 72 are refused.
        for (int i = 0; i < 200; ++i) queued += sink->try_delta(kHost, kRun, i, std::nullopt, "d");
        EXPECT_EQ(queued, 128);
        EXPECT_EQ(sink->queued(), 128u);
        // Within the bound the attempt is abandoned and the waiting frames are dropped.
        EXPECT_TRUE(test::eventually([&] { return sink->queued() == 0; }));
        // Dropping the waiting frames made no attempt of its own.
        EXPECT_EQ(handshakes(platform), 1u);
        // Null takes the stalling answer away, so the next handshake can succeed.
        platform.set_route("GET /runtime/v1/stream", nullptr);
        std::this_thread::sleep_for(400ms);
        // Offers again on each poll, because a frame that falls inside a retry window is dropped
        // and not kept for later.
        EXPECT_TRUE(test::eventually([&] {
          sink->try_delta(kHost, kRun, 1000, std::nullopt, "after");
          return !frames(platform).empty();
        }));
      });
  const auto received = frames(platform);
  ASSERT_FALSE(received.empty());
  // Had a frame from before the timeout survived, its sequence, at most 199, would come first.
  EXPECT_EQ(received.front()["json"]["sequence"], 1000);
}

TEST(LivePresentation, SendToAReaderThatStoppedIsGivenUp) {
  test::FakePlatform platform;
  // The server takes the first message, then stops reading: socket buffers fill and a send
  // can no longer complete.
  platform.set_route("WS /runtime/v1/stream", {{"read_delay", 3600}});
  LiveFrameOptions options;
  // A send to a reader that keeps up never comes near it.
  options.send_timeout = 2s;
  options.retry_delay = 200ms;
  support::Runtime runtime(2);
  std::optional<LivePresentationSink> sink;
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) {
        sink = LivePresentationSink::start(executor, platform.url(), kHost, "b", options);
      },
      [&] {
        // 100 of these make 26,214,400 bytes, meant to overfill the socket buffers, yet 100 frames
        // stay under the queue's bound of 128.
        const std::string big(256 * 1024, 'x');
        std::uint64_t sequence = 0;
        sink->try_delta(kHost, kRun, sequence++, std::nullopt, "first");
        // Waiting for the small frame proves that the connection is up, so the stall that follows
        // is in a send and not in the handshake.
        ASSERT_TRUE(test::eventually([&] { return frames(platform).size() == 1; }));
        for (int i = 0; i < 100; ++i) sink->try_delta(kHost, kRun, sequence++, std::nullopt, big);
        // The stuck send ends at its bound and the rest of the queue is dropped.
        EXPECT_TRUE(test::eventually([&] { return sink->queued() == 0; }));
        platform.set_route("WS /runtime/v1/stream", {{"read_delay", 0}});
        // Outlasts the 200 ms retry window.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(test::eventually([&] {
          sink->try_delta(kHost, kRun, sequence++, std::nullopt, "again");
          return frames(platform).size() > 1;
        }));
      });
  // One handshake for the connection that got stuck and one for its replacement.
  EXPECT_EQ(handshakes(platform), 2u);
}

TEST(LivePresentation, ServerGoneThenBackFramesFlowAgain) {
  test::FakePlatform platform;
  LiveFrameOptions options;
  // Longer than the forwarder needs to take every frame offered while the server is gone, so
  // none of them is taken once the server is back.
  options.retry_delay = 5s;
  support::Runtime runtime(2);
  std::optional<LivePresentationSink> sink;
  std::uint64_t sequence = 0;
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) {
        sink = LivePresentationSink::start(executor, platform.url(), kHost, "b", options);
      },
      [&] {
        sink->try_delta(kHost, kRun, sequence++, std::nullopt, "before");
        ASSERT_TRUE(test::eventually([&] { return frames(platform).size() == 1; }));
        // The server goes away: open connections are cut and new handshakes refused.
        platform.set_route("GET /runtime/v1/stream", {{"status", 503}});
        // The 503 answer is set before the connections are cut, so a quick reconnect cannot slip
        // through in between.
        test::simple_http(platform.port(), "POST", "/__fake/stream/drop");
        // The gap is the half-open range from gap_start to gap_end. "before" took 0, so it covers
        // 1 to 20 and gap_end is 21.
        const auto gap_start = sequence;
        for (int i = 0; i < 20; ++i) {
          sink->try_delta(kHost, kRun, sequence++, std::nullopt, "gap");
          // 20 offers 25 ms apart spread over about half a second, which gives the forwarder time
          // to notice the cut while frames still come in.
          std::this_thread::sleep_for(25ms);
        }
        const auto gap_end = sequence;
        // The queue must be empty before the server returns, or a gap frame could be sent on the
        // new connection.
        ASSERT_TRUE(test::eventually([&] { return sink->queued() == 0; }));
        // Back: after the retry window, frames flow on a new connection.
        platform.set_route("GET /runtime/v1/stream", nullptr);
        const auto resumed_from = sequence;
        EXPECT_TRUE(test::eventually([&] {
          // Offers made inside the 5 s window are dropped, so the sequence may have moved well
          // past resumed_from when the first one arrives.
          sink->try_delta(kHost, kRun, sequence++, std::nullopt, "after");
          for (const auto& f : frames(platform)) {
            if (f["json"]["sequence"].get<std::uint64_t>() >= resumed_from) return true;
          }
          return false;
        }));
        for (const auto& f : frames(platform)) {
          const auto n = f["json"]["sequence"].get<std::uint64_t>();
          EXPECT_FALSE(n >= gap_start && n < gap_end) << "frame " << n << " sent while gone";
        }
      });
  // A lower bound, because attempts answered with 503 may be logged between the first connection
  // and the last.
  EXPECT_GE(handshakes(platform), 2u);
}

TEST(LivePresentation, OffersAreRefusedOnceTheForwarderHasEnded) {
  test::FakePlatform platform;
  // Declared outside the block so that the sink outlives the runtime its forwarder ran on.
  std::optional<LivePresentationSink> sink;
  {
    support::Runtime runtime(1);
    test::run_scenario(
        runtime,
        [&](const asio::any_io_executor& executor) {
          sink = LivePresentationSink::start(executor, platform.url(), kHost, "b");
        },
        [&] {});
  }
  // With nobody left to take frames, an offer has to report false rather than queue.
  EXPECT_FALSE(sink->try_delta(kHost, kRun, 1, std::nullopt, "late"));
}

TEST(LivePresentation, InvalidBearerDropsFramesWithoutAnAttempt) {
  test::FakePlatform platform;
  support::Runtime runtime(2);
  std::optional<LivePresentationSink> sink;
  test::run_scenario(
      runtime,
      [&](const asio::any_io_executor& executor) {
        // A line break cannot be part of an HTTP header value, so no valid handshake can be built
        // from this bearer.
        sink = LivePresentationSink::start(executor, platform.url(), kHost, "line\nbreak");
      },
      [&] {
        // Offers still succeed, since the bearer plays no part in queueing; the forwarder discards
        // the frames afterwards.
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(sink->try_delta(kHost, kRun, i, std::nullopt, "x"));
        EXPECT_TRUE(test::eventually([&] { return sink->queued() == 0; }));
      });
  EXPECT_EQ(handshakes(platform), 0u);
}

}  // namespace
}  // namespace velmor::runs
