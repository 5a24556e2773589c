#include "support/http_server.hpp"

#include "support/allocator.hpp"
#include "support/async_signal.hpp"
#include "support/byte_budget.hpp"
#include "support/daemon_stop.hpp"
#include "support/log.hpp"
#include "support/tcp_sockets.hpp"
#include "support/url_target.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/intrusive/list.hpp>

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

// The bound of a request head, and of each chunk line and the trailer of a chunked body.
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// A request head holds at most this many field lines, duplicates included. Real clients send a
// few dozen; every line kept costs memory before the credential has been looked at.
constexpr std::size_t kFieldLimit = 256;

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

namespace bi = boost::intrusive;
using ListHook = bi::list_member_hook<bi::link_mode<bi::safe_link>>;
using Clock = std::chrono::steady_clock;

// How long a connection keeps its place, once it waits for a request, before it may be closed
// to make room: a client that connects and sends at once is never closed before it could, even
// when a loaded machine holds it back for tens of milliseconds between the two. For a new
// connection it counts from the handshake, so time spent in the listen queue counts too.
constexpr auto kRoomGrace = std::chrono::milliseconds(50);
// How soon a connection whose bytes wait to be read is looked at again: its own task takes them
// next, and it then holds its place or becomes closable.
constexpr auto kArrivingRecheck = std::chrono::milliseconds(10);

// What a connection has shown of itself, which decides when it may be closed for room.
enum class Standing {
  unproven,  // no authorized request yet: new, or sending a head
  refused,   // sending or being answered a request without the credential
  kept,      // idle after an authorized answer, or sending its next head
};

// One accepted connection. `stream`, `deadline` and `stopping` are touched only on the
// connection's strand; the hooks, `waiting_since`, `grace_from`, `standing`, `buffered`,
// `evicted` and `closed` belong to its server's Connections, under their mutex.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(tcp::socket socket)
      : descriptor(socket.native_handle()),
        stream(std::move(socket)),
        deadline(stream.get_executor(), Clock::time_point::max()) {}
  // Open while the connection is listed; the accepting loop asks it for unread bytes.
  const int descriptor;
  // Its own expiry is never set: `deadline` closes the socket, through Connections, so that a
  // descriptor number freed by a deadline is never taken for this connection's.
  beast::tcp_stream stream;
  asio::steady_timer deadline;
  bool stopping = false;
  // An authorized request's answer is being written: closed for room meanwhile, the connection
  // still finishes it.
  bool finishing_answer = false;
  ListHook open_hook;               // linked while it holds a place under the cap
  ListHook room_hook;               // linked while it may be closed to make room
  Clock::time_point waiting_since;  // orders the room lists
  Clock::time_point grace_from;     // its grace counts from here
  Standing standing = Standing::unproven;
  // Bytes of its next request are already in its own read buffer (a client that pipelines):
  // its request is arriving, as one whose bytes wait in the system's queue. Cleared once its
  // task reads from the socket again.
  bool buffered = false;
  bool evicted = false;
  // Its socket was closed: by its deadline, the server's stop, or for room as a refused request.
  bool closed = false;
};

// How many bytes the client sent wait in the connection's receive queue.
std::size_t unread_bytes(int descriptor) {
  int unread = 0;
  return ::ioctl(descriptor, FIONREAD, &unread) == 0 && unread > 0
             ? static_cast<std::size_t>(unread)
             : 0;
}

// How long ago the handshake of a connection just taken from the listen queue completed, at
// least. The kernel counts the time since the last data received from the handshake on (a
// connection that did send data keeps its place by its unread bytes anyway), in its clock ticks:
// a tick is taken off, so that a connection that has just arrived keeps its whole grace. Zero
// when unknown.
Clock::duration handshake_age(int descriptor) {
  constexpr auto kLongestTick = std::chrono::milliseconds(10);
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_last_data_recv) + sizeof info.tcpi_last_data_recv) {
    return Clock::duration::zero();
  }
  return std::max(std::chrono::milliseconds(info.tcpi_last_data_recv) - kLongestTick,
                  std::chrono::milliseconds::zero());
}

