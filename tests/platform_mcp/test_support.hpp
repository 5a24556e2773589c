#pragma once

// What the platform MCP tests share: a started server on a real runtime with a blocking body
// beside it, a raw HTTP/1.1 connection for exact requests, and claimed Runs with given grants.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform_mcp/platform_mcp.hpp"
#include "protocol/brief_context.hpp"
#include "support/claimed_runs.hpp"
#include "support/runtime.hpp"

namespace velmor::platform_mcp::test {

inline constexpr const char* kHostId = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
inline constexpr const char* kRunId = "0190a1b2-c3d4-7e5f-8a9b-000000000077";

// A claimed Run whose grants call for the given platform tools.
inline protocol::ClaimedRun run_with(bool task_operations, bool qor_message) {
  auto run = velmor::test::pi_claimed_run(*support::Uuid::parse(kRunId), support::Uuid::v4(),
                                          support::Uuid::v4());
  run.task_operations_allowed = task_operations;
  if (qor_message) run.brief_context = protocol::QorMessageBrief{};
  return run;
}

inline PlatformServerAccess access_to(const std::string& server_url) {
  return {server_url, "host-secret", *support::Uuid::parse(kHostId)};
}

// Starts a server for `run` on a fresh runtime, then runs `body` on the blocking pool with the
// handle (which the body may shut down or drop) while the io threads serve.
inline void with_server(const protocol::ClaimedRun& run, const PlatformServerAccess& access,
                        const PlatformMcpOptions& options,
                        const std::function<void(std::optional<PlatformMcp>&)>& body) {
  support::Runtime runtime(2);
  runtime.block_on([&]() -> boost::asio::awaitable<void> {
    auto starting = PlatformMcp::start(run, access, std::nullopt, options);
    auto started = co_await std::move(starting);
    EXPECT_TRUE(started) << (started ? "" : started.error().full());
    if (!started) co_return;
    std::optional<PlatformMcp> server(std::move(*started));
    auto running = support::await_blocking([&] { body(server); });
    co_await std::move(running);
  }());
}

inline int port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return std::stoi(url.substr(colon + 1));
}

// One HTTP/1.1 response as it came.
struct RawResponse {
  int status = 0;  // 0: the connection ended without a response
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A client connection to a loopback port that sends requests exactly as given.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval timeout{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      error_ = errno;
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // The errno of a failed connect, 0 when connected.
  int connect_error() const { return error_; }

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
      const auto field = head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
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

 private:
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

// A POST to `path` with `headers` (each "Name: value") and a body, kept alive.
inline std::string post_text(int port, const std::string& path, const std::vector<std::string>& headers,
                             const std::string& body, const std::string& host = "") {
  std::string text = "POST " + path + " HTTP/1.1\r\nHost: " +
                     (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) + "\r\n";
  for (const auto& header : headers) text += header + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return text;
}

// The headers of an MCP POST with the Run's bearer.
inline std::vector<std::string> mcp_headers(const std::string& token) {
  return {"Authorization: Bearer " + token, "Content-Type: application/json",
          "Accept: application/json, text/event-stream"};
}

inline std::string rpc(const std::string& method, const nlohmann::json& params = nullptr, int id = 1) {
  nlohmann::json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message.dump();
}

}  // namespace velmor::platform_mcp::test
