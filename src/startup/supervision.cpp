#include "startup/supervision.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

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

asio::awaitable<support::Status> wait_for_supervisor_disconnect(int fd) {
  // A duplicate, so that closing our descriptor leaves standard input itself open. Descriptors
  // that cannot be polled (regular files, /dev/null) never block, and Asio reads them directly.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) co_return support::fail(support::system_error("read standard input", errno));
  asio::posix::stream_descriptor input(co_await asio::this_coro::executor, own);
  char buffer[4096];
  while (true) {
    auto [ec, n] = co_await input.async_read_some(asio::buffer(buffer),
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::eof) co_return support::Status{};
    if (ec) co_return support::fail(support::Error("read standard input: " + ec.message()));
  }
}

}  // namespace velmor::startup