// Tells requests that wait, unread, for their share of the tokenless budget that their client
// has closed its side. The body's bytes make such a socket read as ready whatever the client
// does, and Asio's waits do not tell a half-close apart: it is asked of an epoll set of our own,
// opened at the first watch and closed when serving ends.
class HangUpWatch : public std::enable_shared_from_this<HangUpWatch> {
 public:
  explicit HangUpWatch(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // Cancels `gone` once the client of the open socket `descriptor` closes its side or the
  // connection fails, until `forget` is called with the key returned. None when it cannot be
  // watched (out of descriptors, say, or serving has ended). The caller runs on the socket's
  // strand, so the socket stays open meanwhile.
  std::optional<std::uint64_t> watch(int descriptor, CancellationToken gone) {
    std::lock_guard lock(mutex_);
    if (!set_ && !open_set()) return std::nullopt;
    const auto key = next_key_++;
    epoll_event event{};
    event.events = EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = key;
    const int set = set_->native_handle();
    // A socket watched before (its previous request waited too) is still in the set until it
    // closes: its watch is renewed.
    if (::epoll_ctl(set, EPOLL_CTL_ADD, descriptor, &event) != 0 &&
        (errno != EEXIST || ::epoll_ctl(set, EPOLL_CTL_MOD, descriptor, &event) != 0)) {
      return std::nullopt;
    }
    watched_.emplace(key, std::move(gone));
    return key;
  }

  void forget(std::uint64_t key) {
    std::lock_guard lock(mutex_);
    watched_.erase(key);
  }

  // Serving has ended: the set closes and nothing more is watched.
  void stop() { stopped_.cancel(); }

 private:
  // Under the mutex.
  bool open_set() {
    if (stopped_.is_cancelled()) return false;
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return false;
    auto strand = asio::make_strand(executor_);
    set_.emplace(strand, set);
    asio::co_spawn(strand, run(shared_from_this()), asio::detached);
    return true;
  }

  static asio::awaitable<void> run(std::shared_ptr<HangUpWatch> self) {
    while (true) {
      auto ready = self->set_->async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
      auto stopping = self->stopped_.cancelled();
      auto raced = co_await (std::move(ready) || std::move(stopping));
      if (raced.index() != 0 || std::get<0>(std::get<0>(raced))) break;
      std::array<epoll_event, 32> events{};
      const int count = ::epoll_wait(self->set_->native_handle(), events.data(),
                                     static_cast<int>(events.size()), 0);
      std::lock_guard lock(self->mutex_);
      for (int i = 0; i < count; ++i) {
        const auto found = self->watched_.find(events[static_cast<std::size_t>(i)].data.u64);
        if (found == self->watched_.end()) continue;
        found->second.cancel();
        self->watched_.erase(found);
      }
    }
    std::lock_guard lock(self->mutex_);
    self->set_.reset();
  }

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::optional<asio::posix::stream_descriptor> set_;
  std::unordered_map<std::uint64_t, CancellationToken> watched_;
  std::uint64_t next_key_ = 0;
  CancellationToken stopped_;
};

// The open connections of one serving task: counted against the cap, closed for room in the
// order below, and stopped together when that task ends.
struct Connections : std::enable_shared_from_this<Connections> {
  using OpenList =
      bi::list<Connection, bi::member_hook<Connection, ListHook, &Connection::open_hook>>;
  using RoomList =
      bi::list<Connection, bi::member_hook<Connection, ListHook, &Connection::room_hook>>;

  Connections(asio::any_io_executor executor, std::string server, std::string address)
      : hang_ups(std::make_shared<HangUpWatch>(std::move(executor))),
        server(std::move(server)),
        address(std::move(address)) {}

  std::mutex mutex;
  OpenList open;
  // Closed for room first, longest waiting first: connections whose request came without the
  // credential. Such a request never becomes authorized, while a connection that has sent
  // nothing yet may be a client whose request is on its way.
  RoomList refused;
  // Next, longest waiting first: connections that have sent no whole head yet, once past their
  // grace and with nothing unread.
  RoomList unproven;
  // Closed for room only when none of the above is left, longest idle first: kept-alive
  // connections of clients that have presented an authorized request.
  RoomList kept;
  bool accept_waiting = false;
  // The handshake given to the idle connection accepted last (see `add`).
  Clock::time_point last_handshake{};
  // Raised for an accepting loop waiting for room when a place frees or a connection waits.
  AsyncSignal room;
  // Shared by the bodies of requests without the credential (ServerOptions).
  ByteBudget tokenless_bytes{0};
  const std::shared_ptr<HangUpWatch> hang_ups;
  // For the log: ServerOptions::name and the bound address.
  const std::string server;
  const std::string address;

