#include "support/http_server.hpp"

#include "support/allocator.hpp"
#include "support/byte_budget.hpp"
#include "support/daemon_stop.hpp"
#include "support/http_connections.hpp"
#include "support/http_request_reader.hpp"
#include "support/log.hpp"
#include "support/tcp_connection_facts.hpp"
#include "support/tcp_sockets.hpp"
#include "support/url_target.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <typeinfo>
#include <unordered_map>
#include <utility>

namespace velmor::support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// A body or answer this large counts as large work until its answer is written: once such work
// goes quiet, the memory it freed goes back to the system.
constexpr std::size_t kLargeBody = 64 * 1024;

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return "[" + address.to_string() + "]:" + std::to_string(endpoint.port());
  return address.to_string() + ":" + std::to_string(endpoint.port());
}

// An answer as it goes out: its head, built here rather than by Beast's write operation so that
// anything that throws while it is assembled does so in the connection's own coroutine, then its
// body, the handler's own string, never copied.
struct Answer {
  std::string head;
  std::string body;
};

Answer serialize(ServerResponse response, unsigned version, bool keep_alive) {
  bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(response.status), version};
  for (const auto& h : response.headers) out.insert(h.name, h.value);
  out.body() = std::move(response.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  bhttp::response_serializer<bhttp::string_body> serializer(out);
  serializer.split(true);
  Answer answer;
  beast::error_code ec;
  // A body sent as is follows its head; any other (chunked, which a handler's own fields might
  // ask for) is serialized whole.
  const auto done = [&] {
    return out.chunked() ? serializer.is_done() : serializer.is_header_done();
  };
  while (!ec && !done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t used = 0;
      for (const auto& buffer : beast::buffers_range_ref(buffers)) {
        answer.head.append(static_cast<const char*>(buffer.data()), buffer.size());
        used += buffer.size();
      }
      serializer.consume(used);
    });
  }
  if (!out.chunked()) answer.body = std::move(out.body());
  return answer;
}

// What a request without the credential keeps of its head while it waits: the answer the
// handler owes it may follow its method, target and content type, never its other fields.
void keep_what_a_refusal_needs(ServerRequest& head) {
  std::vector<Header> kept;
  for (auto& field : head.headers) {
    if (iequals(field.name, "content-type")) {
      kept.push_back(std::move(field));
      break;
    }
  }
  head.headers = std::move(kept);
}

// Cancels `disconnected` when the client's connection fails (it reset or vanished) while a
// request is handled; then waits until it is cancelled itself. A client that only closed its
// sending side may still be reading: it gets its answer and its work, so an end of stream alone
// cancels nothing, and from then on only an error on the socket does. Bytes of a next request
// sent early end the watch without a word: the connection is alive.
asio::awaitable<void> notice_hang_up(tcp::socket& socket, CancellationToken disconnected) {
  bool failed = false;
  while (true) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      failed = true;
      break;
    }
    char byte;
    const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) break;
    if (peeked < 0) {
      // Nothing to read: the readiness was the request's own. The reactor acts on what its
      // last poll saw, and on a busy machine that may come after the read that took the bytes.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      failed = true;
      break;
    }
    // Nothing more will come to read; while the handler works the server sends nothing, so
    // the socket reports an error or a hang-up only when the client reset it.
    auto [error] = co_await socket.async_wait(tcp::socket::wait_error, use_tuple);
    if (error == asio::error::operation_aborted) co_return;
    failed = true;
    break;
  }
  if (failed) disconnected.cancel();
  const CancellationToken never;
  co_await never.cancelled();
}

// Watches for the client's hang-up while a request is handled, as notice_hang_up; ends by itself
// when the connection's pending operations are cancelled (it was closed for room) or at
// `deadline`, when there is one.
asio::awaitable<void> watch_for_hang_up(tcp::socket& socket, CancellationToken disconnected,
                                        std::optional<Clock::time_point> deadline) {
  auto noticing = notice_hang_up(socket, std::move(disconnected));
  if (!deadline) {
    co_await std::move(noticing);
    co_return;
  }
  asio::steady_timer timer(socket.get_executor(), *deadline);
  auto expiring = timer.async_wait(use_tuple);
  co_await (std::move(noticing) || std::move(expiring));
}

