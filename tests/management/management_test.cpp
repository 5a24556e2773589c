/*
 * Tests the capability management API at two levels. The first part starts the real server on a
 * loopback port and speaks HTTP to it over sockets; the later `Routes` tests hand requests
 * straight to the routes and let a fake platform count the catalog reports that follow. The
 * `Management` fixture holds the runtime, the temporary directory, the capability store and the
 * registry that both levels build on. Socket calls block, so they run on the blocking pool while a
 * coroutine on the io threads holds the started server until they are done. The flood tests
 * compare heap growth with a fixed bound or with a smaller flood, and the route tests depend on
 * the order of their steps, because stored state and report counts carry over within one test.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "capabilities/capability_fixtures.hpp"
#include "management/management_error.hpp"
#include "management/management_routes.hpp"
#include "management/management_server.hpp"
#include "management/route_answer.hpp"
#include "runs/artifact_store.hpp"
#include "support/connection_flood.hpp"
#include "support/fake_platform.hpp"
#include "support/heap_usage.hpp"
#include "support/log.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/runtime.hpp"
#include "support/runtime_events.hpp"
#include "support/runtime_harness.hpp"

namespace velmor::management {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using support::Result;
using support::Uuid;

// Dereferenced during static initialization, so the literal has to stay a valid UUID. It comes
// back in the started event's `host_id` and in the body of the catalog report.
const Uuid kHost = *Uuid::parse("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b");
// The innermost braces are a key and its value, the next pair makes the object, and the outermost
// is the array's element list: `[{"engine_protocol":"pi"}]`. The re-report test expects exactly
// this text under `catalog`.
const json kCatalog = json::array({{{"engine_protocol", "pi"}}});

using test::captured_events;

// Compared as text, not as parsed JSON, so key order, missing spaces and the explicit null all
// count.
constexpr const char* kUnauthorized = R"({"error":{"code":"unauthorized","reason":null}})";

auto named(const std::vector<test::RuntimeEvent>& events, const std::string& event) {
  return test::events_named(events, event);
}

// Members are built in the order they are declared and destroyed in reverse. The temporary
// directory therefore exists before the store opens inside it and outlives the fixture's hold on
// the store, and the runtime goes last.
struct Management : testing::Test {
  Management() { test::ensure_logging(); }
  // Two io threads. The heap bounds of the flood tests reckon with two parses running at once, so
  // a larger number here would call for new bounds there.
  support::Runtime runtime{2};
  test::TempDir tmp;
  // The result of `open` is dereferenced unchecked, so a fixture can only be built where the store
  // opens. `Routes` tests reach the same files through `tmp.path()`.
  std::shared_ptr<capabilities::HostCapabilities> store =
      *capabilities::HostCapabilities::open(std::filesystem::path(tmp.path()) / "capabilities");
  engines::EngineRegistry registry{kCatalog};

  // The default server URL is for tests that don't look at catalog reports; they still expect the
  // API to start and answer. Tests that do look pass the URL of a `FakePlatform`.
  ManagementConfig config(std::optional<std::string> bind,
                          std::optional<std::string> token = "mgmt-token",
                          std::string server_url = "http://127.0.0.1:9") {
    // Initialized by position: bind address, management token, server URL, host secret, host id.
    // The first two may be absent, which is how a test asks for an API that isn't configured.
    return {std::move(bind), std::move(token), std::move(server_url), "host-secret", kHost};
  }
  // Builds what the routes work on without starting a server. The artifact store begins as null,
  // so a test that serves artifacts has to set `artifacts` itself, and the fresh mutex becomes
  // `report_lock`.
  ManagementState state(std::string server_url) {
    return {"mgmt-token", std::move(server_url), "host-secret", registry, store,
            nullptr,      support::AsyncMutex(), kHost};
  }
  // The result has three outcomes that callers must keep apart: an error when the start failed, an
  // empty optional when the API isn't configured, and otherwise a started server with its address.
  // Hence the double check `started && *started` in the tests.
  asio::awaitable<Result<std::optional<StartedManagement>>> spawn(ManagementConfig c,
                                                                  ManagementOptions options = {}) {
    return spawn_management_server(c, registry, store, nullptr, std::move(options));
  }
};

// Binds instead of merely opening a socket, because a machine can offer IPv6 sockets and yet have
// no `::1` address.
bool can_bind_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // The zeroed port lets the kernel pick a free one, so the probe doesn't fail just because some
  // port is taken.
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  // The outcome was stored before the close, so the descriptor is released on success and failure
  // alike.
  return ok;
}

// The server object lives in the coroutine's frame, so both requests have to finish before the
// coroutine returns. What they yield is kept outside and checked afterwards, where the fatal
// `ASSERT_` macros can be used.
TEST_F(Management, ListensOnLoopbackReportsTheChosenPortAndAnswers) {
  std::vector<std::pair<int, std::string>> answers;
  std::string address;
  auto events = captured_events([&] {
    runtime.block_on([&]() -> asio::awaitable<void> {
      auto starting = spawn(config("127.0.0.1:0"));
      auto started = co_await std::move(starting);
      // A fatal assertion expands to a plain `return`, which a coroutine may not contain. The
      // tests therefore use `EXPECT_` followed by `co_return`.
      EXPECT_TRUE(started && *started) << (started ? "" : started.error().full());
      if (!started || !*started) co_return;
      address = (*started)->address;
      const int port = std::stoi(address.substr(address.rfind(':') + 1));
      auto ask = [&] {
        answers.push_back(test::simple_http(port, "GET", "/capabilities"));
        answers.push_back(test::simple_http(
            port, "POST", "/capability-manager/plugins/install",
            R"({"inspection_id":"0190a1b2-c3d4-7e5f-8a9b-000000000001",)"
            R"("expected_content_digest":"x"})",
            {"Content-Type: application/json", "Authorization: Bearer mgmt-token"}));
      };
      // Runs the blocking client on another thread. `ask` is a named local, so the closure and
      // what it refers to stay alive until the wait is over.
      auto asking = support::await_blocking(ask);
      co_await std::move(asking);
    }());
  });
  // The port must not begin with 0, so an address that merely echoed the requested `:0` would fail
  // here.
  EXPECT_TRUE(std::regex_match(address, std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)"))) << address;
  ASSERT_EQ(answers.size(), 2u);
  // The first request carries no token and stops at 401. The second carries it, passes the token
  // check and is refused by the handler.
  EXPECT_EQ(answers[0], std::make_pair(401, std::string(kUnauthorized)));
  // An inspection never staged cannot be installed.
  EXPECT_EQ(answers[1].first, 422);
  // Only the start is compared, which fixes the code and leaves the wording of the reason open.
  EXPECT_TRUE(answers[1].second.starts_with(
      R"({"error":{"code":"plugin_inspection_unavailable","reason":)"))
      << answers[1].second;
  auto started = named(events, "capability_mgmt_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].level, "INFO");
  // The event carries the final address with the chosen port, so the log alone tells where the API
  // listens.
  EXPECT_EQ(started[0].fields["reason"], "listening on " + address);
  EXPECT_EQ(started[0].fields["host_id"], kHost.to_string());
}

// Neither request carries the token, yet neither is answered 401: size and syntax are judged
// first.
TEST_F(Management, BodiesAreReadUpToTwoMebibytes) {
  std::vector<std::pair<int, std::string>> answers;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto starting = spawn(config("127.0.0.1:0"));
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started && *started);
    if (!started || !*started) co_return;
    const auto& address = (*started)->address;
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    auto ask = [&] {
      // 2,097,152 is 2 * 1024 * 1024, the largest body still read, and the second size is one byte
      // more.
      for (const std::size_t size : {std::size_t{2097152}, std::size_t{2097153}}) {
        // An array of white space: well-formed up to the limit, then cut off at its end.
        std::string body = "[" + std::string(size - 1, ' ');
        // The opening bracket and `size - 1` spaces make exactly `size` bytes. At the limit the
        // parser reaches the end inside the array, which gives 400; one byte more and the body
        // isn't parsed at all, which gives 413.
        answers.push_back(test::simple_http(port, "POST", "/workspace-directories/ensure", body,
                                            {"Content-Type: application/json"}));
      }
    };
    auto asking = support::await_blocking(ask);
    co_await std::move(asking);
  }());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first, 400);
  // The parser's text goes on with more detail after `EOF`, so only its beginning is compared.
  EXPECT_TRUE(answers[0].second.starts_with("Failed to parse the request body as JSON: EOF"))
      << answers[0].second;
  EXPECT_EQ(answers[1], std::make_pair(413, std::string("Failed to buffer the request body: "
                                                        "length limit exceeded")));
}

// The brackets keep the colons of the address apart from the one before the port, so the reported
// text can be used as it stands in a URL.
TEST_F(Management, IPv6LoopbackIsWrittenInBrackets) {
  if (!can_bind_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // The started server is moved out of `block_on` into this local and so lives until the test
  // ends.
  auto started = runtime.block_on(spawn(config("[::1]:0")));
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().full());
  EXPECT_TRUE(std::regex_match((*started)->address, std::regex(R"(\[::1\]:[1-9][0-9]*)")))
      << (*started)->address;
}

// Each address has to fail as an error, not as an API that isn't configured, and log one failure
// event without a started event.
TEST_F(Management, AnAddressThatIsNotLoopbackOrCannotBeBoundDoesNotStart) {
  // An address on every interface, a name under `.invalid`, which is reserved never to resolve,
  // and a port that isn't a number.
  std::vector<std::string> binds = {"0.0.0.0:0", "no-such-host.invalid:0", "127.0.0.1:notaport"};
  // An IPv4 loopback address written as an IPv6 one is refused too, since it isn't `::1`. It is
  // tried only where IPv6 loopback works, so that a machine without IPv6 isn't the cause of the
  // failure.
  if (can_bind_ipv6_loopback()) binds.push_back("[::ffff:127.0.0.1]:0");
  for (const auto& bind : binds) {
    SCOPED_TRACE(bind);
    support::Runtime rt{1};
    // Starts as a success holding an empty optional. If the lambda never assigned it,
    // `ASSERT_FALSE(started)` below would fail instead of passing by accident.
    Result<std::optional<StartedManagement>> started = std::nullopt;
    auto events = captured_events([&] { started = rt.block_on(spawn(config(bind))); });
    ASSERT_FALSE(started);
    // The same message is expected for each address; what went wrong in detail isn't part of it.
    EXPECT_EQ(started.error().message(), "capability management did not start");
    auto failed = named(events, "capability_mgmt_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, "ERROR");
    EXPECT_EQ(failed[0].fields["reason"], "server_terminated");
    EXPECT_TRUE(named(events, "capability_mgmt_started").empty());
  }
}

// A missing setting and an empty one differ. Without a bind address or a token the API is simply
// off, a success with nothing started, while a token that is present but empty is an error.
TEST_F(Management, NeedsBothABindAddressAndANonEmptyToken) {
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto op1 = spawn(config(std::nullopt));
    auto no_bind = co_await std::move(op1);
    // The first test is of the result and the second of the optional in it: no error, and no
    // server either.
    EXPECT_TRUE(no_bind && !*no_bind);
    auto op2 = spawn(config("127.0.0.1:0", std::nullopt));
    auto no_token = co_await std::move(op2);
    EXPECT_TRUE(no_token && !*no_token);
    auto op3 = spawn(config("127.0.0.1:0", ""));
    auto empty = co_await std::move(op3);
    EXPECT_FALSE(empty);
    if (!empty) {
      EXPECT_EQ(empty.error().message(), "capability management token must not be empty");
    }
  }());
}

// Starts the API and runs `body` with its port on the blocking pool while the io threads serve.
void with_api(Management& fixture, const std::function<void(int port)>& body) {
  // `block_on` returns only when the coroutine has ended, so capturing the arguments by reference
  // is sound. If the start fails, `body` never runs and the failed `EXPECT_TRUE` marks the test.
  fixture.runtime.block_on([&]() -> asio::awaitable<void> {
    auto starting = fixture.spawn(fixture.config("127.0.0.1:0"));
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started && *started) << (started ? "" : started.error().full());
    if (!started || !*started) co_return;
    const auto& address = (*started)->address;
    const int port = std::stoi(address.substr(address.rfind(':') + 1));
    // The server stays in this frame until `body` returns. A fatal assertion or a skip inside
    // `body` leaves just that function, so the caller carries on after `with_api`.
    auto running = support::await_blocking([&] { body(port); });
    co_await std::move(running);
  }());
}

// Ends with its own line break, so it can be inserted into a head as a whole line or left out
// without other changes.
const std::string kTokenHeader = "Authorization: Bearer mgmt-token\r\n";
// The last line break is the blank line that ends the head. There is no body, so these bytes can
// directly follow another request on one connection.
const std::string kListWithToken =
    "GET /capabilities HTTP/1.1\r\nHost: x\r\n" + kTokenHeader + "\r\n";

// Blocks until the server acts. Zero bytes is an orderly close, and a reset is what a client sees
// when the server closes with unread input still pending. A byte that arrives, which this call
// consumes, or another error counts as not closed.
bool closed_by_server(int fd) {
  char c;
  const auto n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The statuses differ from case to case while the connection's fate doesn't: each answer says
// `close` and the socket really closes. The two requests at the end show the opposite for a client
// that has the token.
TEST_F(Management, ARequestWithoutTheTokenHasItsConnectionClosedWhateverItsAnswer) {
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The inputs are still answered before the token, as before; only the connection goes.
  const std::vector<Case> cases = {
      {"no token", "GET /capabilities HTTP/1.1\r\nHost: x\r\n\r\n", 401},
      {"another token", "GET /capabilities HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n\r\n",
       401},
      {"no content type",
       "POST /capability-manager/plugins/install HTTP/1.1\r\nHost: x\r\n"
       "Content-Length: 2\r\n\r\n{}",
       415},
      {"a path id that is no UUID",
       "GET /capability-manager/plugins/nope HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no route", "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404},
      {"another method",
       "PUT /capability-manager/marketplaces/" + id +
           "/enabled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
       405},
      {"a body that is no JSON",
       "POST /capability-manager/skills/inspect HTTP/1.1\r\nHost: x\r\n"
       "Content-Type: application/json\r\nContent-Length: 1\r\n\r\n[",
       400},
  };
  with_api(*this, [&](int port) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Each case needs a connection of its own, since the server closes the one before it.
      test::RawConnection connection(port);
      const auto response = connection.exchange(c.request);
      EXPECT_EQ(response.status, c.status);
      // The response is const and `at` throws on a missing key, so a missing header is turned into
      // an empty string and shows up as a failed comparison.
      EXPECT_EQ(response.headers.count("connection") ? response.headers.at("connection") : "",
                "close");
      EXPECT_TRUE(closed_by_server(connection.fd()));
    }
    // The second exchange on the same socket is the actual check: a connection closed after the
    // first answer couldn't give another 200.
    test::RawConnection kept(port);
    EXPECT_EQ(kept.exchange(kListWithToken).status, 200);
    EXPECT_EQ(kept.exchange(kListWithToken).status, 200);
  });
}

// Each request goes in one write with an authorized request behind it. A head whose body's
// framing cannot be trusted, or that has no Host or two, is answered by the server itself with
// or without the token, and nothing after it is read as a request; a head framed as HTTP/1.1
// says is served, an absolute-form target as its path.
TEST_F(Management, RequestsAreFramedAsHttp11SaysWithOrWithoutTheToken) {
  // The refusal texts are compared whole. They come as plain text, unlike the JSON errors the
  // routes give.
  const std::string invalid = "Invalid Transfer-Encoding";
  const std::string unsupported = "Unsupported transfer coding";
  const std::string bad_host = "Invalid Host header";
  // Left without its blank line so that the cases can append more fields. It already has a Host,
  // so the case that appends `Host: x` again shows that two equal values are refused as well.
  const std::string get = "GET /capabilities HTTP/1.1\r\nHost: x\r\n";
  struct Refused {
    std::string name;
    std::string head;   // without the token and the blank line
    std::string after;  // what follows the head, before the request behind it
    int status;
    std::string text;
  };
  // The 501 rows end in a single `chunked`, so the end of the body is known and just the gzip
  // coding isn't supported. The other transfer codings leave the framing in doubt and get 400. In
  // the two rows with a length of 5 the bytes `0\r\n\r\n` are five long, so both readings would
  // end at the same place, and they are refused all the same.
  const std::vector<Refused> refused = {
      {"chunked, then a length", get + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
       "0\r\n\r\n", 400, invalid},
      {"a length, then chunked", get + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "0\r\n\r\n", 400, invalid},
      {"chunked, identity", get + "Transfer-Encoding: chunked, identity\r\n", "", 400, invalid},
      {"identity", get + "Transfer-Encoding: identity\r\n", "", 400, invalid},
      {"gzip beside a length", get + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello",
       400, invalid},
      {"gzip, chunked", get + "Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n", 501,
       unsupported},
      {"gzip, then chunked in a field of its own",
       get + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 501,
       unsupported},
      {"chunked, chunked", get + "Transfer-Encoding: chunked, chunked\r\n", "", 400, invalid},
      {"chunked in two fields",
       get + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400,
       invalid},
      {"chunked on HTTP/1.0",
       "GET /capabilities HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n"
       "Transfer-Encoding: chunked\r\n",
       "0\r\n\r\n", 400, invalid},
      {"HTTP/1.1 without Host", "GET /capabilities HTTP/1.1\r\n", "", 400, bad_host},
      {"two Host fields", get + "Host: x\r\n", "", 400, bad_host},
      {"two Host fields on HTTP/1.0",
       "GET /capabilities HTTP/1.0\r\nHost: x\r\nHost: y\r\nConnection: keep-alive\r\n", "", 400,
       bad_host},
  };
  // Holds no status, because for these heads it follows from the token alone: 200 with it and 401
  // without.
  struct Served {
    std::string name;
    std::string head;
    std::string after;
  };
  with_api(*this, [&](int port) {
    // Built inside the body because the absolute-form target needs the port, which is known only
    // once the API has started.
    const std::vector<Served> served = {
        {"a chunked body", get + "Transfer-Encoding: chunked\r\n", "2\r\nab\r\n0\r\n\r\n"},
        {"Chunked", get + "Transfer-Encoding: Chunked\r\n", "2\r\nab\r\n0\r\n\r\n"},
        {"HTTP/1.0 without Host", "GET /capabilities HTTP/1.0\r\nConnection: keep-alive\r\n", ""},
        {"an absolute-form target",
         "GET http://127.0.0.1:" + std::to_string(port) + "/capabilities HTTP/1.1\r\nHost: x\r\n",
         ""},
    };
    for (const bool token : {true, false}) {
      for (const auto& c : refused) {
        SCOPED_TRACE(c.name + (token ? " with the token" : " without the token"));
        test::RawConnection connection(port);
        // The request behind goes out in the same write, so it is already on its way when the
        // server decides about the first. Were the first one's framing misjudged, the leftover
        // bytes would be read as a second request.
        connection.send_text(c.head + (token ? kTokenHeader : "") + "\r\n" + c.after +
                             kListWithToken);
        auto response = connection.read_response();
        EXPECT_EQ(response.status, c.status);
        EXPECT_EQ(response.body, c.text);
        // `response` isn't const here, so `[]` gives an empty string for a missing header; the
        // HTTP/1.0 rows expect just that for `connection`.
        EXPECT_EQ(response.headers["content-type"], "text/plain; charset=utf-8");
        // HTTP/1.0 closes unless asked to keep the connection.
        EXPECT_EQ(response.headers["connection"],
                  c.head.find(" HTTP/1.0\r\n") == std::string::npos ? "close" : "");
        // Status 0 means that no further response could be read, so the authorized request behind
        // the refused one got no answer.
        EXPECT_EQ(connection.read_response().status, 0) << "the request behind it was answered";
      }
      for (const auto& c : served) {
        SCOPED_TRACE(c.name + (token ? " with the token" : " without the token"));
        test::RawConnection connection(port);
        // For a chunked body `after` is one chunk of two bytes, `ab`, and the final empty chunk.
        // The request behind begins right after it, so its 200 also proves that the body was
        // consumed to the last byte.
        connection.send_text(c.head + (token ? kTokenHeader : "") + "\r\n" + c.after +
                             kListWithToken);
        const auto response = connection.read_response();
        EXPECT_EQ(response.status, token ? 200 : 401) << response.body;
        // Without the token the connection closes after its answer, whatever follows.
        EXPECT_EQ(connection.read_response().status, token ? 200 : 0);
      }
    }
  });
}

// A tokenless request whose 2,000,000-byte body names one unknown field, sent on connections that
// never read their answers.
std::string unread_refusal() {
  // The opening takes 2 bytes and the ending 4, so the subtracted 6 makes the body exactly
  // 2,000,000 bytes. That is under the limit of 2,097,152, so the refusal is for the unknown field
  // and not for the size.
  const std::string body = "{\"" + std::string(2'000'000 - 6, 'z') + "\":1}";
  return "POST /capability-manager/requirements/preflight HTTP/1.1\r\nHost: x\r\n"
         "Content-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each flood meets a newly started API. One authorized request must get through while the flood is
// still going, and the heap must stay under a fixed bound.
TEST_F(Management, AnAuthorizedRequestIsAnsweredWhileLocalClientsFloodTheApi) {
  // The API's own cap; every flood below holds more than that.
  constexpr std::size_t kPlaces = 32;
  // A full listen queue is the benchmark's (bench/listen_queue_bench.cpp); here a smaller one
  // that a test process's descriptors allow.
  constexpr std::size_t kQueued = 1'000;
  // The server keeps closing idle connections and the flood opening them again: most of them,
  // never quite all, are connected at any one moment.
  constexpr std::size_t kQueuedHeld = kQueued - kQueued / 20;
  // What the API may hold at once beyond its idle self, whatever the flood: a body of up to
  // 2 MiB in each place and the two io threads' parses of such bodies, never answers that size
  // waiting beside them.
  constexpr std::size_t kHeapBound = 96 << 20;
  // The answer to this is a small 401. The flood repeats it from more connections than the API has
  // places.
  const std::string refused = "GET /capabilities HTTP/1.1\r\nHost: x\r\n\r\n";
  // Announces a body of 1,000,000 bytes. That is within the size limit, so the head alone is no
  // ground for a refusal.
  const std::string slow_head =
      "POST /capability-manager/skills/inspect HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: 1000000\r\n\r\n";
  // Over the listen backlog too is the HTTP server's own test: with this API's fixed head
  // timeout, a connection that slips into a short queue is served at the first timeout anyway.
  struct Case {
    std::string name;
    test::FloodPlan plan;
    // Cases that leave this out wait for 32 connections, enough to fill each place of the API,
    // before the authorized request goes out.
    std::size_t holding = kPlaces;  // flood connections established before the request goes out
    // How many connections wait in the listen queue when the request goes out, at least.
    std::size_t queued = 0;
  };
  // The 0 in each plan is the port, filled in below. In the last row 950 connections must be up,
  // which is 1,000 less a twentieth, and at least 868 must be waiting: nine tenths of 1,000, less
  // the 32 that may sit in places.
  const std::vector<Case> cases = {
      {"refused requests on kept connections",
       {test::FloodPlan::Kind::refused, 0, kPlaces + 8, refused, std::chrono::milliseconds(1'000)}},
      {"idle connections well over the cap", {test::FloodPlan::Kind::idle, 0, 200}},
      {"slow bodies without the token",
       {test::FloodPlan::Kind::slow_body, 0, kPlaces + 8, slow_head,
        std::chrono::milliseconds(1'000)}},
      {"unread refusals of large bodies",
       {test::FloodPlan::Kind::unread_refusals, 0, kPlaces + 100, unread_refusal()}},
      {"idle connections filling the listen queue",
       {test::FloodPlan::Kind::idle, 0, kQueued},
       kQueuedHeld,
       kQueued * 9 / 10 - kPlaces},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    with_api(*this, [&](int port) {
      // Again on the pool's thread, where the checks run.
      SCOPED_TRACE(c.name);
      const auto backlog = test::listen_backlog(port);
      ASSERT_TRUE(backlog);
      // Cases that need no queue have `queued` at 0 and are never skipped. The skip leaves this
      // body only, so the loop over the cases continues.
      if (*backlog < c.queued) {
        GTEST_SKIP() << c.name << ": the listen backlog here is " << *backlog
                     << " (net.core.somaxconn), below the " << c.queued << " it needs";
      }
      // The case is const, so a copy takes the port and the queue depth.
      auto plan = c.plan;
      plan.port = port;
      plan.queued = c.queued;
      // Created after the API has started and before the flood begins, so the growth is measured
      // from the idle server.
      const test::HeapPeak heap;
      const auto answer = test::answer_under_flood(c.name, plan, c.holding, kListWithToken);
      std::printf("[ heap     ] %s: live heap grew by at most %zu MiB\n", c.name.c_str(),
                  heap.growth() >> 20);
      // Without the required connections in place the answer would prove nothing about a flood, so
      // the checks below don't run.
      ASSERT_TRUE(answer.held) << "the listen queue held at most " << answer.queued.value_or(0);
      ASSERT_TRUE(answer.queued);
      EXPECT_GE(*answer.queued, c.queued) << "the listen queue was not that deep";
      EXPECT_EQ(answer.response.status, 200) << answer.response.body;
      // Behind a queue that deep too: freed only by head deadlines, a place's worth every 10 s,
      // the queue would hold the request far longer than the flood lasts. How soon it is
      // answered is bench/listen_queue_bench's to measure.
      EXPECT_TRUE(answer.flood_went_on) << "answered only once the flood had stopped";
      // The bound is 96 MiB. The 32 places with a 2 MiB body each account for 64 MiB and leave 32
      // MiB for the parses and the rest. Refusals kept in memory at the size of their requests
      // would use that up.
      EXPECT_LT(heap.growth(), kHeapBound);
    });
  }
}

// A request without the token gets the answer its body earns before the token is looked at,
// the nested records' faults included; a body that passes earns 401.
TEST_F(Management, ABodyWithoutTheTokenIsAnsweredAsWithItUntilItPasses) {
  // Each body is sent twice, with the token and without it. A refusal has to be the same both
  // ways, so the order of checks can't be told from the answer.
  const std::string id = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  struct Case {
    std::string path;
    std::string method;
    std::string body;
    int status;  // with the token; 0: the handler's own answer, 401 without it
  };
  // 422 is for JSON of the wrong shape and 400 mostly for text that isn't JSON. `[true,false]` is
  // valid JSON and still gets 400: a record may be written as an array of its fields in order, and
  // this one has an element too many.
  const std::vector<Case> cases = {
      {"/capability-manager/plugins/inspect", "POST",
       R"({"source":{"kind":"npm","location":"x","default_update_policy":"Auto"}})", 422},
      {"/capability-manager/plugins/inspect", "POST", R"({"source":{"kind":"git"}})", 422},
      {"/capability-manager/skills/inspect", "POST",
       R"({"source":{"kind":"git","location":"u","location":"v"}})", 422},
      {"/capability-manager/mcp-connectors/inspect", "POST",
       R"({"name":"n","environment":[{"connector_name":"A","host":"B"}]})", 422},
      {"/capability-manager/mcp-connectors/" + id + "/configuration", "PUT", R"([[["A","B"]]])",
       422},
      {"/capability-manager/requirements/preflight", "POST", "[[\"a\",5]]", 422},
      {"/capability-manager/requirements/preflight", "POST", "[[\"a\"] x", 400},
      {"/capability-manager/capabilities/" + id + "/enabled", "PUT", "[true,false]", 400},
      {"/capability-manager/requirements/preflight", "POST", R"({"identities":["a"]})", 0},
      {"/capability-manager/mcp-connectors/" + id + "/configuration", "PUT",
       R"({"environment":[{"connector_name":"A","host_name":"B"}]})", 0},
  };
  with_api(*this, [&](int port) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.body);
      // `token` is a whole header line or nothing, so the two requests differ in that line alone.
      auto request = [&](const std::string& token) {
        return c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + token +
               "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
      };
      // Two connections, because the server closes the one whose request lacks the token.
      test::RawConnection with(port);
      const auto authorized = with.exchange(request(kTokenHeader));
      test::RawConnection without(port);
      const auto tokenless = without.exchange(request(""));
      // This body passes the checks. With the token the handler decides, and any answer but 401
      // will do; without it, the 401 finally shows.
      if (c.status == 0) {
        EXPECT_NE(authorized.status, 401);
        EXPECT_EQ(tokenless.status, 401);
        EXPECT_EQ(tokenless.body, kUnauthorized);
        continue;
      }
      EXPECT_EQ(authorized.status, c.status) << authorized.body;
      EXPECT_EQ(tokenless.status, c.status);
      // Comparing with the authorized answer, not with a fixed text, shows that leaving out the
      // token changes nothing about the refusal.
      EXPECT_EQ(tokenless.body, authorized.body);
    }
  });
}

// What tokenless bodies cost the API at once is their shared budget, whatever their size and
// shape: 64 of 2 MiB take little more than 64 of 2 KiB, and an authorized request is answered
// meanwhile.
TEST_F(Management, TokenlessBodiesShareABoundedBudgetWhateverTheirShape) {
  // The 64 big bodies come to 128 MiB together. The budget of 4 MiB and the slack of 8 MiB allow
  // 12 MiB over the small flood, so keeping even a tenth of those bodies would already exceed it.
  constexpr std::size_t kBudget = 4 << 20;  // the server's default
  // What the measure itself wanders by between two runs of one flood (the sanitizer's allocator
  // caches, the places' head buffers, coroutine frames): up to about 6 MiB seen under load, for
  // 2 KiB bodies as for 2 MiB ones. Building documents took 66-102 MiB more.
  constexpr std::size_t kSlack = 8 << 20;
  // Exactly the largest body the API reads; one more byte would earn a 413 before any shape
  // mattered.
  constexpr std::size_t kBig = 2 * 1024 * 1024;
  constexpr std::size_t kSmall = 2 * 1024;
  const std::string preflight = "/capability-manager/requirements/preflight";
  const std::string plugins = "/capability-manager/plugins/inspect";
  const std::string connectors = "/capability-manager/mcp-connectors/inspect";
  // Each shape filled to `size` bytes exactly.
  struct Shape {
    std::string name;
    std::string path;
    std::function<std::string(std::size_t)> body;
  };
  // Each shape stresses something else: many values, depth, one long string, many keys, and a long
  // string inside a nested record. Spaces after the document fill up those that can't reach the
  // size on their own.
  const std::vector<Shape> shapes = {
      {"an array of zeros", preflight,
       [](std::size_t size) {
         // These are 16 bytes. Each round adds 2 and the loop leaves room for the closing 2, so an
         // even size is met exactly: for 2,048 it stops at 2,046. An odd size would come out one
         // byte short.
         std::string body = "{\"identities\":[0";
         while (body.size() + 4 <= size) body += ",0";
         return body + "]}";
       }},
      {"a deep object", preflight,
       [](std::size_t size) {
         // 120 nested arrays inside the object make 255 bytes in all, so the smaller size has room
         // for them too. The rest is white space that the reader has to go through.
         std::string body = "{\"identities\":" + std::string(120, '[') + std::string(120, ']');
         body += "}";
         return body + std::string(size - body.size(), ' ');
       }},
      {"a long name", preflight,
       [](std::size_t size) { return "{\"" + std::string(size - 6, 'z') + "\":1}"; }},
      {"many keys", connectors,
       [](std::size_t size) {
         // Each key adds 14 bytes, and a round starts only with more than 24 left, so at least 11
         // remain afterwards: 3 to close the document, the others filled with spaces. The counter
         // in the key keeps the names distinct.
         std::string body = "{\"name\":\"n\",\"environment\":[{\"connector_name\":\"A\"";
         for (int i = 0; body.size() + 24 < size; ++i) body += fmt::format(",\"k{:08}\":0", i);
         return body + "}]}" + std::string(size - body.size() - 3, ' ');
       }},
      {"nested records", plugins,
       [](std::size_t size) {
         // The 3 bytes kept back are the closing quote and two braces, so the location takes up
         // all the rest.
         std::string body = R"({"source":{"kind":"git","location":")";
         return body + std::string(size - body.size() - 3, 'l') + "\"}}";
       }},
  };
  auto request = [](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    // Index 0 is the growth under small bodies and index 1 under big ones.
    std::size_t growth[2] = {0, 0};
    // The small flood goes first and sets the baseline. Each size gets an API of its own, so
    // nothing the first run left in a server counts in the second.
    for (const std::size_t size : {kSmall, kBig}) {
      const std::string body = shape.body(size);
      // The helpers reckon their padding by hand. A body over the limit would be refused for its
      // size and the comparison would measure something else.
      ASSERT_EQ(body.size(), size);
      with_api(*this, [&](int port) {
        // 64 connections, twice the 32 that have to be established before the authorized request
        // goes out.
        const test::FloodPlan plan{test::FloodPlan::Kind::unread_refusals, port, 64,
                                   request(shape.path, body)};
        const test::HeapPeak heap;
        const auto answer = test::answer_under_flood(shape.name, plan, 32, kListWithToken);
        growth[size == kBig] = heap.growth();
        ASSERT_TRUE(answer.held);
        EXPECT_EQ(answer.response.status, 200);
        EXPECT_TRUE(answer.flood_went_on) << "answered only once the flood had stopped";
      });
    }
    std::printf(
        "[ heap     ] %s: 64 bodies of 2 KiB grew the heap by %zu KiB, of 2 MiB by %zu "
        "KiB\n",
        shape.name.c_str(), growth[0] >> 10, growth[1] >> 10);
    // Relative to the small flood, because 64 connections have a cost of their own whatever they
    // send. The difference is what the size of the bodies adds.
    EXPECT_LT(growth[1], growth[0] + kBudget + kSlack);
  }
}

// A head of `fields` field lines asking for the capabilities: Host, the token when `token`, then
// tiny `a: b` lines.
std::string list_with_fields(std::size_t fields, bool token) {
  // Host is the first field, and the token line the second when it is there.
  std::string head = "GET /capabilities HTTP/1.1\r\nHost: x\r\n" + (token ? kTokenHeader : "");
  // Starts at the number of fields already written. For 256 with the token that is 2, so 254 tiny
  // lines follow and the total is exactly 256.
  for (std::size_t i = token ? 2 : 1; i < fields; ++i) head += "a: b\r\n";
  return head + "\r\n";
}

// Heads are bounded in their fields on the API: 256 are answered, with the token or without it,
// and one more closes the connection, with one warning naming the API. A flood of complete
// 64 KiB heads of tiny fields then costs what a flood of small heads costs, and an authorized
// request is answered meanwhile (how soon: bench/head_flood_bench).
TEST_F(Management, AHeadOfMoreThan256FieldsClosesItsConnectionAndAFloodOfThemCostsLittle) {
  // Two io threads parse a few heads at once: whole, each such head held its 10,900 fields
  // (6 MiB more at the peak); cut at the 257th, next to nothing.
  constexpr std::size_t kSlack = 2 << 20;
  struct Case {
    std::string name;
    std::string request;
    int status;  // 0: closed without an answer
  };
  // The pairs sit on both sides of the limit. At 257 the token makes no difference: the head is
  // given up before anyone could look at it.
  const std::vector<Case> cases = {
      {"256 fields with the token", list_with_fields(256, true), 200},
      {"256 fields without it", list_with_fields(256, false), 401},
      {"257 fields with the token", list_with_fields(257, true), 0},
      {"257 fields without it", list_with_fields(257, false), 0},
  };
  // (65,536 - 64) / 6 gives 10,912 fields. The 64 bytes set aside cover the request line, the Host
  // line and the blank line, so the head stays just under 64 KiB.
  const std::size_t tiny_fields = (64 * 1024 - 64) / std::string("a: b\r\n").size();
  std::size_t growth[2] = {0, 0};
  // The capture spans the single requests and both floods, so the count of warnings below is for
  // the whole life of this one server.
  const auto events = captured_events([&] {
    with_api(*this, [&](int port) {
      for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RawConnection connection(port);
        EXPECT_EQ(connection.exchange(c.request).status, c.status);
        if (c.status == 0) {
          // Together with the status of 0 this tells a closed connection from one that is merely
          // slow to answer.
          EXPECT_TRUE(closed_by_server(connection.fd()));
        }
      }
      // The two-field heads go first and give the baseline, at index 0; the flood of tiny fields
      // is measured against it at index 1.
      for (const bool many : {false, true}) {
        const std::string name = many ? "heads of " + std::to_string(tiny_fields) + " tiny fields"
                                      : "heads of two fields";
        const test::FloodPlan plan{test::FloodPlan::Kind::unread_refusals, port, 64,
                                   list_with_fields(many ? tiny_fields : 2, false)};
        const test::HeapPeak heap;
        const auto answer = test::answer_under_flood(name, plan, 32, kListWithToken);
        growth[many] = heap.growth();
        ASSERT_TRUE(answer.held);
        EXPECT_EQ(answer.response.status, 200);
        EXPECT_TRUE(answer.flood_went_on) << "answered only once the flood had stopped";
      }
    });
  });
  std::printf(
      "[ heap     ] 64 connections of small heads grew the heap by %zu KiB, of 64 KiB "
      "heads of tiny fields by %zu KiB\n",
      growth[0] >> 10, growth[1] >> 10);
  EXPECT_LT(growth[1], growth[0] + kSlack);
  std::size_t warnings = 0;
  for (const auto& event : events) {
    // `value` gives an empty string for an event without a message, so unrelated events are passed
    // over.
    if (event.fields.value("message", "").find("more than 256 fields") == std::string::npos) {
      continue;
    }
    ++warnings;
    EXPECT_EQ(event.fields["server"], "capability management API");
  }
  // Two cases and a flood go over the limit, and still there is one warning: a stream of such
  // heads can't fill the log.
  EXPECT_EQ(warnings, 1u);
}

// A head of 300 field lines that never ends is closed for its fields as soon as its 257th line
// is in, however the client's writes cut it: here its first 20 bytes come alone, which the
// parser once read as a reason to wait for the head's end, and so for its deadline.
TEST_F(Management, AnUnfinishedHeadIsClosedForItsFieldsHoweverItsWritesCutIt) {
  // No blank line is ever added, so the head stays unfinished and the server can't wait for its
  // end. Host and the token are the first two fields, which makes `X-A-254` the 257th.
  std::string head = "GET /capabilities HTTP/1.1\r\nHost: x\r\n" + kTokenHeader;
  // Adding 1,000 and dropping the first digit pads the number to three places: 7 becomes `007`.
  // The names are all different, and each line has the same length.
  for (int i = 0; i < 300; ++i) head += "X-A-" + std::to_string(1000 + i).substr(1) + ": b\r\n";
  const auto events = captured_events([&] {
    with_api(*this, [&](int port) {
      test::RawConnection connection(port);
      // These 20 bytes end after `HT`, in the middle of the protocol version, so the first part is
      // not even a full request line.
      connection.send_text(head.substr(0, 20));
      // Only a chance for the server to read the first part alone; the outcome is the same
      // either way.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      connection.send_text(head.substr(20));
      // Returns false if a single byte arrives, so this also requires that the server closes
      // without sending an answer.
      EXPECT_TRUE(closed_by_server(connection.fd()));
    });
  });
  std::size_t warnings = 0;
  for (const auto& event : events) {
    if (event.fields.value("message", "").find("request head or trailer") == std::string::npos) {
      continue;
    }
    ++warnings;
    EXPECT_EQ(event.fields["message"],
              "HTTP connection closed: its request head or trailer has more than 256 fields");
  }
  // One connection was closed for its fields, so exactly one warning is expected.
  EXPECT_EQ(warnings, 1u);
}

// An authorized client that pauses between requests on one kept-alive connection keeps it,
// however many strangers come and go meanwhile.
TEST_F(Management, AnAuthorizedClientKeepsItsConnectionWhileLocalClientsFloodTheApi) {
  with_api(*this, [&](int port) {
    // 200 idle connections against the API's 32 places, so the server has to keep closing some.
    // The test is about which ones it picks.
    const test::FloodPlan plan{test::FloodPlan::Kind::idle, port, 200};
    // Ten requests on one connection, with a pause of 50 ms between them. In the pauses the
    // connection is as quiet as the strangers' are.
    const auto run =
        test::kept_alive_under_flood("idle connections well over the cap", plan, 32, kListWithToken,
                                     10, std::chrono::milliseconds(50));
    ASSERT_TRUE(run.held);
    EXPECT_EQ(run.answered, 10u);
    // A client that reconnected would still get its ten answers. Only this count shows that its
    // first connection was kept.
    EXPECT_EQ(run.reconnects, 0u);
    EXPECT_TRUE(run.flood_went_on);
  });
}

TEST(ManagementError, BodyAndStatus) {
  // The fields are the reason, the code and the status. An absent reason is written as null, not
  // left out.
  ManagementError unauthorized{std::nullopt, "unauthorized", 401};
  EXPECT_EQ(unauthorized.body(), R"({"error":{"code":"unauthorized","reason":null}})");
  support::Error failure("open plugin library");
  failure.context("outer \"phrase\"");
  // The reason is the context added last, not the inner `open plugin library`, so the inner cause
  // doesn't reach the client. The quotes in it check that the text is escaped.
  auto from = ManagementError::from(500, "plugin_library_unavailable", failure);
  EXPECT_EQ(from.body(),
            R"({"error":{"code":"plugin_library_unavailable","reason":"outer \"phrase\""}})");
  auto response = from.response();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, from.body());
  // The byte 0xFF can't occur in UTF-8, and the JSON library throws by default when it writes such
  // a string. An error text can hold foreign bytes, so `body` must cope with them.
  ManagementError invalid{std::string("bad \xff byte"), "mcp_source_invalid", 422};
  EXPECT_NO_THROW((void)invalid.body());
}

// The catalog report is one PUT whose body is compared as raw text, so the sorted order of the
// keys is part of what is checked.
TEST_F(Management, ReReportSendsTheSortedBodyToOneCatalogRoute) {
  test::FakePlatform platform;
  // Three slashes at the end of the base URL must not reach the path. Otherwise the request would
  // arrive under another route and `seen` would be empty.
  auto reported = runtime.block_on(state(platform.url() + "///").re_report_catalog());
  ASSERT_TRUE(reported) << reported.error().full();
  auto seen = platform.requests("PUT /runtime/v1/catalog");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(
      seen[0]["body"],
      R"({"capabilities":{"directory_bindings":[],"plugins":[],"standalone_mcp_connectors":[],)"
      R"("standalone_skills":[]},"catalog":[{"engine_protocol":"pi"}],"host_id":")" +
          kHost.to_string() + "\"}");
  // The platform is addressed with the host secret, not with the management token that the API's
  // own clients use.
  EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer host-secret");
  EXPECT_EQ(seen[0]["headers"]["content-type"], "application/json");
}

TEST_F(Management, ReReportStatuses) {
  test::FakePlatform platform;
  struct Case {
    int status;
    const char* error;  // nullptr: success
  };
  // Both success statuses count, with or without a body. For a refusal the error names the status
  // with its standard phrase.
  for (const auto& c :
       std::vector<Case>{{200, nullptr},
                         {204, nullptr},
                         {404, "catalog re-report failed with status 404 Not Found"},
                         {500, "catalog re-report failed with status 500 Internal Server Error"}}) {
    SCOPED_TRACE(c.status);
    platform.set_route("PUT /runtime/v1/catalog", {{"status", c.status}});
    // A runtime for each case; the platform stays and only its answer changes.
    support::Runtime rt{1};
    auto reported = rt.block_on(state(platform.url()).re_report_catalog());
    if (c.error) {
      ASSERT_FALSE(reported);
      EXPECT_EQ(reported.error().full(), c.error);
    } else {
      EXPECT_TRUE(reported) << reported.error().full();
    }
  }
}

// Holds the report lock, starts two reports and checks that neither reaches the platform until the
// lock is released.
TEST_F(Management, ReReportsWaitForTheReportLockInTurn) {
  test::FakePlatform platform;
  auto shared = state(platform.url());
  // A value the count wouldn't give, so the check for 0 fails if the coroutine never got as far as
  // counting.
  std::size_t while_held = 99;
  runtime.block_on([&]() -> asio::awaitable<void> {
    auto held = co_await shared.report_lock.lock();
    auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 2; ++i) {
      // Each task carries its own copy of the state and depends on nothing in this frame. The
      // copies share one lock, or the reports wouldn't wait for `held`.
      asio::co_spawn(
          executor,
          [shared]() -> asio::awaitable<void> { (void)co_await shared.re_report_catalog(); },
          asio::detached);
    }
    // Gives both tasks time to reach the lock. A timer is awaited instead of sleeping, so the io
    // thread stays free to run them.
    asio::steady_timer pause(executor, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    auto count = [&] { return platform.requests().size(); };
    auto counting = support::await_blocking(count);
    while_held = co_await std::move(counting);
    // Released by hand before the wait below. Left to the end of the scope, the reports could not
    // start while this coroutine waits for them.
    held.unlock();
    auto wait_for_both = [&] {
      (void)test::eventually([&] { return platform.requests().size() >= 2; });
    };
    auto waiting = support::await_blocking(wait_for_both);
    co_await std::move(waiting);
  }());
  EXPECT_EQ(while_held, 0u);
  EXPECT_EQ(platform.requests("PUT /runtime/v1/catalog").size(), 2u);
}

TEST_F(Management, TheReReportLoopReportsAtOnceThenEveryInterval) {
  test::FakePlatform platform;
  auto clock = std::make_shared<test::ManualClock>();
  std::size_t first = 0, second = 0;
  runtime.block_on([&]() -> asio::awaitable<void> {
    // The clock stands still until the test moves it, so the interval of 30 seconds passes without
    // real waiting.
    auto starting = spawn(config("127.0.0.1:0", "mgmt-token", platform.url()),
                          {clock, std::chrono::seconds(30)});
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started && *started);
    auto steps = [&] {
      auto count = [&] { return platform.requests("PUT /runtime/v1/catalog").size(); };
      // Once the loop has gone to sleep for the second time, the first report is done and the
      // count can be read without a race.
      EXPECT_TRUE(clock->wait_for_sleeps(2));  // the immediate tick, then the wait for the next
      first = count();
      // 29 of the 30 seconds. The short real pause after it gives a report that came too early the
      // time to show up.
      clock->advance(std::chrono::seconds(29));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(count(), first);
      // The last second makes 30 and the report is due. Waiting for the third sleep makes sure
      // that it has been sent before it is counted.
      clock->advance(std::chrono::seconds(1));
      EXPECT_TRUE(clock->wait_for_sleeps(3));
      second = count();
    };
    auto stepping = support::await_blocking(steps);
    co_await std::move(stepping);
  }());
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
}

}  // namespace
}  // namespace velmor::management

namespace velmor::management {
namespace {

namespace http = support::http;
namespace stdfs = std::filesystem;

// Well-formed, so it passes the UUID check of a path and reaches the lookup behind it; the tests
// use it there as an id that isn't known.
constexpr const char* kId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
const http::Header kToken{"Authorization", "Bearer mgmt-token"};
const http::Header kJson{"Content-Type", "application/json"};

// Asks the routes without a socket. The base is built first and the members in order, so `state`
// finds its registry and store ready and the platform already has a URL.
struct Routes : Management {
  test::FakePlatform platform;
  ManagementState shared = state(platform.url());

  // The default headers have the token and the JSON content type. A caller that passes its own
  // list replaces both, which is how the tests leave one of them out.
  http::ServerResponse ask(std::string method, std::string path, std::string body = {},
                           std::vector<http::Header> headers = {kToken, kJson}) {
    return test_routes::answer_in_own_loop(
        shared, {std::move(method), std::move(path), {}, std::move(headers), std::move(body)});
  }
  // Parsing doesn't throw: a body that isn't JSON becomes a discarded value, so a wrong answer
  // ends in failed expectations with its text printed, not in an exception.
  json ask_json(std::string method, std::string path, std::string body = {}, int status = 200) {
    auto answer = ask(std::move(method), std::move(path), std::move(body));
    EXPECT_EQ(answer.status, status) << answer.body;
    return json::parse(answer.body, nullptr, false);
  }
  // Counts from the start of the test and is never reset, refused reports included. The tests
  // compare it with a running total.
  std::size_t reports() { return platform.requests("PUT /runtime/v1/catalog").size(); }
};

std::string skill_source(const std::string& location) {
  json source;
  source["kind"] = "local_directory";
  source["location"] = location;
  json body;
  body["source"] = source;
  return body.dump();
}

// Names are compared exactly, so they must be given in the lower case the routes write. A missing
// header gives no value, which differs from an empty one.
std::optional<std::string> header(const http::ServerResponse& response, std::string_view name) {
  for (const auto& h : response.headers) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Fixes the order in which a request is judged: route and method, then the path id, then content
// type and body, and the token last. A request that fails twice gets the answer of the earlier
// step.
TEST_F(Routes, AnswersGivenBeforeAnyHandler) {
  const std::string enabled = std::string("/capability-manager/capabilities/") + kId + "/enabled";
  const std::string text = "text/plain; charset=utf-8";
  struct Case {
    std::string method;
    std::string path;
    std::vector<http::Header> headers;
    std::string body;
    int status;
    std::string answer;
    std::optional<std::string> allow = std::nullopt;
    std::optional<std::string> content_type = std::nullopt;
  };
  // In the token rows the scheme is case-sensitive, takes one space and allows nothing after the
  // token, and a first bad Authorization header isn't made good by a second. The last row's
  // `+json` type counts as JSON, so it gets as far as 401. Column 12 in the row before it is the
  // digit itself, after the 11 characters of `{"enabled":`.
  const std::vector<Case> cases = {
      {"GET", "/capabilities", {}, "", 401, kUnauthorized},
      {"GET", "/capabilities", {{"Authorization", "Bearer other"}}, "", 401, kUnauthorized},
      {"GET", "/capabilities", {{"authorization", "bearer mgmt-token"}}, "", 401, kUnauthorized},
      {"GET", "/capabilities", {{"Authorization", "Bearer  mgmt-token"}}, "", 401, kUnauthorized},
      {"GET", "/capabilities", {{"Authorization", "Bearer mgmt-token\n"}}, "", 401, kUnauthorized},
      {"GET", "/capabilities", {{"Authorization", "Bearer"}, kToken}, "", 401, kUnauthorized},
      {"HEAD", "/capabilities", {}, "", 401, ""},
      {"GET", "/capabilities/", {kToken}, "", 404, ""},
      {"GET", "/nothing", {kToken}, "", 404, ""},
      {"POST", "/capabilities", {kToken}, "", 405, "", "GET,HEAD"},
      {"PUT",
       std::string("/capability-manager/capabilities/") + kId,
       {kToken},
       "",
       405,
       "",
       "DELETE"},
      {"POST", enabled, {kToken, kJson}, R"({"enabled":true})", 405, "", "PUT"},
      {"DELETE",
       "/capability-manager/capabilities/not-a-uuid",
       {},
       "",
       400,
       "Invalid URL: Cannot parse `capability_id` with value `not-a-uuid`: UUID parsing failed: "
       "invalid character: found `n` at 1",
       std::nullopt,
       text},
      {"GET",
       "/artifacts/%FF",
       {},
       "",
       400,
       "Invalid URL: Invalid UTF-8 in `artifact_id`",
       std::nullopt,
       text},
      // The path id comes before the body, the body before the token.
      {"PUT",
       "/capability-manager/capabilities/0123/enabled",
       {},
       "{",
       400,
       "Invalid URL: Cannot parse `capability_id` with value `0123`: UUID parsing failed: invalid "
       "length: found 4"},
      {"PUT",
       enabled,
       {},
       R"({"enabled":true})",
       415,
       "Expected request with `Content-Type: application/json`",
       std::nullopt,
       text},
      {"PUT",
       enabled,
       {{"Content-Type", "text/json"}},
       R"({"enabled":true})",
       415,
       "Expected request with `Content-Type: application/json`"},
      {"PUT",
       enabled,
       {kJson},
       "{",
       400,
       "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1",
       std::nullopt,
       text},
      {"PUT",
       enabled,
       {kJson},
       R"({"enabled":1})",
       422,
       "Failed to deserialize the JSON body into the target type: enabled: invalid type: integer "
       "`1`, expected a boolean at line 1 column 12",
       std::nullopt,
       text},
      {"PUT",
       enabled,
       {{"Content-Type", "application/merge-patch+json; charset=utf-8"}},
       R"({"enabled":true})",
       401,
       kUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    auto answer = ask(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // Compared in each row, so a row that names no methods also asserts that the header is absent.
    EXPECT_EQ(header(answer, "allow"), c.allow);
    if (c.content_type) {
      EXPECT_EQ(header(answer, "content-type"), c.content_type);
    }
    // The server answers a request without the token at once, and the same.
    const http::ServerRequest request{c.method, c.path, {}, c.headers, c.body};
    // `answer_without_token` answers without the state, so it must agree with the full route on
    // status, body and both headers. A difference would let the two ways drift apart.
    if (!token_accepted(request, "mgmt-token")) {
      const auto at_once = answer_without_token(request);
      EXPECT_EQ(at_once.status, answer.status);
      EXPECT_EQ(at_once.body, answer.body);
      EXPECT_EQ(header(at_once, "allow"), header(answer, "allow"));
      EXPECT_EQ(header(at_once, "content-type"), header(answer, "content-type"));
    }
  }
  // Nothing here got as far as a handler that changes state, so no report went out.
  EXPECT_EQ(reports(), 0u);
}

// A path answers a wrong method with 405 and its own methods, before any id or body is read;
// a literal segment is the path's own route even where a parameter route would fit it too.
TEST_F(Routes, AWrongMethodIsAnsweredWithThePathsMethods) {
  const std::string plugin = std::string("/capability-manager/plugins/") + kId;
  const std::string marketplace = std::string("/capability-manager/marketplaces/") + kId;
  struct Case {
    std::string method;
    std::string path;
    std::string allow;
  };
  // HEAD is listed wherever GET is and refused where only POST is taken. The last row's plugin id
  // is no UUID and still gets 405, since the method is judged before the id.
  const std::vector<Case> cases = {
      {"GET", "/capability-manager/plugins/inspect", "POST"},
      {"DELETE", "/capability-manager/plugins/inspect", "POST"},
      {"HEAD", "/capability-manager/plugins/inspect", "POST"},
      {"PUT", "/capability-manager/plugins/inspect", "POST"},
      {"GET", "/capability-manager/plugins/install", "POST"},
      {"DELETE", "/capability-manager/plugins/install", "POST"},
      {"GET", "/capability-manager/plugins/auto-update", "POST"},
      {"DELETE", "/capability-manager/plugins/auto-update", "POST"},
      {"POST", plugin, "GET,HEAD,DELETE"},
      {"PUT", plugin, "GET,HEAD,DELETE"},
      {"GET", plugin + "/update", "POST"},
      {"POST", plugin + "/enabled", "PUT"},
      {"GET", plugin + "/update-policy", "PUT"},
      {"PUT", marketplace + "/enabled", "POST"},
      {"GET", marketplace + "/refresh", "POST"},
      {"GET", marketplace, "DELETE"},
      {"GET", marketplace + "/plugins/inspect", "POST"},
      {"GET", "/capability-manager/marketplaces", "POST"},
      {"DELETE", "/capability-manager", "GET,HEAD"},
      {"GET", "/capability-manager/skills/inspect", "POST"},
      {"GET", "/capability-manager/skills/install", "POST"},
      {"GET", "/capability-manager/mcp-connectors/inspect", "POST"},
      {"GET", "/capability-manager/mcp-connectors/install", "POST"},
      {"GET", "/capability-manager/requirements/preflight", "POST"},
      {"GET", "/capability-manager/requirements/mcp-preflight", "POST"},
      {"GET", "/workspace-directories/ensure", "POST"},
      {"PUT", std::string("/artifacts/") + kId, "GET,HEAD"},
      {"GET", "/capability-manager/plugins/not-a-plugin/enabled", "PUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto answer = ask(c.method, c.path);
    EXPECT_EQ(answer.status, 405);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(header(answer, "allow"), c.allow);
  }
  // The parameter route still takes every other segment, and refuses one that is not an id.
  auto other = ask("GET", "/capability-manager/plugins/inspection", "", {kToken});
  // `inspection` merely begins like the literal segment `inspect`. It is matched as a whole, falls
  // to the route with the id and fails there with 400, not 405.
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.body,
            "Invalid URL: Cannot parse `plugin_id` with value `inspection`: UUID parsing failed: "
            "invalid character: found `i` at 1");
  EXPECT_EQ(reports(), 0u);
}

// The body is dropped but the content type stays, so a client can learn from HEAD what GET would
// send.
TEST_F(Routes, HeadAnswersAsGetWithoutTheBody) {
  auto get = ask("GET", "/capabilities");
  auto head = ask("HEAD", "/capabilities");
  EXPECT_EQ(get.status, 200);
  EXPECT_FALSE(get.body.empty());
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(header(head, "content-type"), header(get, "content-type"));
}

// Whatever a request sends, an answer quotes at most a kibibyte of it, cut on a character
// boundary and marked, and says otherwise what it always says.
TEST_F(Routes, AnAnswerQuotesAtMostAKibibyteOfWhatTheRequestSent) {
  // Exactly the most an answer may quote. The ellipsis added to it is outside the count.
  const std::string kib(1024, 'z');
  const std::string cut = kib + "\u2026";
  const std::string field_name(2'000'000, 'z');
  const std::string segment(60'000, 'z');
  // One byte, then two-byte characters: the kibibyte ends inside one, which is left out whole.
  std::string policy = "a";
  // 1 byte and 511 two-byte characters make 1,023. The next character would take bytes 1,024 and
  // 1,025, so it is dropped whole and the quote is one byte short of the limit.
  for (int i = 0; i < 30'000; ++i) policy += "\u00e9";
  std::string policy_cut = "a";
  for (int i = 0; i < 511; ++i) policy_cut += "\u00e9";
  policy_cut += "\u2026";
  // The leading slash counts as part of the quote, so the expected text has the slash and 1,023
  // letters.
  const std::string location = "/" + segment;
  const std::string text = "text/plain; charset=utf-8";
  const std::string shape = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::vector<http::Header> headers;
    std::string body;
    int status;
    std::string answer;
  };
  // The columns still refer to the full input, not to the cut quote. The field name adds 3 for its
  // brace and two quotes; the policy adds 12, for the 11 bytes before it and the closing quote,
  // counted in bytes. The number ends at 60,013: 11 bytes before it, `1.` and 60,000 digits, of
  // which the quote keeps 1,022.
  const std::vector<Case> cases = {
      {"an unknown field name of 2 MB, without the token",
       "POST",
       "/capability-manager/requirements/preflight",
       {kJson},
       "{\"" + field_name + "\":1}",
       422,
       shape + "unknown field `" + cut + "`, expected `identities` at line 1 column " +
           std::to_string(field_name.size() + 3)},
      {"a path segment of 60 KB, without the token",
       "GET",
       "/capability-manager/plugins/" + segment,
       {},
       "",
       400,
       "Invalid URL: Cannot parse `plugin_id` with value `" + cut +
           "`: UUID parsing failed: invalid character: found `z` at 1"},
      {"a long name outside a fixed set, without the token",
       "PUT",
       std::string("/capability-manager/plugins/") + kId + "/update-policy",
       {kJson},
       "{\"policy\":\"" + policy + "\"}",
       422,
       shape + "policy: unknown variant `" + policy_cut +
           "`, expected one of `auto`, `manual`, `pinned` at line 1 column " +
           std::to_string(policy.size() + 12)},
      {"a long number where a boolean belongs, without the token",
       "PUT",
       std::string("/capability-manager/capabilities/") + kId + "/enabled",
       {kJson},
       "{\"enabled\":1." + std::string(60'000, '5') + "}",
       422,
       shape + "enabled: invalid type: floating point `1." + std::string(1022, '5') +
           "\u2026`, expected a boolean at line 1 column 60013"},
      {"an unreadable location of 60 KB, with the token",
       "POST",
       "/capability-manager/plugins/inspect",
       {kToken, kJson},
       json{{"source", {{"kind", "local_archive"}, {"location", location}}}}.dump(),
       422,
       json{{"error",
             {{"code", "plugin_source_unavailable"},
              {"reason", "/" + kib.substr(1) + "\u2026: File name too long"}}}}
           .dump()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = ask(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.answer);
    // A plain ceiling beside the exact texts: inputs of up to 2 MB must not make the answers grow.
    EXPECT_LT(answer.body.size(), 4096u);
  }
  EXPECT_EQ(reports(), 0u);
}

// The inventory reads marketplace sources and indexes, and a failure has its own code for each, so
// an operator can tell which files to look at.
TEST_F(Routes, InventoryNamesWhichMarketplaceStoreFailed) {
  const auto marketplaces = stdfs::path(tmp.path()) / "capabilities/library/marketplaces";
  // Shows that the inventory works before anything is damaged, so the errors below come from the
  // files written here.
  ASSERT_EQ(ask("GET", "/capability-manager").status, 200);
  // A damaged index leaves the sources readable: the failure is the index's, not the registry's.
  std::ofstream(marketplaces / "indexes" / "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.json") << "{";
  auto broken_index = ask_json("GET", "/capability-manager", "", 500);
  EXPECT_EQ(broken_index["error"]["code"], "marketplace_index_failed");
  // Now both stores are damaged and the answer names the registry: a broken source hides the
  // broken index.
  std::ofstream(marketplaces / "sources" / "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.json") << "{";
  auto broken_source = ask_json("GET", "/capability-manager", "", 500);
  EXPECT_EQ(broken_source["error"]["code"], "marketplace_registry_failed");
}

// Takes one skill from inspection through installation, disabling and blocking to removal. The
// steps build on one another, and the running count of reports shows which of them tell the
// platform.
TEST_F(Routes, SkillLifecycleThroughTheStateRoutes) {
  const auto dir =
      capabilities::test_fixtures::make_skill(stdfs::path(tmp.path()) / "src", "helper");
  auto inspected =
      ask_json("POST", "/capability-manager/skills/inspect", skill_source(dir.string()));
  ASSERT_TRUE(inspected.is_object());
  EXPECT_EQ(inspected["name"], "helper");
  // A local directory has no commit or reference; both are sent as null, not left out.
  EXPECT_EQ(inspected["resolved_commit"], nullptr);
  EXPECT_EQ(inspected["source"]["reference"], nullptr);
  const std::string inspection = inspected["inspection_id"];
  const std::string digest = inspected["content_digest"];

  // A wrong digest is refused but doesn't use up the inspection: the next request installs from
  // the same one.
  auto wrong =
      ask_json("POST", "/capability-manager/skills/install",
               json{{"inspection_id", inspection}, {"expected_content_digest", "x"}}.dump(), 422);
  EXPECT_EQ(wrong,
            json::parse(R"({"error":{"code":"skill_install_failed","reason":)"
                        R"("Skill inspection identity or expected digest does not match"}})"));
  auto installed =
      ask_json("POST", "/capability-manager/skills/install",
               json{{"inspection_id", inspection}, {"expected_content_digest", digest}}.dump());
  EXPECT_EQ(installed["content_digest"], digest);
  EXPECT_EQ(installed["enabled"], true);
  const std::string id = installed["id"];
  // Neither the inspection nor the refused installation changed the offered skills, so the one
  // report is from the installation.
  EXPECT_EQ(reports(), 1u);
  // A successful installation uses up its inspection, so the same request a second time finds
  // none.
  auto again = ask_json(
      "POST", "/capability-manager/skills/install",
      json{{"inspection_id", inspection}, {"expected_content_digest", digest}}.dump(), 422);
  EXPECT_EQ(again["error"]["reason"], "Skill inspection is unavailable");

  auto report = ask_json("GET", "/capabilities");
  EXPECT_EQ(report["standalone_skills"],
            json::parse(R"([{"content_digest":")" + digest +
                        R"(","description":"A skill called helper","identity":")" +
                        installed["identity"].get<std::string>() +
                        R"(","name":"helper","provenance":"direct","version":"local"}])"));
  auto inventory = ask("GET", "/capability-manager");
  ASSERT_EQ(inventory.status, 200);
  // The plain `json` type sorts its keys. The ordered one keeps them as they were sent, which the
  // comparison of the order needs.
  auto ordered = nlohmann::ordered_json::parse(inventory.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"library_path", "skills", "mcp_connectors", "plugins",
                                            "marketplaces", "marketplace_plugins",
                                            "contributed_mcp_configurations", "source_tools"}));
  EXPECT_EQ(ordered["library_path"], (stdfs::path(tmp.path()) / "capabilities/library").string());
  ASSERT_EQ(ordered["skills"].size(), 1u);
  EXPECT_EQ(ordered["skills"][0]["id"], id);
  EXPECT_EQ(ordered["plugins"], nlohmann::ordered_json::array());

  auto preflight = ask_json("POST", "/capability-manager/requirements/preflight",
                            json{{"identities", {installed["identity"]}}}.dump());
  ASSERT_EQ(preflight.size(), 1u);
  EXPECT_EQ(preflight[0]["status"], "ready");
  // Naming one identity twice is refused as a whole, though the same identity alone was just
  // reported as ready.
  ask_json("POST", "/capability-manager/requirements/preflight",
           json{{"identities", {installed["identity"], installed["identity"]}}}.dump(), 422);

  const std::string base = "/capability-manager/capabilities/" + id;
  // The answer to a change is just the id, so a client that wants the new state has to ask for it.
  EXPECT_EQ(ask_json("PUT", base + "/enabled", R"({"enabled":false})"), json({{"id", id}}));
  // The body is an array standing for the record's single field, read by position.
  EXPECT_EQ(ask_json("PUT", base + "/security-blocked", R"([true])"),
            json({{"id", id}, {"security_blocked", true}}));
  EXPECT_EQ(ask_json("PUT", base + "/update-policy", R"({"policy":"manual"})"), json({{"id", id}}));
  EXPECT_EQ(reports(), 3u);  // install, enabled, security-blocked
  // A disabled or blocked skill is not offered to Runs.
  EXPECT_EQ(ask_json("GET", "/capabilities")["standalone_skills"], json::array());
  preflight = ask_json("POST", "/capability-manager/requirements/preflight",
                       json{{"identities", {installed["identity"]}}}.dump());
  // The skill is disabled and blocked at once, and the block is the status that is reported.
  EXPECT_EQ(preflight[0]["status"], "security_blocked");

  EXPECT_EQ(ask_json("DELETE", base), json({{"id", id}}));
  // The removal adds the fourth report; the preflights and the reads in between added none.
  EXPECT_EQ(reports(), 4u);
  EXPECT_EQ(ask_json("GET", "/capability-manager")["skills"], json::array());

  // `reason` is JSON so that a row can expect null as well as a text.
  struct Refusal {
    std::string method, path, body, code;
    json reason;
  };
  const std::string unknown = std::string("/capability-manager/capabilities/") + kId;
  // The first row removes the skill that was just removed, and the next three name a well-formed
  // id that was never installed. The last points the inspection to a directory that isn't there.
  for (const auto& r : std::vector<Refusal>{
           {"DELETE", base, "", "capability_remove_failed", nullptr},
           {"PUT", unknown + "/enabled", R"({"enabled":true})", "capability_enablement_failed",
            nullptr},
           {"PUT", unknown + "/security-blocked", R"({"blocked":true})",
            "capability_security_block_failed", "Package is not installed"},
           {"PUT", unknown + "/update-policy", R"({"policy":"pinned"})",
            "capability_update_policy_failed", nullptr},
           {"POST", "/capability-manager/skills/inspect", skill_source("/no/such/skill"),
            "skill_inspection_failed", nullptr},
       }) {
    SCOPED_TRACE(r.method + " " + r.path);
    auto answer = ask_json(r.method, r.path, r.body, 422);
    EXPECT_EQ(answer["error"]["code"], r.code);
    // For a failed inspection the wording isn't fixed, just that there is a reason.
    if (r.code == "skill_inspection_failed") {
      EXPECT_TRUE(answer["error"]["reason"].is_string());
    } else {
      EXPECT_EQ(answer["error"]["reason"], r.reason);
    }
  }
  // Still four: a refused change sends no report.
  EXPECT_EQ(reports(), 4u);
}

// The report comes after the change and can't undo it: both changes answer 200 although the
// platform refuses each report.
TEST_F(Routes, AStateChangeStandsWhenItsReReportFails) {
  const auto dir =
      capabilities::test_fixtures::make_skill(stdfs::path(tmp.path()) / "src", "helper");
  auto inspected =
      ask_json("POST", "/capability-manager/skills/inspect", skill_source(dir.string()));
  // Set after the inspection and left in place, so the reports of the installation and of the
  // disabling both fail.
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 500}});
  json install;
  install["inspection_id"] = inspected["inspection_id"];
  install["expected_content_digest"] = inspected["content_digest"];
  auto installed = ask_json("POST", "/capability-manager/skills/install", install.dump());
  const std::string id = installed["id"];
  EXPECT_EQ(ask_json("PUT", "/capability-manager/capabilities/" + id + "/enabled",
                     R"({"enabled":false})"),
            json({{"id", id}}));
  // Read back from the store, to show that the second change was kept and not merely answered.
  auto skills = ask_json("GET", "/capability-manager")["skills"];
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0]["enabled"], false);
}

// Points HOME to another directory for as long as the object lives. The environment belongs to the
// whole process, so nothing else may count on HOME meanwhile.
struct HomeDir {
  explicit HomeDir(const stdfs::path& home) {
    // Copied into a string at once, because a later `setenv` may invalidate the pointer that
    // `getenv` returned.
    if (const char* old = std::getenv("HOME")) saved = old;
    stdfs::create_directories(home);
    setenv("HOME", home.c_str(), 1);
  }
  ~HomeDir() {
    // A HOME that wasn't set is removed again, not left as an empty string, which programs would
    // treat differently.
    if (saved) {
      setenv("HOME", saved->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  std::optional<std::string> saved;
};

// The opposite of the other state changes: here a failed report fails the request, with 502, since
// the caller needs the server to know the binding.
TEST_F(Routes, EnsuringAWorkspaceMustReachTheServer) {
  HomeDir home(stdfs::path(tmp.path()) / "home");
  const std::string body = json{{"workspace_id", kId}}.dump();
  platform.set_route("PUT /runtime/v1/catalog", {{"status", 500}});
  auto failed = ask("POST", "/workspace-directories/ensure", body);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"error":{"code":"catalog_report_failed","reason":null}})");

  platform.set_route("PUT /runtime/v1/catalog", {{"status", 200}});
  auto first = ask_json("POST", "/workspace-directories/ensure", body);
  auto second = ask_json("POST", "/workspace-directories/ensure", body);
  // Asking again for the same workspace gives the same binding and path, so a client may repeat
  // the request after a failure.
  EXPECT_EQ(first, second);
  ASSERT_TRUE(first.contains("directory_binding_id"));
  EXPECT_TRUE(stdfs::is_directory(first["display_path"].get<std::string>()));
  // One for the failed attempt and one for each of the two that succeeded; a repeat that creates
  // nothing new still reports.
  EXPECT_EQ(reports(), 3u);
  const json binding = {{"directory_binding_id", first["directory_binding_id"]}, {"ready", true}};
  // Looks at the last report: the platform gets the id and the readiness but not the local path.
  EXPECT_EQ(json::parse(platform.requests("PUT /runtime/v1/catalog")
                            .back()["body"]
                            .get<std::string>())["capabilities"]["directory_bindings"],
            json::array({binding}));
  // Readiness is worked out when it is asked for. With the directory gone the binding stays listed
  // and is no longer ready.
  stdfs::remove_all(first["display_path"].get<std::string>());
  EXPECT_EQ(ask_json("GET", "/capabilities")["directory_bindings"][0]["ready"], false);
}

TEST_F(Routes, ArtifactsAreServedOnlyWhileTheirBytesMatch) {
  auto artifacts = *runs::ArtifactStore::open(stdfs::path(tmp.path()) / "artifacts");
  // The fixture's state starts without an artifact store, so the routes need this one before the
  // first request.
  shared.artifacts = artifacts;
  const auto out = stdfs::path(tmp.path()) / "out";
  stdfs::create_directories(out);
  test::write_file((out / "a.txt").string(), "alpha\0bytes");
  // The store takes its own copy from `out` and hands back a record whose new id is what the route
  // is asked for.
  auto records = artifacts->snapshot(*Uuid::parse(kId), protocol::ArtifactDelivery::host_local, out,
                                     {{"a", "a.txt"}});
  ASSERT_TRUE(records) << records.error().full();
  // The snapshot alone isn't the last step: host-local artifacts are acknowledged here before they
  // are served.
  ASSERT_TRUE(artifacts->acknowledge_host_local(*records));
  const std::string path = "/artifacts/" + (*records)[0].id.to_string();

  auto served = ask("GET", path);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "alpha\0bytes");
  EXPECT_EQ(header(served, "content-type"), "application/octet-stream");

  // Changes the stored copy behind the store's back. The record is still there, so only a check of
  // the bytes at serving time can notice.
  test::write_file((artifacts->root() / "bytes" / (*records)[0].id.to_string()).string(), "ALPHA");
  const std::string not_found = R"({"error":{"code":"artifact_not_found","reason":null}})";
  // The altered artifact and an id that was never stored get the same 404, so the answer doesn't
  // reveal which of the two it was.
  for (const auto& p : {path, std::string("/artifacts/") + kId}) {
    auto answer = ask("GET", p);
    EXPECT_EQ(answer.status, 404);
    EXPECT_EQ(answer.body, not_found);
  }
}

}  // namespace
}  // namespace velmor::management
