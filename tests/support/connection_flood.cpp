#include "support/connection_flood.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace velmor::test {

namespace {

using Clock = std::chrono::steady_clock;

// Enough descriptors for the flood beside what the test process already holds.
void raise_open_file_limit(std::size_t connections) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(connections) + 1024;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

struct Slot {
  int fd = -1;
  bool connected = false;
  bool attempted = false;
  std::size_t sent = 0;  // bytes of the request sent on this connection (unread refusals)
  Clock::time_point next_send = Clock::time_point::min();
  Clock::time_point retry_at = Clock::time_point::min();
};

void send_text(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A flood on its own thread, from construction until its limit passes or it is destroyed.
class ConnectionFlood {
 public:
  // `plan` must outlive the flood; it is not copied, so a flood of large requests adds nothing
  // to the heap that a test measures.
  explicit ConnectionFlood(const FloodPlan& plan);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Waits (within the hang limit) until every connection was attempted once and at least
  // `places` were established at once: the flood has held a server with that many places. A
  // server that closes flood connections as fast as they come (refusals, which it may close for
  // room at any time) leaves fewer open from one moment to the next than it held at its fullest,
  // and a look from this thread now and then would miss that moment: the flood's own thread keeps
  // the most it held.
  bool wait_until_holding(std::size_t places) const;
  // What the flood has done so far, for a test that finds it never held the server.
  std::string state() const;
  // Whether the flood stopped because its limit passed. Until `go_on_for` is first called it
  // goes on for longer than a test waits for it to hold the server.
  bool over() const { return over_.load(); }
  // Moves the flood's end to `limit` from now, unless it is over already.
  void go_on_for(std::chrono::milliseconds limit) { end_ = Clock::now() + limit; }
  // How many of its connections the server has closed so far.
  std::size_t closed_by_server() const { return closed_.load(); }

 private:
  void run();

  const FloodPlan& plan_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> over_{false};
  std::atomic<Clock::time_point> end_;
  std::atomic<std::size_t> attempted_{0};
  std::atomic<std::size_t> established_{0};
  std::atomic<std::size_t> most_established_{0};
  std::atomic<std::size_t> closed_{0};
  std::atomic<std::size_t> failed_{0};  // attempts that ended before their handshake did
  std::thread thread_;
};

}  // namespace

ConnectionFlood::ConnectionFlood(const FloodPlan& plan)
    : plan_(plan), end_(Clock::now() + kBeyondHangLimit) {
  raise_open_file_limit(plan_.connections);
  thread_ = std::thread([this] { run(); });
}

ConnectionFlood::~ConnectionFlood() {
  stop_ = true;
  thread_.join();
}

bool ConnectionFlood::wait_until_holding(std::size_t places) const {
  return eventually(
      [&] { return attempted_.load() >= plan_.connections && most_established_.load() >= places; });
}

std::string ConnectionFlood::state() const {
  return "attempted " + std::to_string(attempted_.load()) + " of " +
         std::to_string(plan_.connections) + " connections, held at most " +
         std::to_string(most_established_.load()) + " at once, " + std::to_string(closed_.load()) +
         " closed by the server, " + std::to_string(failed_.load()) +
         " attempts ended before their handshake did";
}

void ConnectionFlood::run() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(plan_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Slot> slots(plan_.connections);

  const bool unread = plan_.kind == FloodPlan::Kind::unread_refusals;
  // Sends what is left of the request without waiting; false when the server has closed.
  const auto send_rest = [&](Slot& slot) {
    while (slot.sent < plan_.request.size()) {
      const auto n = ::send(slot.fd, plan_.request.data() + slot.sent,
                            plan_.request.size() - slot.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        slot.sent += static_cast<std::size_t>(n);
        continue;
      }
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  };
  const auto on_connected = [&](Slot& slot) {
    slot.connected = true;
    const auto established = ++established_;
    if (established > most_established_.load()) most_established_ = established;
    if (plan_.kind == FloodPlan::Kind::slow_body) {
      send_text(slot.fd, plan_.request);
      slot.next_send = Clock::now() + plan_.pace;
    }
    slot.sent = 0;
  };
  const auto close = [&](Slot& slot, bool by_server) {
    ::close(slot.fd);
    slot.fd = -1;
    if (slot.connected) --established_;
    slot.connected = false;
    if (by_server) ++closed_;
  };
  // The handshake has ended, as `events` tell: what the connection sends first goes now, as a
  // client's request does. Left to the loop's next round, it would wait for a round over every
  // connection, which on a slow machine (many connections, each pushing a large body, under
  // ThreadSanitizer) lasts longer than the grace the server gives a connection that has sent
  // nothing: the server closed each one for room before its request went out, and the flood never
  // held a connection from one round to the next. One the server has closed already is opened
  // again at the next round.
  const auto handshake_ended = [&](Slot& slot, short events) {
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
    if (error != 0 || (events & POLLOUT) == 0) {
      ++failed_;
      close(slot, false);
      slot.retry_at = Clock::now() + std::chrono::milliseconds(10);
      return;
    }
    on_connected(slot);
    if (unread && !send_rest(slot)) close(slot, true);
  };
  const auto open = [&](Slot& slot) {
    if (!slot.attempted) {
      slot.attempted = true;
      ++attempted_;
    }
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      ++failed_;
      slot.retry_at = Clock::now() + std::chrono::milliseconds(10);
      return;
    }
    if (unread) {
      // A small window that nobody reads: a large answer cannot be written whole.
      const int window = 4096;
      ::setsockopt(slot.fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    }
    const int rc = ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc != 0 && errno != EINPROGRESS) {
      ++failed_;
      ::close(slot.fd);
      slot.fd = -1;
      slot.retry_at = Clock::now() + std::chrono::milliseconds(10);
      return;
    }
    // Over loopback the handshake has mostly ended by the time connect returns.
    pollfd connecting{slot.fd, POLLOUT, 0};
    if (rc == 0) {
      handshake_ended(slot, POLLOUT);
    } else if (::poll(&connecting, 1, 0) == 1) {
      handshake_ended(slot, connecting.revents);
    }
  };

  std::vector<pollfd> polled;
  std::vector<Slot*> polled_slots;
  char scratch[4096];
  while (!stop_) {
    const auto now = Clock::now();
    if (now >= end_.load()) {
      over_ = true;
      break;
    }
    polled.clear();
    polled_slots.clear();
    auto wake = now + std::chrono::milliseconds(20);
    for (auto& slot : slots) {
      if (slot.fd < 0 && now >= slot.retry_at) open(slot);
      if (slot.fd < 0) continue;
      if (slot.connected && !unread && plan_.kind != FloodPlan::Kind::idle &&
          now >= slot.next_send) {
        send_text(slot.fd, plan_.kind == FloodPlan::Kind::refused ? plan_.request : "x");
        slot.next_send = now + plan_.pace;
      }
      if (slot.connected && !unread && plan_.kind != FloodPlan::Kind::idle) {
        wake = std::min(wake, slot.next_send);
      }
      short events = slot.connected ? POLLIN : POLLOUT;
      // The answer is left unread: only the server's closing, and room to send, are watched.
      if (slot.connected && unread) {
        events = static_cast<short>(POLLRDHUP | (slot.sent < plan_.request.size() ? POLLOUT : 0));
      }
      polled.push_back({slot.fd, events, 0});
      polled_slots.push_back(&slot);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
    for (std::size_t i = 0; i < polled.size(); ++i) {
      auto& slot = *polled_slots[i];
      const auto events = polled[i].revents;
      if (events == 0) continue;
      if (!slot.connected) {
        handshake_ended(slot, events);
        continue;
      }
      if (unread) {
        if ((events & (POLLRDHUP | POLLHUP | POLLERR)) != 0 || !send_rest(slot)) {
          close(slot, true);
          open(slot);
        }
        continue;
      }
      // Answers are read and dropped; an end of stream or a reset is the server closing.
      while (true) {
        const auto n = ::recv(slot.fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        close(slot, true);
        open(slot);
        break;
      }
    }
  }
  for (auto& slot : slots) {
    if (slot.fd >= 0) ::close(slot.fd);
  }
}

FloodedAnswer answer_under_flood(const std::string& name, const FloodPlan& plan, std::size_t places,
                                 const std::string& request, const std::function<void()>& meanwhile,
                                 std::chrono::milliseconds send_after,
                                 const std::function<bool()>& unread) {
  FloodedAnswer answer;
  ConnectionFlood flood(plan);
  answer.held = flood.wait_until_holding(places);
  if (!answer.held) {
    std::printf("[ not held ] %s: %s\n", name.c_str(), flood.state().c_str());
    return answer;
  }
  answer.queued = listen_queue_length(plan.port);
  if (plan.queued > 0) {
    std::size_t deepest = 0;
    answer.held = eventually([&] {
      answer.queued = listen_queue_length(plan.port);
      deepest = std::max(deepest, answer.queued.value_or(0));
      return answer.queued.value_or(0) >= plan.queued;
    });
    if (!answer.held) {
      answer.queued = deepest;
      std::printf("[ queued   ] %s: the listen queue held at most %zu of the %zu asked for\n",
                  name.c_str(), deepest, plan.queued);
      return answer;
    }
  }
  const auto asked = Clock::now();
  const auto ask = [&] {
    // Until the server's kernel holds the request, the flood goes on; getting it there is
    // bounded by the hang limit alone, for a full listen queue drops attempts before the server
    // sees them and the server cannot answer for that.
    const auto delivering_ends = Clock::now() + kHangLimit;
    flood.go_on_for(kBeyondHangLimit);
    while (true) {
      // A connection attempt whose SYN a full listen queue dropped is renewed at once rather
      // than left to the kernel's retransmission backoff: the server cannot speed that up.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(delivering_ends - Clock::now());
      RawConnection connection(plan.port, std::chrono::milliseconds(250),
                               std::max(left, std::chrono::milliseconds(0)));
      if (send_after.count() > 0) std::this_thread::sleep_for(send_after);
      connection.send_text(request);
      // So is one whose handshake's end the queue dropped, its request unacknowledged.
      if (!connection.delivered(delivering_ends) && Clock::now() < delivering_ends) {
        connection.abort();
        ++answer.renewed;
        continue;
      }
      if (connection.connect_error() == 0 && !answer.delivered) {
        answer.delivered =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
      }
      // From here the server holds the request, and answers it within the flood's limit.
      flood.go_on_for(plan.limit);
      return connection.read_response();
    }
  };
  answer.response = ask();
  if (answer.response.status == 0 && unread && unread()) {
    answer.retried = true;
    answer.response = ask();
  }
  answer.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  if (meanwhile) meanwhile();
  answer.flood_went_on = !flood.over();
  std::printf("[ waited   ] %s: %lld ms", name.c_str(),
              static_cast<long long>(answer.waited.count()));
  if (answer.delivered) {
    std::printf(" (%lld ms until the server's kernel held the request)",
                static_cast<long long>(answer.delivered->count()));
  } else {
    std::printf(" (the server's kernel never held the request)");
  }
  std::printf(", %zu flood connections closed by the server", flood.closed_by_server());
  if (answer.queued) std::printf(", %zu in the listen queue", *answer.queued);
  if (answer.renewed > 0) {
    std::printf(", %zu connections renewed after a full listen queue dropped their handshake's end",
                answer.renewed);
  }
  if (answer.retried) std::printf(", sent again after its first connection closed unread");
  std::printf("\n");
  return answer;
}

KeptAliveRun kept_alive_under_flood(const std::string& name, const FloodPlan& plan,
                                    std::size_t places, const std::string& request,
                                    std::size_t requests, std::chrono::milliseconds pause) {
  KeptAliveRun run;
  ConnectionFlood flood(plan);
  run.held = flood.wait_until_holding(places);
  if (!run.held) {
    std::printf("[ not held ] %s: %s\n", name.c_str(), flood.state().c_str());
    return run;
  }
  auto connection =
      std::make_unique<RawConnection>(plan.port, std::chrono::milliseconds(250), plan.limit);
  for (std::size_t i = 0; i < requests && !flood.over(); ++i) {
    if (i > 0) std::this_thread::sleep_for(pause);
    // Each request is answered while the flood goes on, however long the ones before it took.
    flood.go_on_for(plan.limit);
    auto response = connection->exchange(request);
    if (response.status == 0) {
      // Closed by the server while it idled: the request goes again on a new connection.
      ++run.reconnects;
      connection =
          std::make_unique<RawConnection>(plan.port, std::chrono::milliseconds(250), plan.limit);
      response = connection->exchange(request);
    }
    if (response.status == 200) ++run.answered;
  }
  run.flood_went_on = !flood.over();
  std::printf(
      "[ kept     ] %s: %zu of %zu answered, %zu reconnects, %zu flood connections "
      "closed by the server\n",
      name.c_str(), run.answered, requests, run.reconnects, flood.closed_by_server());
  return run;
}

namespace {

// Runs `use` on this process's socket listening on 127.0.0.1:`port`; false when none is found.
bool with_listening_socket(int port, const std::function<void(int fd)>& use) {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return false;
  bool found = false;
  while (const auto* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(directory)) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 ||
        listening == 0) {
      continue;
    }
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
        bound.sin_family != AF_INET || ntohs(bound.sin_port) != port) {
      continue;
    }
    use(static_cast<int>(fd));
    found = true;
    break;
  }
  ::closedir(directory);
  return found;
}

}  // namespace

std::optional<std::size_t> listen_queue_length(int port) {
  std::optional<std::size_t> length;
  with_listening_socket(port, [&](int fd) {
    // For a listening socket the kernel reports its accept queue in tcpi_unacked.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) length = info.tcpi_unacked;
  });
  return length;
}

std::optional<std::size_t> listen_backlog(int port) {
  std::optional<std::size_t> backlog;
  with_listening_socket(port, [&](int fd) {
    // ... and its backlog in tcpi_sacked.
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0) backlog = info.tcpi_sacked;
  });
  return backlog;
}

bool shrink_listen_backlog(int port, int backlog) {
  bool shrunk = false;
  // listen(2) on a listening socket only changes its backlog.
  with_listening_socket(port, [&](int fd) { shrunk = ::listen(fd, backlog) == 0; });
  return shrunk;
}

}  // namespace velmor::test