// Warns of a head or trailer closed for its many fields or its length.
void warn_of_bounds(Connections& connections, ReadEnd end) {
  if (end == ReadEnd::fields_bound) {
    connections.warn_of_closed_head("has more than " + std::to_string(kHeadFields) + " fields");
  } else if (end == ReadEnd::bytes_bound) {
    connections.warn_of_closed_head("is longer than " + std::to_string(kHeadBytes) + " bytes");
  }
}

// A share of the tokenless budget for a body of `bytes`, or none when the connection was closed
// for room or by its deadline, failed, or its client hung up before its request could be whole:
// `missing` bytes of the body (when known) are still to come from the socket. A client that
// half-closes after its whole request keeps its place and gets its answer; one that closed
// altogether looks the same from here, and its deadline ends its wait. While it waits, the
// body's bytes stay unread.
asio::awaitable<std::optional<ByteBudget::Share>> wait_for_share(
    tcp::socket& socket, Connections& connections, std::size_t bytes,
    std::optional<std::size_t> missing) {
  const CancellationToken gone;
  const auto watch = connections.hang_ups->watch(socket.native_handle(), gone);
  const int descriptor = socket.native_handle();
  const auto hanging_up = [&]() -> asio::awaitable<void> {
    auto closing_its_side = gone.cancelled();
    co_await std::move(closing_its_side);
    if (!missing || net::unread_bytes(descriptor) >= *missing) {
      const CancellationToken never;
      auto waiting = never.cancelled();
      co_await std::move(waiting);
    }
  };
  auto acquiring = connections.tokenless_bytes.acquire(bytes);
  // Closing, for room or by the deadline, ends what waits on the socket; so does a connection
  // its client reset.
  auto closing = socket.async_wait(tcp::socket::wait_error, use_tuple);
  auto leaving = hanging_up();
  auto raced = co_await (std::move(acquiring) || std::move(closing) || std::move(leaving));
  if (watch) connections.hang_ups->forget(*watch);
  if (raced.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// Writes `answer` whole; false when the connection failed or was closed. The answer is the
// coroutine's own: a caller's temporary would be gone before the first write.
asio::awaitable<bool> write_all(beast::tcp_stream& stream, Answer answer) {
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(answer.head),
                                                  asio::buffer(answer.body)};
  auto [ec, written] = co_await asio::async_write(stream, buffers, use_tuple);
  (void)written;
  co_return !ec;
}

std::string type_name(const std::exception& e) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

// The bytes of a connection never reach the log: only that it was closed, and the kind of
// failure.
void log_connection_failure(std::string_view stage, std::string_view what) {
  support::log_fields(support::LogLevel::warn,
                      {{"message", "HTTP connection closed after an internal error"},
                       {"stage", stage},
                       {"error", what}});
}

// Logs the exception a handler threw, from inside its catch. A handler's exception text may
// quote the request: only its type is logged.
void log_handler_failure() {
  try {
    throw;
  } catch (const std::exception& e) {
    log_connection_failure("handler", type_name(e));
  } catch (...) {
    log_connection_failure("handler", "unknown exception");
  }
}

// The handler's answer, or none when it threw. It must not throw into the race with the hang-up
// watch: a race waits for one side to succeed, and the watch only ends when cancelled.
asio::awaitable<std::optional<ServerResponse>> handle(const Handler& handler,
                                                      ServerRequest request) {
  try {
    auto handling = handler(std::move(request));
    co_return co_await std::move(handling);
  } catch (...) {
    log_handler_failure();
  }
  co_return std::nullopt;
}

// What `answer` makes of a request, or none when it threw, as `handle`.
std::optional<ServerResponse> answer_at_once(
    const std::function<ServerResponse(const ServerRequest&)>& answer,
    const ServerRequest& request) {
  try {
    return answer(request);
  } catch (...) {
    log_handler_failure();
  }
  return std::nullopt;
}

// Serves the requests of one connection until it closes, fails, idles past its limit, is closed
// for room or sends something it cannot be answered for.
asio::awaitable<void> serve_requests(Connection& connection, Connections& connections,
                                     const Handler& handler, const ServerOptions& options) {
  auto& stream = connection.stream;
  const auto arm = [&](std::chrono::milliseconds limit) {
    connections.set_deadline(
        connection, Clock::now() + (connection.stopping ? options.linger_after_stop : limit));
  };
  auto buffer = request_buffer();
  const std::function<bool()> may_read = [&] { return connections.may_read(connection); };
  const std::function<bool()> no_check;
  while (true) {
    if (!connections.await_request(connection, buffer.size() > 0)) co_return;
    // A request without the credential must be in, and answered, by this same deadline: holding
    // a place with a slow body costs nobody else more than a slow head would.
    const auto head_deadline =
        std::chrono::steady_clock::now() +
        (connection.stopping ? options.linger_after_stop : options.head_timeout);
    const auto arm_head_deadline = [&] {
      if (connection.stopping) {
        arm(options.linger_after_stop);
      } else {
        connections.set_deadline(connection, head_deadline);
      }
    };
    arm_head_deadline();
    RequestReader parser(options.checks_host);
    auto reading_head = parser.read(stream, buffer, RequestReader::Until::head, may_read);
    if (const auto head_end = co_await std::move(reading_head); head_end != ReadEnd::whole) {
      warn_of_bounds(connections, head_end);
      if (head_wait_failed_for_testing) {
        auto waiting = head_wait_failed_for_testing(connection.descriptor);
        co_await std::move(waiting);
      }
      co_return;
    }
    const unsigned version = parser.version();
    auto head = parser.take_head();
    const bool authorized = !options.authorized || options.authorized(head);
    if (authorized) {
      // An authorized request keeps its place, and the rest of it and its answer have the
      // longer limit.
      connections.hold(connection);
      arm(options.idle_timeout);
    } else if (!connections.refuse(connection)) {
      // One without the credential never holds a place: from its body to the last byte of its
      // answer it may be closed for room, and has the head's deadline.
      co_return;
    }
    // A head whose body cannot be told apart from what follows it is answered by the server
    // itself, whoever sent it, and nothing after it is read.
    if (const auto refusal = parser.refusal()) {
      auto answer = options.head_refusal ? options.head_refusal(refusal->status, refusal->text)
                                         : default_head_refusal(*refusal);
      auto writing = write_all(stream, serialize(std::move(answer), version, false));
      co_await std::move(writing);
      co_return;
    }
    if (options.check_head) {
      if (auto refusal = options.check_head(head)) {
        auto writing = write_all(stream, serialize(std::move(*refusal), version, false));
        co_await std::move(writing);
        co_return;
      }
    }
    if (!authorized) keep_what_a_refusal_needs(head);
    // A body declared over the limit is refused before it takes a share or counts as large.
    if (!parser.limit_body(options.max_body)) {
      auto writing = write_all(stream, serialize(options.body_too_large, version, false));
      co_await std::move(writing);
      co_return;
    }
    const auto declared = parser.content_length();
    std::optional<LargeWork> large;
    if (!parser.is_done() && (!declared || *declared >= kLargeBody)) large.emplace();
    std::optional<ByteBudget::Share> share;
    if (!authorized && !parser.is_done()) {
      // A share there is room for is taken at once; only a body that must wait for its share
      // needs its client watched meanwhile.
      const auto bytes = declared.value_or(options.max_body);
      share = connections.tokenless_bytes.try_acquire(bytes);
      if (!share) {
        std::optional<std::size_t> missing;
        if (declared) missing = *declared > buffer.size() ? *declared - buffer.size() : 0;
        auto waiting = wait_for_share(stream.socket(), connections, bytes, missing);
        share = co_await std::move(waiting);
        if (!share) co_return;
      }
    }
    auto reading_body = parser.read(stream, buffer, RequestReader::Until::request,
                                    authorized ? no_check : may_read);
    const auto read_end = co_await std::move(reading_body);
    if (read_end == ReadEnd::body_too_large) {
      auto writing = write_all(stream, serialize(options.body_too_large, version, false));
      co_await std::move(writing);
      co_return;
    }
    if (read_end != ReadEnd::whole) {
      warn_of_bounds(connections, read_end);
      co_return;
    }
    // The whole request is in: it is answered, whoever sent it, unless one without the
    // credential is closed for room meanwhile.
    if (!authorized && !may_read()) co_return;
    ServerRequest request = std::move(head);
    request.body = parser.release_body();
    std::optional<ServerResponse> answer;
    if (!authorized && options.answer_unauthorized) {
      // Answered without waiting: nothing can befall the connection meanwhile, and the head's
      // deadline, still armed, covers the answer too.
      answer = answer_at_once(options.answer_unauthorized, request);
      share.reset();
      if (connection.stopping) arm(options.linger_after_stop);
    } else {
      const CancellationToken disconnected = request.disconnected;
      Connections::clear_deadline(connection);
      auto handling = handle(handler, std::move(request));
      auto watching = watch_for_hang_up(stream.socket(), disconnected,
                                        authorized ? std::nullopt : std::optional(head_deadline));
      auto raced = co_await (std::move(handling) || std::move(watching));
      share.reset();
      // The watch wins only when the connection was closed for room or its deadline passed.
      if (raced.index() != 0) co_return;
      answer = std::move(std::get<0>(raced));
      if (authorized) {
        arm(options.idle_timeout);
      } else {
        arm_head_deadline();
      }
    }
    // After the daemon's stop, an answer may be the stop's own failure: none is sent.
    if (!answer || daemon_stopping()) co_return;
    const bool keep_alive = authorized && parser.keep_alive() && !connection.stopping;
    auto text = serialize(std::move(*answer), version, keep_alive);
    if (!large && text.head.size() + text.body.size() >= kLargeBody) large.emplace();
    if (keep_alive) {
      // Idle from now, not from when this task runs again after the write: on a busy machine
      // that may come after another client that got its answer later has sent its next request,
      // and the longest idle is the one its client has left alone the longest. A client that
      // sends its next request at once keeps its place by its unread bytes.
      connection.finishing_answer = true;
      connections.await_request(connection, buffer.size() > 0);
    }
    auto writing = write_all(stream, std::move(text));
    const bool written = co_await std::move(writing);
    connection.finishing_answer = false;
    if (!written || !keep_alive) co_return;
  }
}

asio::awaitable<void> serve_connection(Registration registration, std::shared_ptr<Handler> handler,
                                       std::shared_ptr<ServerOptions> options) {
  auto& connection = registration.connection();
  // One connection's failure (the parser's or the allocator's exception) ends that connection
  // and nothing else. These texts are the libraries' own, never the request's bytes.
  try {
    auto serving = serve_requests(connection, registration.connections(), *handler, *options);
    co_await std::move(serving);
  } catch (const std::exception& e) {
    log_connection_failure("request", e.what());
  } catch (...) {
    log_connection_failure("request", "unknown exception");
  }
  beast::error_code ignored;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// EMFILE, ENFILE and ENOMEM as everywhere in the daemon, and ENOBUFS, accept's own word for
// memory running out.
bool out_of_resources(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (exhausted_errno(ec.value()) || ec.value() == ENOBUFS);
}

}  // namespace

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::size_t ServerRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.name, name); }));
}

