#include "support/http_connections.hpp"

#include <sys/epoll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "support/log.hpp"
#include "support/tcp_connection_facts.hpp"

namespace velmor::support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// How long a connection keeps its place, once it waits for a request, before it may be closed
// to make room: a client that connects and sends at once is never closed before it could, even
// when a loaded machine holds it back for tens of milliseconds between the two. For a new
// connection it counts from the handshake, so time spent in the listen queue counts too.
constexpr auto kRoomGrace = std::chrono::milliseconds(50);
// How soon a connection whose bytes wait to be read is looked at again: its own task takes them
// next, and it then holds its place or becomes closable.
constexpr auto kArrivingRecheck = std::chrono::milliseconds(10);

}  // namespace

std::optional<std::uint64_t> HangUpWatch::watch(int descriptor, CancellationToken gone) {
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

void HangUpWatch::forget(std::uint64_t key) {
  std::lock_guard lock(mutex_);
  watched_.erase(key);
}

// Under the mutex.
bool HangUpWatch::open_set() {
  if (stopped_.is_cancelled()) return false;
  const int set = ::epoll_create1(EPOLL_CLOEXEC);
  if (set < 0) return false;
  auto strand = asio::make_strand(executor_);
  set_.emplace(strand, set);
  asio::co_spawn(strand, run(shared_from_this()), asio::detached);
  return true;
}

asio::awaitable<void> HangUpWatch::run(std::shared_ptr<HangUpWatch> self) {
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

Connections::~Connections() {
  refused.clear();
  unproven.clear();
  kept.clear();
  open.clear();
}

void Connections::add(Connection& connection, Clock::time_point handshake,
                      std::optional<bool> sent_bytes) {
  std::lock_guard lock(mutex);
  open.push_back(connection);
  // Connections are accepted in the order their handshakes completed, but the estimate counts
  // in the system's ticks: one accepted a moment later may seem the older, lose its grace
  // first and be closed for room in place of the one that has waited longer. Only those that
  // sent nothing are kept in order: the estimate of one that did counts from its last byte,
  // and would give every idle connection behind it in the queue a grace it has spent already.
  // Where the accept's own look did not tell, the receive queue does.
  const bool sent = sent_bytes ? *sent_bytes : net::unread_bytes(connection.descriptor) > 0;
  if (!sent) {
    handshake = std::max(handshake, last_handshake);
    last_handshake = handshake;
  }
  start_waiting(connection, Clock::now(), handshake);
}

bool Connections::make_room(std::size_t cap, std::optional<Clock::time_point>& retry) {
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

bool Connections::await_request(Connection& connection, bool buffered) {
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

bool Connections::may_read(Connection& connection) {
  std::lock_guard lock(mutex);
  connection.buffered = false;
  return !connection.evicted && !connection.closed;
}

void Connections::hold(Connection& connection) {
  std::lock_guard lock(mutex);
  unlink(connection);
  connection.standing = Standing::kept;
  if (connection.evicted && !connection.closed) {
    connection.evicted = false;
    open.push_back(connection);
  }
}

bool Connections::refuse(Connection& connection) {
  std::lock_guard lock(mutex);
  if (connection.evicted || connection.closed) return false;
  const auto since = connection.waiting_since;
  unlink(connection);
  connection.standing = Standing::refused;
  start_waiting(connection, since, connection.grace_from);
  wake_accept();
  return true;
}

void Connections::close(Connection& connection) {
  std::lock_guard lock(mutex);
  close_listed(connection, false);
}

void Connections::end_evicted(Connection& connection) {
  std::lock_guard lock(mutex);
  if (!connection.evicted || connection.closed) return;
  if (connection.standing == Standing::refused) {
    close_listed(connection, true);
  } else if (!connection.finishing_answer) {
    beast::error_code ignored;
    connection.stream.socket().cancel(ignored);
  }
}

void Connections::remove(Connection& connection) {
  std::lock_guard lock(mutex);
  leave(connection);
}

void Connections::stop_all(std::chrono::milliseconds linger) {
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

void Connections::set_deadline(Connection& connection, Clock::time_point at) {
  connection.deadline.expires_at(at);
  connection.deadline.async_wait(
      [connections = shared_from_this(),
       connection = connection.shared_from_this()](const boost::system::error_code& ec) {
        // Replaced, or one that had already passed when it was replaced by a later one.
        if (ec || connection->deadline.expiry() > Clock::now()) return;
        connections->close(*connection);
      });
}

void Connections::warn_of_closed_head(std::string_view why) {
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

Connections::RoomList& Connections::list_of(const Connection& connection) {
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
void Connections::start_waiting(Connection& connection, Clock::time_point since,
                                Clock::time_point grace_from) {
  connection.waiting_since = since;
  connection.grace_from = grace_from;
  auto& list = list_of(connection);
  auto position = list.end();
  while (position != list.begin() && std::prev(position)->waiting_since > since) --position;
  list.insert(position, connection);
}

void Connections::unlink(Connection& connection) {
  if (connection.room_hook.is_linked()) {
    auto& list = list_of(connection);
    list.erase(list.iterator_to(connection));
  }
}

// Under the mutex, on the connection's strand.
void Connections::close_listed(Connection& connection, bool reset) {
  if (connection.closed) return;
  connection.closed = true;
  leave(connection);
  auto& socket = connection.stream.socket();
  beast::error_code ignored;
  if (reset) socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Off every list: its place is free.
void Connections::leave(Connection& connection) {
  unlink(connection);
  if (connection.open_hook.is_linked()) {
    open.erase(open.iterator_to(connection));
    wake_accept();
  }
}

// Closes the first connection of `list` that may go now; otherwise notes in `retry` when one
// may.
bool Connections::evict_first(RoomList& list, Clock::time_point now,
                              std::optional<Clock::time_point>& retry) {
  for (auto& candidate : list) {
    if (candidate.standing != Standing::refused) {
      if (now - candidate.grace_from < kRoomGrace) {
        retry =
            std::min(retry.value_or(Clock::time_point::max()), candidate.grace_from + kRoomGrace);
        continue;
      }
      // Bytes waiting to be read, or read already: its request is arriving, and its own task
      // takes it next.
      if (candidate.buffered || net::unread_bytes(candidate.descriptor) > 0) {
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
void Connections::evict(Connection& connection) {
  unlink(connection);
  open.erase(open.iterator_to(connection));
  connection.evicted = true;
  asio::post(connection.stream.get_executor(),
             [connections = shared_from_this(), closing = connection.shared_from_this()] {
               connections->end_evicted(*closing);
             });
}

void Connections::wake_accept() {
  if (!accept_waiting) return;
  accept_waiting = false;
  room.notify();
}

}  // namespace velmor::support::http
