#include "startup/supervision.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "support/fs.hpp"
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
    std::size_t done = 0;
    while (done < content.size()) {
      const auto n = ::write(fd, content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int code = errno;
        ::close(fd);
        return support::fail(support::system_error("write " + temp, code).context("write runtime ready marker"));
      }
      done += static_cast<std::size_t>(n);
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

asio::awaitable<int> wait_for_stop_signal(std::function<bool()> holding) {
  asio::signal_set signals(co_await asio::this_coro::executor, SIGTERM, SIGINT, SIGHUP);
  // A signal must not fail what another thread is doing (a save, a read of a pipe) with EINTR:
  // the stop it asks for decides what becomes of that work.
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction action {};
    if (::sigaction(number, nullptr, &action) == 0) {
      action.sa_flags |= SA_RESTART;
      ::sigaction(number, &action, nullptr);
    }
  }
  auto waiting = signals.async_wait(asio::use_awaitable);
  const int number = co_await std::move(waiting);
  if (!holding()) end_by_signal(number);
  co_return number;
}

void end_by_signal(int signal) {
  std::signal(signal, SIG_DFL);
  // Threads of the runtime's pools start with every signal blocked.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the default action of these signals ends the process
}

}  // namespace velmor::startup
