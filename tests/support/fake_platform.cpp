/*
 * Starts a Python server that plays the platform and drives it over the same HTTP port the code
 * under test uses. Routes, recorded requests and resets go through paths under /__fake/, sent by a
 * small blocking client that tests can also call directly. A separate type reserves a port on
 * which connections fail.
 */
#include "support/fake_platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace velmor::test {

namespace {

std::string written_scenario(const TempDir& dir, const nlohmann::json& scenario) {
  const std::string path = dir / "scenario.json";
  write_file(path, scenario.dump());
  return path;
}

}  // namespace

// dir_ is declared before server_, so the directory exists when these arguments are built and
// outlives the server. Building them also writes the scenario file, which is therefore in place
// before the server starts.
FakePlatform::FakePlatform(const nlohmann::json& scenario)
    : server_({"/usr/bin/python3", VELMOR_FAKE_PLATFORM, "--log", dir_ / "requests.jsonl",
               "--scenario", written_scenario(dir_, scenario)},
              {{"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"}}) {}

FakePlatform::~FakePlatform() = default;

std::string FakePlatform::control(const std::string& method, const std::string& path,
                                  const std::string& body) const {
  auto [status, text] = simple_http(port(), method, path, body);
  // A failed connection ends here too, since simple_http reports it as status 0.
  if (status != 200) throw std::runtime_error("fake platform control failed: " + path);
  return text;
}

void FakePlatform::set_routes(const nlohmann::json& routes) {
  control("PUT", "/__fake/routes", routes.dump());
}

std::vector<nlohmann::json> FakePlatform::requests() const {
  auto all = nlohmann::json::parse(control("GET", "/__fake/requests", ""));
  return {all.begin(), all.end()};
}

std::vector<nlohmann::json> FakePlatform::requests(const std::string& key) const {
  std::vector<nlohmann::json> out;
  for (auto& r : requests()) {
    if (r["method"].get<std::string>() + " " + r["path"].get<std::string>() == key) out.push_back(r);
  }
  return out;
}

void FakePlatform::reset() { control("POST", "/__fake/reset", ""); }

std::pair<int, std::string> simple_http(int port, const std::string& method, const std::string& path,
                                        const std::string& body,
                                        const std::vector<std::string>& headers) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {0, std::strerror(errno)};
  }
  std::ostringstream req;
  req << method << " " << path << " HTTP/1.1\r\nHost: 127.0.0.1:" << port
      << "\r\nConnection: close\r\nContent-Length: " << body.size() << "\r\n";
  for (const auto& h : headers) req << h << "\r\n";
  req << "\r\n" << body;
  const std::string text = req.str();
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the peer into an error return instead of a SIGPIPE that would end the test process.
    const auto n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string response;
  char buffer[65536];
  // The request asked for Connection: close, so the end of the stream marks the end of the
  // response and no length has to be parsed.
  while (true) {
    const auto n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  const auto space = response.find(' ');
  if (space == std::string::npos) return {0, response};
  // In "HTTP/1.1 204 No Content" the first space is at index 8; atoi starts at 9 and stops at the
  // next space, giving 204.
  const int status = std::atoi(response.c_str() + space + 1);
  const auto split = response.find("\r\n\r\n");
  std::string payload = split == std::string::npos ? "" : response.substr(split + 4);
  // Undo chunked transfer coding when the server used it.
  if (response.substr(0, split).find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string decoded;
    std::size_t pos = 0;
    while (pos < payload.size()) {
      const auto eol = payload.find("\r\n", pos);
      const auto size = std::stoul(payload.substr(pos, eol - pos), nullptr, 16);
      if (size == 0) break;
      decoded += payload.substr(eol + 2, size);
      // Skips the size line, the data and the line break after it. For "5\r\nhello\r\n0\r\n\r\n",
      // eol is 1 and size 5, so pos becomes 10, where the size 0 ends the loop.
      pos = eol + 2 + size + 2;
    }
    payload = decoded;
  }
  return {status, payload};
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still 0 here, so bind lets the kernel choose a free one and getsockname reads back
  // which.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("reserve a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmor::test