ServerResponse ServerResponse::json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

struct Server::Impl {
  explicit Impl(asio::any_io_executor executor) : acceptor(executor) {}
  tcp::acceptor acceptor;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::bind(asio::any_io_executor executor, std::string_view address) {
  std::string host;
  std::string port;
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("could not resolve to any address");
  host = std::string(address.substr(0, colon));
  port = std::string(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  tcp::resolver resolver(executor);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return fail("could not resolve to any address");
  // Out of descriptors for the moment: the caller may try again.
  bool exhausted = false;
  for (const auto& entry : endpoints) {
    auto impl = std::make_unique<Impl>(executor);
    auto& acceptor = impl->acceptor;
    const auto endpoint = entry.endpoint();
    ec = net::open_acceptor(acceptor, endpoint.protocol());
    exhausted = exhausted || out_of_resources(ec);
    if (ec) continue;
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) continue;
    return Server(std::move(impl));
  }
  return fail(Error("could not resolve to any address",
                    exhausted ? ErrorKind::exhausted : ErrorKind::other));
}

std::string Server::local_address() const {
  boost::system::error_code ec;
  return endpoint_text(impl_->acceptor.local_endpoint(ec));
}

bool Server::is_loopback() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).address().is_loopback();
}

ServerResponse default_body_too_large() {
  return {413,
          {{"Content-Type", "text/plain; charset=utf-8"}},
          "Failed to buffer the request body: length limit exceeded"};
}