  ~Connections() {
    refused.clear();
    unproven.clear();
    kept.clear();
    open.clear();
  }

  // Counts a connection that was just accepted, waiting for its first request since its
  // handshake.
  void add(Connection& connection, Clock::time_point handshake) {
    std::lock_guard lock(mutex);
    open.push_back(connection);
    // Connections are accepted in the order their handshakes completed, but the estimate counts
    // in the system's ticks: one accepted a moment later may seem the older, lose its grace
    // first and be closed for room in place of the one that has waited longer. Only those that
    // sent nothing are kept in order: the estimate of one that did counts from its last byte,
    // and would give every idle connection behind it in the queue a grace it has spent already.
    if (unread_bytes(connection.stream.socket().native_handle()) == 0) {
      handshake = std::max(handshake, last_handshake);
      last_handshake = handshake;
    }
    start_waiting(connection, Clock::now(), handshake);
  }

  // Whether one more connection may be taken now: below `cap`, or once a connection is closed
  // for room. A refused request goes at once; any other connection once it has had its grace
  // and has nothing unread. Otherwise `retry` says when to look again, and `room` is raised when
  // a connection ends or starts waiting.
  bool make_room(std::size_t cap, std::optional<Clock::time_point>& retry) {
    std::lock_guard lock(mutex);
    retry.reset();
    // A wait for room that the retry timer ended leaves no stale wake-up behind.
    accept_waiting = false;
    if (open.size() < cap) return true;
    const auto now = Clock::now();
    if (evict_first(refused, now, retry) || evict_first(unproven, now, retry)) return true;
    // A connection still in its grace, or with bytes to read, soon presents a request or becomes
    // closable itself: an authorized client's idle connection goes only when none is left.
    if (unproven.empty() && evict_first(kept, now, retry)) return true;
    accept_waiting = true;
    return false;
  }

  // The connection waits for a request (the last answer may still be on its way out) and may be
  // closed for room from now on, unless bytes of that request are `buffered` already; false when
  // it already was, or is closed.
  bool await_request(Connection& connection, bool buffered) {
    std::lock_guard lock(mutex);
    if (connection.evicted || connection.closed) return false;
    connection.buffered = buffered;
    if (!connection.room_hook.is_linked()) {
      const auto now = Clock::now();
      start_waiting(connection, now, now);
      wake_accept();
    }
    return true;
  }

  // Whether the connection may read from its socket on; false once it was closed for room or
  // closed. What it had buffered was not a whole head: from now on its bytes in the system's
  // queue, if any, keep its place.
  bool may_read(Connection& connection) {
    std::lock_guard lock(mutex);
    connection.buffered = false;
    return !connection.evicted && !connection.closed;
  }

  // The connection's authorized head is in: it keeps its place until it waits again, and waits
  // as a kept connection from then on. One chosen for room while its last bytes were already
  // read takes its place back: it did present its request, and may be one over the cap for it.
  void hold(Connection& connection) {
    std::lock_guard lock(mutex);
    unlink(connection);
    connection.standing = Standing::kept;
    if (connection.evicted && !connection.closed) {
      connection.evicted = false;
      open.push_back(connection);
    }
  }

  // The connection's head is in, without the credential: its request, and its answer, may be
  // closed for room at once; false when it already was.
  bool refuse(Connection& connection) {
    std::lock_guard lock(mutex);
    if (connection.evicted || connection.closed) return false;
    const auto since = connection.waiting_since;
    unlink(connection);
    connection.standing = Standing::refused;
    start_waiting(connection, since, connection.grace_from);
    wake_accept();
    return true;
  }

  // Closes the connection's socket, on its strand, leaving the lists first: from then on its
  // descriptor number may be another connection's, and must not be asked for this one's bytes.
  // Its task ends at its next step.
  void close(Connection& connection) {
    std::lock_guard lock(mutex);
    close_listed(connection, false);
  }

  // Ends, on its strand, a connection that was closed for room. A refused request's is reset:
  // whatever it is doing, its answer included, and whatever the system still holds for it to
  // send, goes at once. Any other is stopped in what it waits for; one that has already read its
  // bytes sees them (`hold`, `may_read`), and an authorized answer being written is finished.
  void end_evicted(Connection& connection) {
    std::lock_guard lock(mutex);
    if (!connection.evicted || connection.closed) return;
    if (connection.standing == Standing::refused) {
      close_listed(connection, true);
    } else if (!connection.finishing_answer) {
      beast::error_code ignored;
      connection.stream.socket().cancel(ignored);
    }
  }

