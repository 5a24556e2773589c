#include "capabilities/mcp_endpoint.hpp"

#include <boost/url/parse.hpp>

#include <cstddef>

#include "support/url_target.hpp"

namespace velmor::capabilities {

namespace {

constexpr std::size_t kMaxEndpointBytes = 4096;

// Below U+0020, or U+007F to U+009F (C1 controls are two bytes in UTF-8: C2 80..C2 9F).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

bool loopback_host(const boost::urls::url_view& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address() == boost::urls::ipv6_address::loopback();
    case boost::urls::host_type::name:
      return support::iequals(url.host(), "localhost");
    default:
      return false;
  }
}

}  // namespace

support::Status validate_http_endpoint(std::string_view endpoint) {
  if (endpoint.size() > kMaxEndpointBytes || has_control_character(endpoint)) {
    return support::fail("invalid MCP connector endpoint");
  }
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) {
    return support::fail(
        support::Error(parsed.error().message()).context("invalid MCP connector endpoint"));
  }
  const auto& url = *parsed;
  const bool https = support::iequals(url.scheme(), "https");
  const bool http = support::iequals(url.scheme(), "http");
  const bool acceptable = url.has_authority() && !url.encoded_host().empty() &&
                          url.user().empty() && url.password().empty() && !url.has_fragment() &&
                          (https || (http && loopback_host(url)));
  if (!acceptable) {
    return support::fail(
        "MCP connector requires HTTPS or loopback HTTP without URL credentials or fragment");
  }
  return {};
}

}  // namespace velmor::capabilities
