#include "support/connection_flood.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
  Clock::time_point next_send = Clock::time_point::min();
  Clock::time_point retry_at = Clock::time_point::min();
};

void send_text(int fd, const std::string& text) {
  (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A flood on its own thread, from construction until its limit passes or it is destroyed.
class ConnectionFlood {
 public:
  explicit ConnectionFlood(FloodPlan plan);
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Waits (within the hang limit) until every connection was attempted once and at least
  // `places` were established: the flood holds a server with that many places.
  bool wait_until_holding(std::size_t places) const;
  // Whether the flood stopped because its limit passed.
  bool over() const { return over_.load(); }
  // How many of its connections the server has closed so far.
  std::size_t closed_by_server() const { return closed_.load(); }

 private:
  void run();

  FloodPlan plan_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> over_{false};
  std::atomic<std::size_t> attempted_{0};
  std::atomic<std::size_t> established_{0};
  std::atomic<std::size_t> closed_{0};
  std::thread thread_;
};

}  // namespace

ConnectionFlood::ConnectionFlood(FloodPlan plan) : plan_(std::move(plan)) {
  raise_open_file_limit(plan_.connections);
  thread_ = std::thread([this] { run(); });
}

ConnectionFlood::~ConnectionFlood() {
  stop_ = true;
  thread_.join();
}

bool ConnectionFlood::wait_until_holding(std::size_t places) const {
  return eventually(
      [&] { return attempted_.load() >= plan_.connections && established_.load() >= places; });
}

void ConnectionFlood::run() {
  const auto end = Clock::now() + plan_.limit;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(plan_.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Slot> slots(plan_.connections);

  const auto on_connected = [&](Slot& slot) {
    slot.connected = true;
    ++established_;
    if (plan_.kind == FloodPlan::Kind::slow_body) {
      send_text(slot.fd, plan_.request);
      slot.next_send = Clock::now() + plan_.pace;
    }
  };
  const auto open = [&](Slot& slot) {
    if (!slot.attempted) {
      slot.attempted = true;
      ++attempted_;
    }
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) {
      slot.retry_at = Clock::now() + std::chrono::milliseconds(10);
      return;
    }
    const int rc = ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (rc == 0) {
      on_connected(slot);
    } else if (errno != EINPROGRESS) {
      ::close(slot.fd);
      slot.fd = -1;
      slot.retry_at = Clock::now() + std::chrono::milliseconds(10);
    }
  };
  const auto close = [&](Slot& slot, bool by_server) {
    ::close(slot.fd);
    slot.fd = -1;
    if (slot.connected) --established_;
    slot.connected = false;
    if (by_server) ++closed_;
  };

  std::vector<pollfd> polled;
  std::vector<Slot*> polled_slots;
  char scratch[4096];
  while (!stop_) {
    const auto now = Clock::now();
    if (now >= end) {
      over_ = true;
      break;
    }
    polled.clear();
    polled_slots.clear();
    auto wake = now + std::chrono::milliseconds(20);
    for (auto& slot : slots) {
      if (slot.fd < 0 && now >= slot.retry_at) open(slot);
      if (slot.fd < 0) continue;
      if (slot.connected && plan_.kind != FloodPlan::Kind::idle && now >= slot.next_send) {
        send_text(slot.fd, plan_.kind == FloodPlan::Kind::refused ? plan_.request : "x");
        slot.next_send = now + plan_.pace;
      }
      if (slot.connected && plan_.kind != FloodPlan::Kind::idle) {
        wake = std::min(wake, slot.next_send);
      }
      polled.push_back({slot.fd, static_cast<short>(slot.connected ? POLLIN : POLLOUT), 0});
      polled_slots.push_back(&slot);
    }
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now());
    ::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
    for (std::size_t i = 0; i < polled.size(); ++i) {
      auto& slot = *polled_slots[i];
      const auto events = polled[i].revents;
      if (events == 0) continue;
      if (!slot.connected) {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0 && (events & POLLOUT) != 0) {
          on_connected(slot);
        } else {
          close(slot, false);
          slot.retry_at = Clock::now() + std::chrono::milliseconds(10);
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
                                 const std::string& request,
                                 const std::function<void()>& meanwhile) {
  FloodedAnswer answer;
  ConnectionFlood flood(plan);
  answer.held = flood.wait_until_holding(places);
  if (!answer.held) return answer;
  const auto asked = Clock::now();
  // A connection attempt whose SYN a full listen queue dropped is renewed at once rather than
  // left to the kernel's retransmission backoff: the server cannot speed that up.
  RawConnection connection(plan.port, std::chrono::milliseconds(250), plan.limit);
  answer.response = connection.exchange(request);
  answer.waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  if (meanwhile) meanwhile();
  answer.flood_went_on = !flood.over();
  std::printf("[ waited   ] %s: %lld ms, %zu flood connections closed by the server\n",
              name.c_str(), static_cast<long long>(answer.waited.count()),
              flood.closed_by_server());
  return answer;
}

bool shrink_listen_backlog(int port, int backlog) {
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return false;
  bool shrunk = false;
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
    // listen(2) on a listening socket only changes its backlog.
    shrunk = ::listen(static_cast<int>(fd), backlog) == 0;
    break;
  }
  ::closedir(directory);
  return shrunk;
}

}  // namespace velmor::test
