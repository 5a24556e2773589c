#include "startup/supervision.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/daemon_stop.hpp"
#include "support/fs.hpp"
#include "support/log.hpp"
#include "support/one_shot.hpp"
#include "support/runtime.hpp"
#include "support/uuid.hpp"

namespace velmor::startup {

namespace asio = boost::asio;

support::Status write_ready_marker(const std::filesystem::path& path,
                                   const std::optional<std::string>& management_address) {
  std::string content = "ready";
  if (management_address) {
    content = nlohmann::json{{"management_address", *management_address}}.dump();
  }
  const std::string temp = path.string() + ".tmp-" + support::Uuid::v4().to_string();
  {
    // The marker is no secret: default permissions, as any file the supervisor reads.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      return support::fail(support::system_error("open " + temp, errno).context("write runtime ready marker"));
    }
    if (const int code = support::fs::write_all(fd, content); code != 0) {
      ::close(fd);
      return support::fail(
          support::system_error("write " + temp, code).context("write runtime ready marker"));
    }
    ::close(fd);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return support::fail(support::system_error("rename " + temp, errno).context("commit runtime ready marker"));
  }
  return {};
}

namespace {

support::Status read_failed(int code) {
  return support::fail(support::system_error("read standard input", code));
}

// Reads `input` one byte at a time until it ends, on the calling thread, and gives up as soon as
// `wakeup` turns readable. Standard input is shared with whoever started the daemon and with
// what runs after it, so its file status flags stay as they are: poll(2), not O_NONBLOCK, tells
// when a read will not block.
support::Status drain(int input, int wakeup) {
  pollfd fds[2] = {{input, POLLIN, 0}, {wakeup, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return read_failed(errno);
    }
    if (fds[1].revents != 0) return {};
    if ((fds[0].revents & POLLNVAL) != 0) return read_failed(EBADF);
    if (fds[0].revents == 0) continue;
    char byte;
    const auto n = ::read(input, &byte, 1);
    if (n == 0) return {};
    if (n < 0 && errno != EINTR && errno != EAGAIN) return read_failed(errno);
  }
}

}  // namespace

asio::awaitable<support::Status> wait_for_supervisor_disconnect(int fd) {
  // Our own descriptor for the reading job, so that it never reads a number reused meanwhile.
  support::fs::Fd input(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!input) co_return read_failed(errno);
  auto wakeup = std::make_shared<support::fs::Fd>(::eventfd(0, EFD_CLOEXEC));
  if (!*wakeup) co_return read_failed(errno);

  auto [sender, receiver] = support::make_one_shot<support::Status>();
  support::post_blocking([input = std::move(input), wakeup, sender = std::move(sender)]() mutable {
    sender.send(drain(input.get(), wakeup->get()));
  });
  // Whether the watch ends or is dropped, its job must end too: the runtime's shutdown waits
  // for running blocking jobs.
  struct WakeOnExit {
    std::shared_ptr<support::fs::Fd> wakeup;
    ~WakeOnExit() {
      const std::uint64_t one = 1;
      (void)!::write(wakeup->get(), &one, sizeof one);
    }
  } wake_on_exit{wakeup};

  auto receiving = receiver.receive();
  auto ended = co_await std::move(receiving);
  if (!ended) co_return support::fail("read standard input: the reading job was dropped");
  co_return std::move(*ended);
}

namespace {

// The write end of the pipe the stop signals are reported on while wait_for_stop_signal runs; -1
// otherwise.
std::atomic<int> signal_pipe{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

constexpr std::array<int, 3> kStopSignals = {SIGTERM, SIGINT, SIGHUP};

extern "C" void on_stop_signal(int number) {
  const int saved = errno;
  const int fd = signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) (void)!::write(fd, &number, sizeof number);
  errno = saved;
}

// The pipe the handler writes to (non-blocking, close-on-exec), made with the first wait and
// never closed: a handler still running on another thread as a wait ends must never write into a
// descriptor closed and reused meanwhile. Its system error when it cannot be made.
const support::Result<std::array<int, 2>>& stop_signal_pipe() {
  static const auto ends = []() -> support::Result<std::array<int, 2>> {
    std::array<int, 2> made{};
    if (::pipe2(made.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
      return support::fail(support::system_error("create a pipe", errno));
    }
    return made;
  }();
  return ends;
}

// The stop signals caught, from construction to destruction, by a handler that reports them on
// the pipe. A signal must not fail what another thread is doing (a save, a read of a pipe) with
// EINTR: the stop it asks for decides what becomes of that work. So the handler is installed
// with SA_RESTART from the start (Asio's signal_set installs its own without it).
class CaughtStopSignals {
 public:
  explicit CaughtStopSignals(int write_end) {
    signal_pipe.store(write_end, std::memory_order_release);
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], &action, &previous_[i]);
    }
  }
  ~CaughtStopSignals() {
    for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
      ::sigaction(kStopSignals[i], &previous_[i], nullptr);
    }
    signal_pipe.store(-1, std::memory_order_release);
  }
  CaughtStopSignals(const CaughtStopSignals&) = delete;
  CaughtStopSignals& operator=(const CaughtStopSignals&) = delete;

 private:
  std::array<struct sigaction, kStopSignals.size()> previous_{};
};

}  // namespace

asio::awaitable<int> wait_for_stop_signal(std::function<bool()> holding) {
  const auto executor = co_await asio::this_coro::executor;
  const auto& ends = stop_signal_pipe();
  // Our own descriptor of the read end for the reader, which closes it.
  const int read_end = ends ? ::fcntl((*ends)[0], F_DUPFD_CLOEXEC, 0) : -1;
  if (read_end < 0) {
    // Signals keep their default action: they end the daemon at once, as if never caught.
    const auto why = ends ? support::system_error("duplicate a descriptor", errno) : ends.error();
    support::log_fields(support::LogLevel::warn,
                        {{"message", "termination signals cannot be caught"}, {"error", why.full()}});
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    auto waiting = never.async_wait(asio::use_awaitable);
    co_await std::move(waiting);
    co_return 0;
  }
  // What an earlier wait left unread (a signal that came as it ended) is not this wait's.
  for (int stale = 0; ::read(read_end, &stale, sizeof stale) > 0;) {
  }
  asio::posix::stream_descriptor reader(executor, read_end);
  const CaughtStopSignals caught((*ends)[1]);
  int number = 0;
  auto reading =
      asio::async_read(reader, asio::buffer(&number, sizeof number), asio::use_awaitable);
  co_await std::move(reading);
  if (!holding()) end_by_signal(number);
  co_return number;
}

void end_by_signal(int signal) {
  // What the daemon started in process groups of their own (an installer, a helper command)
  // would outlive it: the stop's wakers end them first. They are short and never block.
  support::request_daemon_stop();
  std::signal(signal, SIG_DFL);
  // Raised to this thread, which must not hold it blocked. Only the process layer's spawner
  // thread blocks signals, and it never gets here; a caller's own mask is undone all the same.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action of these signals ends the process
}

}  // namespace velmor::startup
