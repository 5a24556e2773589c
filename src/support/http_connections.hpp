#pragma once

// The open connections of one HTTP serving task: their places under the server's cap, which of
// them may be closed to make room and in what order, their deadlines, and the watch on clients
// that hang up while their request waits. Pulls in Asio and Beast; include only from the .cpp
// files that serve HTTP.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/async_signal.hpp"
#include "support/byte_budget.hpp"
#include "support/cancellation_token.hpp"

namespace velmor::support::http {

using Clock = std::chrono::steady_clock;

// What a connection has shown of itself, which decides when it may be closed for room.
enum class Standing {
  unproven,  // no authorized request yet: new, or sending a head
  refused,   // sending or being answered a request without the credential
  kept,      // idle after an authorized answer, or sending its next head
};

using ListHook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

// One accepted connection. `stream`, `deadline` and `stopping` are touched only on the
// connection's strand; the hooks, `waiting_since`, `grace_from`, `standing`, `buffered`,
// `evicted` and `closed` belong to its server's Connections, under their mutex.
struct Connection : std::enable_shared_from_this<Connection> {
  explicit Connection(boost::asio::ip::tcp::socket socket)
      : descriptor(socket.native_handle()),
        stream(std::move(socket)),
        deadline(stream.get_executor(), Clock::time_point::max()) {}
  // Open while the connection is listed; the accepting loop asks it for unread bytes.
  const int descriptor;
  // Its own expiry is never set: `deadline` closes the socket, through Connections, so that a
  // descriptor number freed by a deadline is never taken for this connection's.
  boost::beast::tcp_stream stream;
  boost::asio::steady_timer deadline;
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

// Tells requests that wait, unread, for their share of the tokenless budget that their client
// has closed its side. The body's bytes make such a socket read as ready whatever the client
// does, and Asio's waits do not tell a half-close apart: it is asked of an epoll set of our own,
// opened at the first watch and closed when serving ends.
class HangUpWatch : public std::enable_shared_from_this<HangUpWatch> {
 public:
  explicit HangUpWatch(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

  // Cancels `gone` once the client of the open socket `descriptor` closes its side or the
  // connection fails, until `forget` is called with the key returned. None when it cannot be
  // watched (out of descriptors, say, or serving has ended). The caller runs on the socket's
  // strand, so the socket stays open meanwhile.
  std::optional<std::uint64_t> watch(int descriptor, CancellationToken gone);
  void forget(std::uint64_t key);
  // Serving has ended: the set closes and nothing more is watched.
  void stop() { stopped_.cancel(); }

 private:
  bool open_set();
  static boost::asio::awaitable<void> run(std::shared_ptr<HangUpWatch> self);

  boost::asio::any_io_executor executor_;
  std::mutex mutex_;
  std::optional<boost::asio::posix::stream_descriptor> set_;
  std::unordered_map<std::uint64_t, CancellationToken> watched_;
  std::uint64_t next_key_ = 0;
  CancellationToken stopped_;
};

// The open connections of one serving task: counted against the cap, closed for room in the
// order below, and stopped together when that task ends.
struct Connections : std::enable_shared_from_this<Connections> {
  using OpenList = boost::intrusive::list<
      Connection, boost::intrusive::member_hook<Connection, ListHook, &Connection::open_hook>>;
  using RoomList = boost::intrusive::list<
      Connection, boost::intrusive::member_hook<Connection, ListHook, &Connection::room_hook>>;

  Connections(boost::asio::any_io_executor executor, std::string server, std::string address)
      : hang_ups(std::make_shared<HangUpWatch>(std::move(executor))),
        server(std::move(server)),
        address(std::move(address)) {}
  ~Connections();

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

  // Counts a connection that was just accepted, waiting for its first request since its
  // handshake; `sent_bytes`: whether its client has sent anything yet, none when unknown.
  void add(Connection& connection, Clock::time_point handshake, std::optional<bool> sent_bytes);

  // Whether one more connection may be taken now: below `cap`, or once a connection is closed
  // for room. A refused request goes at once; any other connection once it has had its grace
  // and has nothing unread. Otherwise `retry` says when to look again, and `room` is raised when
  // a connection ends or starts waiting.
  bool make_room(std::size_t cap, std::optional<Clock::time_point>& retry);

  // The connection waits for a request (the last answer may still be on its way out) and may be
  // closed for room from now on, unless bytes of that request are `buffered` already; false when
  // it already was, or is closed.
  bool await_request(Connection& connection, bool buffered);

  // Whether the connection may read from its socket on; false once it was closed for room or
  // closed. What it had buffered was not a whole head: from now on its bytes in the system's
  // queue, if any, keep its place.
  bool may_read(Connection& connection);

  // The connection's authorized head is in: it keeps its place until it waits again, and waits
  // as a kept connection from then on. One chosen for room while its last bytes were already
  // read takes its place back: it did present its request, and may be one over the cap for it.
  void hold(Connection& connection);

  // The connection's head is in, without the credential: its request, and its answer, may be
  // closed for room at once; false when it already was.
  bool refuse(Connection& connection);

  // Closes the connection's socket, on its strand, leaving the lists first: from then on its
  // descriptor number may be another connection's, and must not be asked for this one's bytes.
  // Its task ends at its next step.
  void close(Connection& connection);

  // Ends, on its strand, a connection that was closed for room. A refused request's is reset:
  // whatever it is doing, its answer included, and whatever the system still holds for it to
  // send, goes at once. Any other is stopped in what it waits for; one that has already read its
  // bytes sees them (`hold`, `may_read`), and an authorized answer being written is finished.
  void end_evicted(Connection& connection);

  // The connection has ended.
  void remove(Connection& connection);

  // Closes every connection at once, or (with a linger) lets each finish as ServerOptions says.
  void stop_all(std::chrono::milliseconds linger);

  // Closes the connection when `at` passes (replacing any earlier deadline), whatever it is
  // doing then; called on its strand.
  void set_deadline(Connection& connection, Clock::time_point at);

  // No deadline until the next `set_deadline`.
  static void clear_deadline(Connection& connection) {
    connection.deadline.expires_at(Clock::time_point::max());
  }

  // One warning a minute at most, for the heads and trailers closed for their many fields or
  // their length together, naming what closed this one, with how many were closed since the
  // last warning.
  void warn_of_closed_head(std::string_view why);

 private:
  RoomList& list_of(const Connection& connection);
  void start_waiting(Connection& connection, Clock::time_point since, Clock::time_point grace_from);
  void unlink(Connection& connection);
  void close_listed(Connection& connection, bool reset);
  void leave(Connection& connection);
  bool evict_first(RoomList& list, Clock::time_point now, std::optional<Clock::time_point>& retry);
  void evict(Connection& connection);
  void wake_accept();

  std::optional<Clock::time_point> last_head_warning;
  std::size_t heads_closed_for_bounds = 0;
};

// A connection's place in its Connections, from its accept until its task's frame goes, whether
// the task ran to its end or was dropped unstarted. Keeps the connection alive while it is listed.
class Registration {
 public:
  Registration(std::shared_ptr<Connections> connections, std::shared_ptr<Connection> connection,
               Clock::time_point handshake, std::optional<bool> sent_bytes)
      : connections_(std::move(connections)), connection_(std::move(connection)) {
    connections_->add(*connection_, handshake, sent_bytes);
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

}  // namespace velmor::support::http
