#pragma once

// Where an HTTP or WebSocket request goes, taken apart from its URL.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace velmor::support {

struct UrlTarget {
  bool tls = false;
  std::string host;  // without brackets: for resolving and the TLS server name
  std::string port;
  std::string host_header;
  std::string path_and_query;  // "/" at least
};

// Parses an absolute URL whose scheme is `plain_scheme` or `tls_scheme` (any letter case).
// Errors (kind transport) name the URL as `noun`: "invalid <noun>", "unsupported <noun> scheme
// \"x\"", "<noun> has no host".
Result<UrlTarget> parse_url_target(std::string_view url, std::string_view plain_scheme,
                                   std::string_view tls_scheme, std::string_view noun);

// ASCII comparison ignoring letter case (header names, schemes).
bool iequals(std::string_view a, std::string_view b);

}  // namespace velmor::support
