#pragma once

// URLs as browsers read them: the basic URL parser (no base URL, UTF-8) and the URL serialiser of
// the WHATWG URL Standard. Pure and thread-safe.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::support::whatwg_url {

using Ipv4Address = std::uint32_t;
using Ipv6Address = std::array<std::uint16_t, 8>;
// A domain (ASCII, lower case), an opaque host (percent-encoded), or the empty host.
using Host = std::variant<std::string, Ipv4Address, Ipv6Address>;

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::vector<std::string> path;      // segments, when the path is not opaque
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// ftp, file, http, https, ws and wss.
bool is_special_scheme(std::string_view scheme);

// Parses `input` without a base URL. Invalid UTF-8 reads as U+FFFD. None when the standard's
// parser returns failure (validation errors that are not failures are ignored, as it does).
std::optional<Url> parse(std::string_view input);

// The URL serialiser: scheme, credentials, host, port, path, query and (unless excluded)
// fragment.
std::string serialize(const Url& url, bool exclude_fragment = false);

// The host parser (`is_opaque` for hosts of non-special schemes) and the host serialiser.
std::optional<Host> parse_host(std::string_view input, bool is_opaque);
std::string serialize_host(const Host& host);

// "domain to ASCII" with beStrict false: UTS #46 processing (non-transitional, Bidi and joiner
// checks, no hyphen, STD3 or DNS length checks); none on failure, on an empty result or on a
// forbidden domain code point.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace velmor::support::whatwg_url