  // The connection has ended.
  void remove(Connection& connection) {
    std::lock_guard lock(mutex);
    leave(connection);
  }

  // Closes every connection at once, or (with a linger) lets each finish as ServerOptions says.
  void stop_all(std::chrono::milliseconds linger) {
    std::lock_guard lock(mutex);
    for (auto& connection : open) {
      // Each connection lives on its own strand; stop it there.
      asio::post(
          connection.stream.get_executor(),
          [connections = shared_from_this(), connection = connection.shared_from_this(), linger] {
            connection->stopping = true;
            if (linger.count() <= 0) {
              connections->close(*connection);
            } else if (connection->deadline.expiry() != Clock::time_point::max()) {
              // Shortens a pending read or write; a handler that runs keeps its time and
              // answers.
              connections->set_deadline(*connection, Clock::now() + linger);
            }
          });
    }
  }

  // Closes the connection when `at` passes (replacing any earlier deadline), whatever it is
  // doing then; called on its strand.
  void set_deadline(Connection& connection, Clock::time_point at) {
    connection.deadline.expires_at(at);
    connection.deadline.async_wait(
        [connections = shared_from_this(),
         connection = connection.shared_from_this()](const boost::system::error_code& ec) {
          // Replaced, or one that had already passed when it was replaced by a later one.
          if (ec || connection->deadline.expiry() > Clock::now()) return;
          connections->close(*connection);
        });
  }

  // No deadline until the next `set_deadline`.
  static void clear_deadline(Connection& connection) {
    connection.deadline.expires_at(Clock::time_point::max());
  }

  // One warning a minute at most, for the heads and trailers closed for their many fields or
  // their length together, naming what closed this one, with how many were closed since the
  // last warning.
  void warn_of_closed_head(std::string_view why) {
    constexpr auto kWarningEvery = std::chrono::minutes(1);
    std::size_t closed_heads = 0;
    {
      std::lock_guard lock(mutex);
      ++heads_closed_for_bounds;
      const auto now = Clock::now();
      if (last_head_warning && now - *last_head_warning < kWarningEvery) return;
      last_head_warning = now;
      closed_heads = std::exchange(heads_closed_for_bounds, 0);
    }
    support::log_fields(
        support::LogLevel::warn,
        {{"message", "HTTP connection closed: its request head or trailer " + std::string(why)},
         {"server", server},
         {"address", address},
         {"closed", closed_heads}});
  }

 private:
  RoomList& list_of(const Connection& connection) {
    switch (connection.standing) {
      case Standing::refused:
        return refused;
      case Standing::kept:
        return kept;
      case Standing::unproven:
        break;
    }
    return unproven;
  }

  // Lists the connection by `since`, which lies before the last one listed only for a refused
  // connection that keeps its place; the lists hold at most a cap's worth.
  void start_waiting(Connection& connection, Clock::time_point since,
                     Clock::time_point grace_from) {
    connection.waiting_since = since;
    connection.grace_from = grace_from;
    auto& list = list_of(connection);
    auto position = list.end();
    while (position != list.begin() && std::prev(position)->waiting_since > since) --position;
    list.insert(position, connection);
  }

  void unlink(Connection& connection) {
    if (connection.room_hook.is_linked()) {
      auto& list = list_of(connection);
      list.erase(list.iterator_to(connection));
    }
  }

