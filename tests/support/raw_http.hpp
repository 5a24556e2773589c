#pragma once

// Plain blocking HTTP/1.1 over loopback TCP, for tests and benchmarks that must send requests
// exactly as given (any header, any Host) and read exactly what came back. No gtest here.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>

namespace velmor::test {

// A TCP connection to 127.0.0.1:`port`: its socket, or -1 with errno set (ECONNREFUSED when
// nothing listens there).
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// As connect_loopback, but a connection attempt that is not taken within `attempt` (its SYN
// dropped by a full listen queue, left to the kernel's retransmission backoff of 1, 3, 7... s)
// is abandoned for a fresh one, as a client with a short connect timeout would, for `limit`.
inline int connect_loopback_retrying(int port, std::chrono::milliseconds attempt,
                                     std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const auto ms = attempt.count();
    timeval timeout{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      const timeval none{0, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
      return fd;
    }
    const int error = errno;
    ::close(fd);
    if (error != EINPROGRESS && error != EAGAIN) {
      errno = error;
      return -1;
    }
    if (std::chrono::steady_clock::now() >= end) {
      errno = ETIMEDOUT;
      return -1;
    }
  }
}

// One HTTP/1.1 response as it came.
struct RawResponse {
  int status = 0;                              // 0: the connection ended without a response
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A client connection to a loopback port that sends requests exactly as given.
class RawConnection {
 public:
  explicit RawConnection(int port) : RawConnection(connect_loopback(port), true) {}
  // Connected by connect_loopback_retrying.
  RawConnection(int port, std::chrono::milliseconds attempt, std::chrono::milliseconds limit)
      : RawConnection(connect_loopback_retrying(port, attempt, limit), true) {}
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The errno of a failed connect, 0 when connected.
  int connect_error() const { return error_; }
  int fd() const { return fd_; }

  void send_text(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const auto n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads one response with a Content-Length body (every response of our server has one).
  RawResponse read_response() {
    RawResponse response;
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return response;
    }
    const std::string head = buffer_.substr(0, head_end);
    buffer_.erase(0, head_end + 4);
    response.status = std::atoi(head.c_str() + head.find(' ') + 1);
    std::size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      const auto next = head.find("\r\n", line + 2);
      const auto field =
          head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      const auto colon = field.find(':');
      std::string name = field.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.headers[name] = value;
      line = next;
    }
    const auto length = static_cast<std::size_t>(std::stoul(response.headers["content-length"]));
    while (buffer_.size() < length) {
      if (!fill()) return RawResponse{};
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return response;
  }

  RawResponse exchange(const std::string& text) {
    send_text(text);
    return read_response();
  }

  // Waits until the server's kernel has acknowledged what was sent, or it ended the connection:
  // true then. False when the kernel sent some of it again instead, or acknowledged nothing
  // by `until`. A full listen queue drops the last step of a handshake that this side already
  // saw complete: the server's kernel then holds the connection half open, unseen by the server,
  // until a retransmission (backed off to tens of seconds) finds room in the queue.
  bool delivered(std::chrono::steady_clock::time_point until) {
    while (fd_ >= 0) {
      tcp_info info{};
      socklen_t length = sizeof info;
      if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
          info.tcpi_state != TCP_ESTABLISHED || info.tcpi_unacked == 0) {
        return true;
      }
      if (info.tcpi_total_retrans > 0 || std::chrono::steady_clock::now() >= until) return false;
      pollfd readable{fd_, POLLIN, 0};
      (void)::poll(&readable, 1, 1);
    }
    return true;
  }

  // Ends the connection with a reset, so that a half-open connection the server's kernel holds
  // goes at once rather than turn up later.
  void abort() {
    if (fd_ < 0) return;
    const linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  // Takes a connected socket, or -1 with errno set.
  explicit RawConnection(int fd, bool) : fd_(fd) {
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }

  bool fill() {
    char chunk[65536];
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int error_ = 0;
  std::string buffer_;
};

}  // namespace velmor::test