ServerResponse default_head_refusal(HeadRefusal refusal) {
  return {
      refusal.status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string(refusal.text)};
}

asio::awaitable<Status> Server::serve(Handler handler) {
  return serve(std::move(handler), ServerOptions{});
}

asio::awaitable<Status> Server::serve(Handler handler, ServerOptions options) {
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  auto shared_options = std::make_shared<ServerOptions>(std::move(options));
  auto executor = impl_->acceptor.get_executor();
  auto connections = std::make_shared<Connections>(executor, shared_options->name, local_address());
  connections->tokenless_bytes = ByteBudget(shared_options->tokenless_body_budget);
  // Whether serving fails or its task is dropped, the connections it opened are stopped with it.
  struct StopOnExit {
    std::shared_ptr<Connections> connections;
    std::chrono::milliseconds linger;
    ~StopOnExit() {
      connections->stop_all(linger);
      connections->hang_ups->stop();
    }
  } stop_on_exit{connections, shared_options->linger_after_stop};
  // The daemon's stop closes every connection at once, unanswered, and any accepted later.
  const StopWaker close_on_stop(
      [connections] { connections->stop_all(std::chrono::milliseconds(0)); });
  asio::steady_timer pause(executor);
  const std::size_t cap = std::max<std::size_t>(shared_options->max_connections, 1);
  asio::steady_timer retry_timer(executor);
  // A shortage is warned about once: it lasts until a second passes without an accept failing
  // for want of descriptors or memory. The accepts that succeed in between, as connections
  // close, do not end it.
  constexpr auto kShortageEnds = std::chrono::seconds(1);
  std::optional<Clock::time_point> last_shortage;
  while (true) {
    auto waiting_for_connection = net::wait_for_connection(impl_->acceptor);
    if (auto waited = co_await std::move(waiting_for_connection); waited) {
      if (waited == asio::error::operation_aborted) co_return fail(Error("listener closed"));
      co_return fail(Error("accept: " + waited.message()));
    }
    // A connection is there: room is made for it now, at the pace connections arrive. Only when
    // every place holds an authorized request, or one that just came or is arriving, does it
    // wait in the listen queue.
    std::optional<Clock::time_point> retry;
    while (!connections->make_room(cap, retry)) {
      auto room = connections->room.wait();
      if (!retry) {
        co_await std::move(room);
        continue;
      }
      retry_timer.expires_at(*retry);
      auto retrying = retry_timer.async_wait(use_tuple);
      co_await (std::move(room) || std::move(retrying));
    }
    auto [ec, socket] = net::take_connection(impl_->acceptor, asio::make_strand(executor));
    if (ec == asio::error::would_block) continue;
    if (ec) {
      if (!out_of_resources(ec)) co_return fail(Error("accept: " + ec.message()));
      // Out of descriptors or memory: the server goes on, but the listen queue stays readable
      // until something frees up, and retrying at once would spin.
      const auto now = Clock::now();
      if (!last_shortage || now - *last_shortage >= kShortageEnds) {
        support::log_fields(support::LogLevel::warn,
                            {{"message",
                              "HTTP server cannot accept: out of descriptors or memory; "
                              "retrying shortly"},
                             {"server", shared_options->name},
                             {"address", local_address()}});
      }
      last_shortage = now;
      pause.expires_after(shared_options->accept_pause);
      auto [paused] = co_await pause.async_wait(use_tuple);
      (void)paused;
      continue;
    }
    auto strand = socket.get_executor();
    // One look at the kernel's record of the connection tells both its age and whether it has
    // sent anything: a refusal costs no more system calls than the accept's own.
    const auto facts = net::accepted_facts(socket.native_handle());
    const auto handshake = Clock::now() - facts.handshake_age;
    if (daemon_stopping()) continue;
    Registration registration(connections, std::make_shared<Connection>(std::move(socket)),
                              handshake, facts.sent_bytes);
    asio::co_spawn(strand,
                   serve_connection(std::move(registration), shared_handler, shared_options),
                   asio::detached);
  }
}

}  // namespace velmor::support::http
