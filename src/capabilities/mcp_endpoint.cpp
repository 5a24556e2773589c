#include "capabilities/mcp_endpoint.hpp"

#include <cstddef>
#include <variant>

#include "support/whatwg_url.hpp"

namespace velmor::capabilities {

namespace {

namespace url = support::whatwg_url;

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

// Judged on the parsed host, whose case, percent-encoding and IPv4 forms ("127.1", "2130706433",
// "0x7f.0.0.1") the parser has already normalised: a domain is loopback only when it is exactly
// "localhost", whatever it starts with.
bool loopback_host(const url::Host& host) {
  if (const auto* domain = std::get_if<std::string>(&host)) return *domain == "localhost";
  if (const auto* ipv4 = std::get_if<url::Ipv4Address>(&host)) return (*ipv4 >> 24) == 127;
  return std::get<url::Ipv6Address>(host) == url::Ipv6Address{0, 0, 0, 0, 0, 0, 0, 1};
}

}  // namespace

support::Result<std::string> normalized_http_endpoint(std::string_view endpoint) {
  if (endpoint.size() > kMaxEndpointBytes || has_control_character(endpoint)) {
    return support::fail("invalid MCP connector endpoint");
  }
  const auto parsed = url::parse(endpoint);
  if (!parsed) {
    return support::fail(
        support::Error("not an absolute URL").context("invalid MCP connector endpoint"));
  }
  // The empty host is a domain of no characters.
  const auto* domain = parsed->host ? std::get_if<std::string>(&*parsed->host) : nullptr;
  const bool has_host = parsed->host && (domain == nullptr || !domain->empty());
  const bool acceptable =
      has_host && parsed->username.empty() && parsed->password.empty() && !parsed->fragment &&
      (parsed->scheme == "https" || (parsed->scheme == "http" && loopback_host(*parsed->host)));
  if (!acceptable) {
    return support::fail(
        "MCP connector requires HTTPS or loopback HTTP without URL credentials or fragment");
  }
  return url::serialize(*parsed);
}

support::Status validate_http_endpoint(std::string_view endpoint) {
  auto normalized = normalized_http_endpoint(endpoint);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  return {};
}

}  // namespace velmor::capabilities