  // Under the mutex, on the connection's strand.
  void close_listed(Connection& connection, bool reset) {
    if (connection.closed) return;
    connection.closed = true;
    leave(connection);
    auto& socket = connection.stream.socket();
    beast::error_code ignored;
    if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

  // Off every list: its place is free.
  void leave(Connection& connection) {
    unlink(connection);
    if (connection.open_hook.is_linked()) {
      open.erase(open.iterator_to(connection));
      wake_accept();
    }
  }

  // Closes the first connection of `list` that may go now; otherwise notes in `retry` when one
  // may.
  bool evict_first(RoomList& list, Clock::time_point now, std::optional<Clock::time_point>& retry) {
    for (auto& candidate : list) {
      if (candidate.standing != Standing::refused) {
        if (now - candidate.grace_from < kRoomGrace) {
          retry = std::min(retry.value_or(Clock::time_point::max()),
                           candidate.grace_from + kRoomGrace);
          continue;
        }
        // Bytes waiting to be read, or read already: its request is arriving, and its own task
        // takes it next.
        if (candidate.buffered || unread_bytes(candidate.descriptor) > 0) {
          retry = std::min(retry.value_or(Clock::time_point::max()), now + kArrivingRecheck);
          continue;
        }
      }
      evict(candidate);
      return true;
    }
    return false;
  }

  // Gives the connection's place back at once and ends it on its own strand (`end_evicted`).
  void evict(Connection& connection) {
    unlink(connection);
    open.erase(open.iterator_to(connection));
    connection.evicted = true;
    asio::post(connection.stream.get_executor(),
               [connections = shared_from_this(), closing = connection.shared_from_this()] {
                 connections->end_evicted(*closing);
               });
  }

  void wake_accept() {
    if (!accept_waiting) return;
    accept_waiting = false;
    room.notify();
  }

  std::optional<Clock::time_point> last_head_warning;
  std::size_t heads_closed_for_bounds = 0;
};

// A connection's place in its Connections, from its accept until its task's frame goes, whether
// the task ran to its end or was dropped unstarted. Keeps the connection alive while it is listed.
class Registration {
 public:
  Registration(std::shared_ptr<Connections> connections, std::shared_ptr<Connection> connection,
               Clock::time_point handshake)
      : connections_(std::move(connections)), connection_(std::move(connection)) {
    connections_->add(*connection_, handshake);
  }
  Registration(Registration&& other) noexcept = default;
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    if (!connections_) return;
    connections_->remove(*connection_);
    // A deadline still waiting would keep the connection alive until it passed.
    Connections::clear_deadline(*connection_);
  }

  Connection& connection() const { return *connection_; }
  Connections& connections() const { return *connections_; }

 private:
  std::shared_ptr<Connections> connections_;
  std::shared_ptr<Connection> connection_;
};

// The path and query an absolute-form target ("http://host:port/path?query", either scheme in
// any letter case) names, "/" for an empty path; none for a target of another form.
std::optional<std::string> absolute_form_path(std::string_view target) {
  const auto scheme = target.substr(0, target.find("://"));
  if (scheme.size() == target.size() || (!iequals(scheme, "http") && !iequals(scheme, "https"))) {
    return std::nullopt;
  }
  auto parsed = parse_url_target(target, "http", "https", "request target");
  if (!parsed) return std::nullopt;
  return std::move(parsed->path_and_query);
}

// Parses one request straight into a ServerRequest: the head's fields are kept as they arrive,
// at most kFieldLimit of them (the next one fails the parse as a head over its byte bound does),
// and the body is appended to a string of its own. A chunked body's trailer is bounded as a head
// is, and its fields are dropped. What the body's framing depends on is noted as the fields
// arrive, so that it is judged from the head as sent, whatever of it a request keeps.
//
// Beast parses the field lines its first `put` holds, then none until the head's blank line is
// in; so that no answer depends on how the reads cut a head, a framing conflict it stops at is
// only remembered, the rest of the head is taken unparsed (`skip_head`), counted against the
// bounds, and the head is judged once its end is in.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  // `checks_host`: ServerOptions::checks_host.
  explicit RequestParser(bool checks_host = false) : checks_host_(checks_host) {}

