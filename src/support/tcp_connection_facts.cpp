#include "support/tcp_connection_facts.hpp"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

namespace velmor::support::net {

namespace {

// Whether the kernel filled `info` up to and including the member at `offset` of `size` bytes:
// an older kernel fills a shorter record.
bool filled(socklen_t length, std::size_t offset, std::size_t size) {
  return static_cast<std::size_t>(length) >= offset + size;
}

}  // namespace

AcceptedFacts accepted_facts(int descriptor) {
  constexpr auto kLongestTick = std::chrono::milliseconds(10);
  tcp_info info{};
  socklen_t length = sizeof info;
  AcceptedFacts facts;
  if (::getsockopt(descriptor, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return facts;
  if (filled(length, offsetof(tcp_info, tcpi_last_data_recv), sizeof info.tcpi_last_data_recv)) {
    facts.handshake_age =
        std::max(std::chrono::milliseconds(info.tcpi_last_data_recv) - kLongestTick,
                 std::chrono::milliseconds::zero());
  }
  if (filled(length, offsetof(tcp_info, tcpi_bytes_received), sizeof info.tcpi_bytes_received)) {
    facts.sent_bytes = info.tcpi_bytes_received > 0;
  }
  return facts;
}

std::size_t unread_bytes(int descriptor) {
  int unread = 0;
  return ::ioctl(descriptor, FIONREAD, &unread) == 0 && unread > 0
             ? static_cast<std::size_t>(unread)
             : 0;
}

}  // namespace velmor::support::net
