/*
 * Exercises the HTTP client and the logging wrapper around it against an in-process fake server. A
 * test scripts answers per "METHOD /path" with set_route, sends requests, then checks both the
 * result and what the fake recorded. Most sends go through helpers that build a new runtime and
 * client each time, while the connection reuse tests keep one client inside a single run call and
 * compare the peer ports the server saw. The logging tests also capture stderr around each call,
 * so its text can be compared with the returned error.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "support/fake_platform.hpp"
#include "support/http.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"
#include "support/send_logged.hpp"

namespace velmor::support {
namespace {

using test::FakePlatform;

// The two ids differ only in their last digit, b against c, so a log line that swapped host_id and
// run_id would fail the comparisons below.
const Uuid kHost = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
const Uuid kRun = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c");

// Blocks the calling test until the coroutine finishes. Each call has its own Runtime, destroyed
// on return, so work that must share a connection belongs in one body. T may be void.
template <typename T>
T run(asio::awaitable<T> body) {
  Runtime runtime(2);
  return runtime.block_on(std::move(body));
}

// The request is copied into the coroutine's parameter, so the caller can change its own object
// and send it again, as the response size test does.
Result<http::Response> send(const http::Request& request) {
  return run([](http::Request r) -> asio::awaitable<Result<http::Response>> {
    http::Client client;
    co_return co_await client.send(std::move(r));
  }(request));
}

// The outcome of one call together with all the stderr text captured while it ran.
struct Logged {
  Result<http::Response> result;
  std::string log;
};

// The daemon's logging, installed before any test of this program logs (the first line logged
// fixes the logger for good).
[[maybe_unused]] const bool kLoggingInstalled = (initialize_logging(), true);

// Capture starts before the runtime exists and is read only after run has returned. Every call
// must reach that read, because GoogleTest allows one stderr capture at a time.
Logged send_and_log(const http::Request& request, std::optional<Uuid> run_id = std::nullopt) {
  testing::internal::CaptureStderr();
  auto result = run([](http::Request r, std::optional<Uuid> run_id)
                        -> asio::awaitable<Result<http::Response>> {
    http::Client client;
    co_return co_await send_logged(client, std::move(r), kHost, "catalog_report_failed", run_id);
  }(request, run_id));
  return {std::move(result), testing::internal::GetCapturedStderr()};
}

TEST(HttpClient, SendsMethodHeadersBodyAndReadsTheAnswer) {
  FakePlatform platform;
  platform.set_route("PUT /runtime/v1/catalog",
                     {{"status", 201}, {"body", {{"ok", true}}}, {"headers", {{"X-Probe", "1"}}}});
  http::Request request{.method = http::Method::put, .url = platform.url() + "/runtime/v1/catalog?host_id=abc"};
  request.bearer("host-secret").json(R"({"catalog":[]})");
  auto response = send(request);
  ASSERT_TRUE(response) << response.error().full();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(nlohmann::json::parse(response->body)["ok"], true);
  // The route sets X-Probe and the lookup asks for x-probe, so this also checks that header names
  // match regardless of case.
  EXPECT_EQ(response->header("x-probe"), "1");
  auto seen = platform.requests("PUT /runtime/v1/catalog");
  // An assertion rather than an expectation, since the lines below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen[0]["query"]["host_id"], "abc");
  EXPECT_EQ(seen[0]["json"]["catalog"], nlohmann::json::array());
}

TEST(HttpClient, BoundsTheResponseAndNeverFollowsRedirects) {
  FakePlatform platform;
  platform.set_route("GET /big", {{"status", 200}, {"body", std::string(4096, 'x')}});
  platform.set_route("GET /moved", {{"status", 302}, {"headers", {{"Location", "/big"}}}});
  http::Request big{.url = platform.url() + "/big"};
  big.max_response_bytes = 4096;
  EXPECT_TRUE(send(big));
  // The limit is inclusive: a 4096-byte body passes with a limit of 4096 and is refused with 4095,
  // as a transport error even though the server answered 200.
  big.max_response_bytes = 4095;
  auto refused = send(big);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::transport);

  auto moved = send({.url = platform.url() + "/moved"});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  // The two requests are the two direct sends above. Following the redirect to /big would have
  // made a third.
  EXPECT_EQ(platform.requests("GET /big").size(), 2u);
}

// The client connections (one port each) the server saw for one "METHOD /path".
std::set<int> connections(const FakePlatform& platform, const std::string& key) {
  std::set<int> ports;
  for (const auto& request : platform.requests(key)) ports.insert(request["peer_port"].get<int>());
  return ports;
}

// One request through `client`, built in the frame: called with nothing but names and literals,
// since g++ 12 destroys the temporaries of a co_await expression twice.
asio::awaitable<Result<http::Response>> send_via(const http::Client& client, http::Method method,
                                                 const std::string& base, const char* path) {
  http::Request request{.method = method, .url = base + path};
  if (method == http::Method::post) request.json("{}");
  auto sending = client.send(std::move(request));
  co_return co_await std::move(sending);
}

TEST(HttpClient, KeptConnectionsAreReusedOnlyBySendOfAKeepingClient) {
  FakePlatform platform;
  for (const char* key : {"GET /kept", "POST /kept", "GET /fresh", "GET /download"}) {
    platform.set_route(key, {{"status", 200}, {"body", "fine"}});
  }
  const auto base = platform.url();
  // The closure captures by reference, which is sound because run blocks until the coroutine is
  // done, while the closure and the test's locals are still alive.
  run([&]() -> asio::awaitable<void> {
    const auto kept = http::Client::keeping_connections();
    // A copy shares the kept connection with its source: GETs go through one and POSTs through the
    // other, and both must show the same port.
    const auto copy = kept;
    const http::Client fresh;
    for (int i = 0; i < 3; ++i) {
      auto got = co_await send_via(kept, http::Method::get, base, "/kept");
      // Inside a coroutine only EXPECT macros work, because a failing ASSERT expands to a plain
      // return. The && keeps a failed result from being dereferenced.
      EXPECT_TRUE(got && got->body == "fine");
      auto posted = co_await send_via(copy, http::Method::post, base, "/kept");
      EXPECT_TRUE(posted && posted->status == 200);
      auto other = co_await send_via(fresh, http::Method::get, base, "/fresh");
      EXPECT_TRUE(other && other->status == 200);
    }
    http::Request download{.url = base + "/download"};
    // Sent through the keeping client, yet expected on a port other than the kept one: download
    // does not use the kept connection.
    auto downloading = kept.download(std::move(download), {});
    auto downloaded = co_await std::move(downloading);
    EXPECT_TRUE(downloaded && downloaded->status == 200);
  }());
  const auto kept = connections(platform, "GET /kept");
  EXPECT_EQ(kept.size(), 1u);
  EXPECT_EQ(connections(platform, "POST /kept"), kept);
  // Three rounds through the default client give three ports, one new connection per request,
  // where the kept client's three GETs give one.
  EXPECT_EQ(connections(platform, "GET /fresh").size(), 3u);
  EXPECT_FALSE(kept.contains(*connections(platform, "GET /download").begin()));
}

TEST(HttpClient, AKeptConnectionTheServerClosedIsReopenedOnlyForIdempotentRequests) {
  FakePlatform platform;
  platform.set_route("GET /bye", {{"status", 200}, {"close_after", true}});
  platform.set_route("GET /ok", {{"status", 200}});
  // An array scripts successive answers: the first request is dropped, the second gets 200. A
  // repeated POST would therefore succeed and fail the test.
  const auto flaky = nlohmann::json::array({{{"abort", true}}, {{"status", 200}}});
  platform.set_route("GET /flaky", flaky);
  platform.set_route("POST /flaky", flaky);
  const auto base = platform.url();
  run([&]() -> asio::awaitable<void> {
    const auto client = http::Client::keeping_connections();
    auto bye = co_await send_via(client, http::Method::get, base, "/bye");
    EXPECT_TRUE(bye && bye->status == 200);
    // Whether the close arrived before the request or met it on the way, a GET is answered.
    auto after_close = co_await send_via(client, http::Method::get, base, "/ok");
    EXPECT_TRUE(after_close && after_close->status == 200)
        << (after_close ? "" : after_close.error().full());
    // Dropped without an answer on a kept connection: sent again once, on a new connection.
    auto get = co_await send_via(client, http::Method::get, base, "/flaky");
    EXPECT_TRUE(get && get->status == 200) << (get ? "" : get.error().full());
    // A POST the server may have acted on is never sent again.
    auto post = co_await send_via(client, http::Method::post, base, "/flaky");
    EXPECT_TRUE(!post && post.error().kind() == ErrorKind::transport);
  }());
  EXPECT_NE(connections(platform, "GET /bye"), connections(platform, "GET /ok"));
  const auto gets = platform.requests("GET /flaky");
  // The dropped attempt is recorded too, so one GET from the caller appears as two requests here.
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_NE(gets[0]["peer_port"], gets[1]["peer_port"]);
  // The POST went out on the connection the answered GET left open, and only once.
  const auto posts = platform.requests("POST /flaky");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["peer_port"], gets[1]["peer_port"]);
}

TEST(HttpClient, RefusesBadUrls) {
  // These include text without a scheme, a scheme that is not HTTP and a URL without a host. All
  // are reported as transport errors, the same kind as a failed connection.
  for (const std::string url : {"", "not a url", "ftp://127.0.0.1/x", "http:///path"}) {
    auto result = send({.url = url});
    ASSERT_FALSE(result) << url;
    EXPECT_EQ(result.error().kind(), ErrorKind::transport) << url;
  }
}

TEST(SendLogged, ClassifiesAndLogsEveryFailureOnce) {
  FakePlatform platform;
  platform.set_route("GET /ok", {{"status", 200}, {"body", "fine"}});
  platform.set_route("GET /empty", {{"status", 204}});
  platform.set_route("GET /missing", {{"status", 404}, {"body", "nope"}});
  platform.set_route("GET /redirect", {{"status", 307}, {"headers", {{"Location", "/ok"}}}});
  platform.set_route("GET /stall", {{"stall", true}});

  // Success must log nothing, and a 204 without a body counts as success.
  for (const char* path : {"/ok", "/empty"}) {
    auto logged = send_and_log({.url = platform.url() + path});
    ASSERT_TRUE(logged.result) << path;
    EXPECT_EQ(logged.log, "") << path;
  }
  EXPECT_EQ(send_and_log({.url = platform.url() + "/ok"}).result->body, "fine");

  // A port nobody listens on.
  const test::RefusingPort refusing;

  // One failure and how it must be reported. The reason is checked against both the classifier and
  // the log line, and status is 0 when no HTTP answer arrived.
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
    std::string reason;
    int status;
  };
  // A redirect is a failure here, although the bare client returns it as an ordinary response.
  // Only the stalled route gets a short timeout, since it has to run out; the other cases should
  // fail by themselves first.
  const std::vector<Case> cases = {
      {platform.url() + "/missing", test::kHangLimit, "http_error", 404},
      {platform.url() + "/redirect", test::kHangLimit, "http_error", 307},
      {platform.url() + "/stall", std::chrono::milliseconds(300), "timeout", 0},
      {refusing.url() + "/x", test::kHangLimit, "transport_error", 0},
      {"https://127.0.0.1:" + std::to_string(platform.port()) + "/ok", test::kHangLimit,
       "transport_error", 0},
  };
  for (const auto& c : cases) {
    http::Request request{.url = c.url, .timeout = c.timeout};
    // Every case carries this token so that the last check of the loop can show it is absent from
    // the captured log.
    request.bearer("never-logged");
    auto logged = send_and_log(request, kRun);
    ASSERT_FALSE(logged.result) << c.url;
    EXPECT_EQ(classify_request_error(logged.result.error()), c.reason)
        << c.url << ": " << logged.result.error().full();
    EXPECT_EQ(logged.result.error().status(), c.status);
    // One line, at error level, with the runtime-event fields.
    ASSERT_EQ(std::count(logged.log.begin(), logged.log.end(), '\n'), 1) << logged.log;
    // The line has a text prefix before its JSON object, so parsing starts at the first brace. The
    // trailing newline is whitespace to the parser, but any other text after the object would make
    // it throw.
    const auto brace = logged.log.find('{');
    auto fields = nlohmann::json::parse(logged.log.substr(brace));
    EXPECT_EQ(fields["event"], "catalog_report_failed");
    EXPECT_EQ(fields["reason"], c.reason);
    EXPECT_EQ(fields["run_id"], kRun.to_string());
    EXPECT_EQ(fields["host_id"], kHost.to_string());
    EXPECT_NE(logged.log.find("ERROR"), std::string::npos) << logged.log;
    EXPECT_EQ(logged.log.find("never-logged"), std::string::npos);
  }
}

}  // namespace
}  // namespace velmor::support