  // Method, path, query and fields, once `head_in()`; taken once. After a framing conflict, the
  // fields before it.
  ServerRequest take_head() {
    ServerRequest head;
    head.method = std::move(method_);
    head.path = std::move(path_);
    head.query = std::move(query_);
    head.headers = std::move(fields_);
    return head;
  }
  unsigned version() const { return version_; }
  // The head is whole: parsed to its end, or taken to it after a framing conflict.
  bool head_in() const { return is_header_done() || (framing_conflict_ && skipped_to_end_); }
  // A framing conflict stopped the parse; the rest of the head is yet to be taken.
  bool skipping_head() const { return framing_conflict_ && !skipped_to_end_; }
  // The head or trailer has more than kFieldLimit field lines.
  bool too_many_fields() const { return too_many_fields_; }
  // Called with the error the head's parse stopped at, the head not whole. Beast stops at a
  // Transfer-Encoding beside a Content-Length, or after one ending in chunked: such a head is
  // refused for its framing once its end is in, its later lines unparsed (`skip_head`), and no
  // error is returned for it. Any other error is returned as it is.
  beast::error_code head_failed(const beast::error_code& ec) {
    if (ec == bhttp::error::bad_transfer_encoding ||
        (transfer_encoding_ &&
         (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length))) {
      framing_conflict_ = true;
      return {};
    }
    return ec;
  }
  // Takes from `bytes` the rest of a head whose parse stopped at a framing conflict, from the
  // line it stopped at up to and including the blank line that ends the head, counting each
  // line as a field line. Stops early once they are more than kFieldLimit. Returns the bytes
  // taken.
  std::size_t skip_head(std::string_view bytes) {
    std::size_t taken = 0;
    for (const char c : bytes) {
      ++taken;
      if (c == '\n' && (line_end_ == LineEnd::cr || line_end_ == LineEnd::line_cr)) {
        if (line_end_ == LineEnd::line_cr) {
          skipped_to_end_ = true;
          return taken;
        }
        line_end_ = LineEnd::line;
        if (fields_.size() + ++skipped_lines_ > kFieldLimit) {
          too_many_fields_ = true;
          return taken;
        }
      } else if (c == '\r') {
        line_end_ = line_end_ == LineEnd::line ? LineEnd::line_cr : LineEnd::cr;
      } else {
        line_end_ = LineEnd::none;
      }
    }
    return taken;
  }
  // The server's own answer to a whole head whose body's framing cannot be trusted, or, with
  // `checks_host`, whose Host is missing or repeated.
  std::optional<HeadRefusal> refusal() const {
    if (!head_in()) return std::nullopt;
    constexpr HeadRefusal kInvalid{400, "Invalid Transfer-Encoding"};
    if (framing_conflict_) return kInvalid;
    if (transfer_encoding_) {
      if (content_length_ || version_ < 11 || chunked_ != 1 || !last_chunked_) return kInvalid;
      if (other_coding_) return HeadRefusal{501, "Unsupported transfer coding"};
      // Beast reads each field's list on its own terms: it must frame this body as chunked
      // too, or what it reads would not be what was judged here.
      if (!chunked()) return kInvalid;
    }
    if (checks_host_ && (hosts_ > 1 || (hosts_ == 0 && version_ >= 11))) {
      return HeadRefusal{400, "Invalid Host header"};
    }
    return std::nullopt;
  }
  std::string release_body() { return std::move(body_); }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    method_.assign(method.data(), method.size());
    std::string origin_form;
    if (checks_host_) {
      if (auto path = absolute_form_path(target)) {
        origin_form = std::move(*path);
        target = origin_form;
      }
    }
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    path_.assign(path.data(), path.size());
    if (question != beast::string_view::npos) {
      const auto query = target.substr(question + 1);
      query_.assign(query.data(), query.size());
    }
    version_ = static_cast<unsigned>(version);
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = bhttp::error::bad_method;
  }
  void on_field_impl(bhttp::field field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (is_header_done()) {
      // ": " and the line's end come with each.
      trailer_bytes_ += name.size() + value.size() + 4;
      if (++trailer_fields_ > kFieldLimit || trailer_bytes_ > kHeaderLimit) {
        too_many_fields_ = trailer_fields_ > kFieldLimit;
        ec = bhttp::error::header_limit;
      }
      return;
    }
    if (fields_.size() == kFieldLimit) {
      too_many_fields_ = true;
      ec = bhttp::error::header_limit;
      return;
    }
    if (field == bhttp::field::transfer_encoding) {
      take_codings(value);
    } else if (field == bhttp::field::content_length) {
      content_length_ = true;
    } else if (field == bhttp::field::host) {
      ++hosts_;
    }
    fields_.push_back({std::string(name), std::string(value)});
  }
  // Adds one Transfer-Encoding field's codings to those of the fields before it: elements of a
  // comma-separated list, each a name (any letter case) and its parameters; empty ones count
  // for nothing.
  void take_codings(std::string_view list) {
    const auto trimmed = [](std::string_view text) {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
      return text;
    };
    transfer_encoding_ = true;
    while (true) {
      const auto comma = list.find(',');
      const auto coding = trimmed(list.substr(0, comma));
      if (!coding.empty()) {
        last_chunked_ = iequals(trimmed(coding.substr(0, coding.find(';'))), "chunked");
        if (last_chunked_) {
          ++chunked_;
        } else {
          other_coding_ = true;
        }
      }
      if (comma == std::string_view::npos) return;
      list.remove_prefix(comma + 1);
    }
  }
  void on_header_impl(beast::error_code&) override {}
  // A declared length was checked against the body limit before this is called.
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) body_.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code&) override {
    body_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  std::string method_;
  std::string path_;
  std::string query_;
  std::vector<Header> fields_;
  std::string body_;
  unsigned version_ = 11;
  bool too_many_fields_ = false;
  std::size_t trailer_fields_ = 0;
  std::size_t trailer_bytes_ = 0;
  // What the body's framing and the Host rule are judged by.
  bool checks_host_ = false;
  bool transfer_encoding_ = false;
  std::size_t chunked_ = 0;  // how many codings named chunked
  bool last_chunked_ = false;
  bool other_coding_ = false;
  bool content_length_ = false;
  bool framing_conflict_ = false;
  std::size_t hosts_ = 0;
  // Where `skip_head` stands: the line it stopped at began just after a line's end.
  enum class LineEnd { none, cr, line, line_cr };
  LineEnd line_end_ = LineEnd::line;
  std::size_t skipped_lines_ = 0;
  bool skipped_to_end_ = false;
};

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
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
  if (ec == asio::error::operation_aborted) co_return;
  bool failed = static_cast<bool>(ec);
  if (!failed) {
    char byte;
    const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    failed = peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    if (peeked == 0) {
      // Nothing more will come to read; while the handler works the server sends nothing, so
      // the socket reports an error or a hang-up only when the client reset it.
      auto [error] = co_await socket.async_wait(tcp::socket::wait_error, use_tuple);
      if (error == asio::error::operation_aborted) co_return;
      failed = true;
    }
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

// Feeds what `buffer` holds to `parser` and drops what it took; `head_taken` counts the bytes
// of the head taken so far. The parser bounds only the part of a head it has not taken yet: the
// count keeps the whole head within kHeaderLimit, and a head over it or over kFieldLimit fails
// with header_limit before it is judged in any other way. need_more when the buffer holds too
// little.
beast::error_code take_buffered(beast::flat_buffer& buffer, RequestParser& parser,
                                std::size_t& head_taken, std::size_t& used) {
  beast::error_code ec;
  if (parser.head_in()) {
    used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    return ec;
  }
  used = 0;
  if (!parser.skipping_head()) {
    used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && !parser.is_header_done()) ec = parser.head_failed(ec);
  }
  if (!ec && parser.skipping_head()) {
    const auto skipped = parser.skip_head(
        std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    buffer.consume(skipped);
    used += skipped;
    if (!parser.head_in()) ec = bhttp::error::need_more;
  }
  head_taken += used;
  // A head not yet whole that holds the bound's worth of bytes already can only end past it.
  const bool too_long =
      parser.head_in() ? head_taken > kHeaderLimit : head_taken + buffer.size() >= kHeaderLimit;
  if (too_long || parser.too_many_fields()) return bhttp::error::header_limit;
  return ec;
}

// A parser for one request as the server reads it: the body's limit is set once the head has
// been looked at.
void prepare(RequestParser& parser) {
  parser.body_limit(boost::none);
  parser.header_limit(kHeaderLimit);
}

// The buffer a connection reads into: heads, chunk lines and trailers must each fit in it;
// bodies pass through into the request.
beast::flat_buffer read_buffer() { return beast::flat_buffer(kHeaderLimit + 1024); }

// Reads into `buffer` and feeds `parser` until it holds a whole head (`head_only`) or a whole
// request; before each read, `may_read` (when set) can end it with `operation_aborted`. The
// parser runs here, in the connection's coroutine, not inside a composed Beast operation on the
// io thread: what it throws reaches the connection's own catch.
asio::awaitable<beast::error_code> read_request(beast::tcp_stream& stream,
                                                beast::flat_buffer& buffer, RequestParser& parser,
                                                bool head_only, std::function<bool()> may_read) {
  const auto complete = [&] { return head_only ? parser.head_in() : parser.is_done(); };
  std::size_t head_taken = 0;
  while (!complete()) {
    if (buffer.size() > 0) {
      std::size_t used = 0;
      const auto ec = take_buffered(buffer, parser, head_taken, used);
      if (ec && ec != bhttp::error::need_more) co_return ec;
      if (!ec && used > 0) continue;
    }
    // What is buffered is not enough: read more, within the buffer's bound.
    const auto room = buffer.max_size() - buffer.size();
    if (room == 0) co_return bhttp::error::buffer_overflow;
    if (may_read && !may_read()) co_return asio::error::operation_aborted;
    auto [ec, read] = co_await stream.async_read_some(
        buffer.prepare(std::min<std::size_t>(room, 16 * 1024)), use_tuple);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return bhttp::error::end_of_stream;
      beast::error_code end;
      parser.put_eof(end);
      if (end) co_return end;
      continue;
    }
    if (ec) co_return ec;
    buffer.commit(read);
  }
  co_return beast::error_code{};
}

// Whether the bytes a chunked body's parser waits on begin its last chunk (a size of zero),
// which the parser takes together with the trailer after it; the line break that ends a chunk's
// data may come first.
bool holds_last_chunk(const beast::flat_buffer& buffer) {
  std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const auto size = pending.substr(0, pending.find_first_not_of("0123456789abcdefABCDEF"));
  return !size.empty() && size.size() < pending.size() &&
         size.find_first_not_of('0') == std::string_view::npos;
}

// Warns of a head or trailer that `ec` closed for its many fields or its length (a trailer
// longer than the read buffer ends the read as a full buffer). A longer chunk line closes its
// connection without a warning: it is neither.
void warn_of_bounds(Connections& connections, const RequestParser& parser,
                    const beast::flat_buffer& buffer, beast::error_code ec) {
  if (parser.too_many_fields()) {
    connections.warn_of_closed_head("has more than " + std::to_string(kFieldLimit) + " fields");
  } else if (ec == bhttp::error::header_limit ||
             (ec == bhttp::error::buffer_overflow && holds_last_chunk(buffer))) {
    connections.warn_of_closed_head("is longer than " + std::to_string(kHeaderLimit) + " bytes");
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
    if (!missing || unread_bytes(descriptor) >= *missing) {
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
  auto buffer = read_buffer();
  const std::function<bool()> may_read = [&] { return connections.may_read(connection); };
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
    RequestParser parser(options.checks_host);
    prepare(parser);
    auto reading_head = read_request(stream, buffer, parser, true, may_read);
    if (const auto head_ec = co_await std::move(reading_head)) {
      warn_of_bounds(connections, parser, buffer, head_ec);
      if (head_wait_failed_for_testing) {
        auto waiting = head_wait_failed_for_testing();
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
    const auto declared = parser.content_length();
    if (declared && *declared > options.max_body) {
      auto writing = write_all(stream, serialize(options.body_too_large, version, false));
      co_await std::move(writing);
      co_return;
    }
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
    parser.body_limit(options.max_body);
    parser.eager(true);
    auto reading_body =
        read_request(stream, buffer, parser, false, authorized ? nullptr : may_read);
    const auto read_ec = co_await std::move(reading_body);
    if (read_ec == bhttp::error::body_limit) {
      auto writing = write_all(stream, serialize(options.body_too_large, version, false));
      co_await std::move(writing);
      co_return;
    }
    if (read_ec) {
      warn_of_bounds(connections, parser, buffer, read_ec);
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

std::optional<RequestHead> read_request_head(std::string_view bytes, std::size_t piece,
                                             bool checks_host) {
  auto buffer = read_buffer();
  RequestParser parser(checks_host);
  prepare(parser);
  std::size_t head_taken = 0;
  std::size_t offset = 0;
  piece = std::max<std::size_t>(piece, 1);
  while (!parser.head_in()) {
    if (buffer.size() > 0) {
      std::size_t used = 0;
      const auto ec = take_buffered(buffer, parser, head_taken, used);
      if (ec && ec != bhttp::error::need_more) return std::nullopt;
      if (!ec && used > 0) continue;
    }
    const auto room = buffer.max_size() - buffer.size();
    if (room == 0 || offset == bytes.size()) return std::nullopt;
    const auto size = std::min({room, piece, bytes.size() - offset});
    asio::buffer_copy(buffer.prepare(size), asio::buffer(bytes.substr(offset, size)));
    buffer.commit(size);
    offset += size;
  }
  const auto refusal = parser.refusal();
  return RequestHead{parser.take_head(), refusal};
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
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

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
  return {413, {{"Content-Type", "text/plain; charset=utf-8"}},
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
    const auto handshake = Clock::now() - handshake_age(socket.native_handle());
    if (daemon_stopping()) continue;
    Registration registration(connections, std::make_shared<Connection>(std::move(socket)),
                              handshake);
    asio::co_spawn(strand,
                   serve_connection(std::move(registration), shared_handler, shared_options),
                   asio::detached);
  }
}

}  // namespace velmor::support::http
