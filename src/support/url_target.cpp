/*
 * Splits an absolute URL into the pieces needed to connect and to write the request. Boost.URL
 * does the parsing; the scheme then decides TLS and the default port, and each rejection becomes a
 * transport error worded with the caller's noun.
 */
#include "support/url_target.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cctype>

namespace velmor::support {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast matters: `std::tolower` is undefined for negative values, which a plain `char`
    // above 0x7F can have.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

Result<UrlTarget> parse_url_target(std::string_view url, std::string_view plain_scheme,
                                   std::string_view tls_scheme, std::string_view noun) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail(Error(fmt::format("invalid {}", noun), ErrorKind::transport));
  UrlTarget target;
  const auto scheme = parsed->scheme();
  if (iequals(scheme, tls_scheme)) {
    target.tls = true;
  } else if (!iequals(scheme, plain_scheme)) {
    return fail(Error(fmt::format("unsupported {} scheme \"{}\"", noun, std::string(scheme)),
                      ErrorKind::transport));
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) {
    return fail(Error(fmt::format("{} has no host", noun), ErrorKind::transport));
  }
  // An IPv6 host loses its brackets here but keeps them in `host_header`: "[::1]:8443" gives host
  // "::1" and port "8443".
  target.host = parsed->host_type() == boost::urls::host_type::ipv6
                    ? std::string(parsed->encoded_host_address())
                    : std::string(parsed->encoded_host());
  target.port = parsed->has_port() ? std::string(parsed->port()) : (target.tls ? "443" : "80");
  // Carries a port only when the URL names one; the default chosen above is not added.
  target.host_header = std::string(parsed->encoded_host_and_port());
  target.path_and_query = std::string(parsed->encoded_path());
  // push_back rather than assigning "/": g++ 12 misreads that assignment's inlined copy as an
  // overlapping one (-Wrestrict) in optimised builds.
  if (target.path_and_query.empty()) target.path_and_query.push_back('/');
  // Tests for presence, not content, so a bare trailing "?" is kept. The fragment is not copied.
  if (parsed->has_query()) {
    target.path_and_query += '?';
    target.path_and_query += std::string(parsed->encoded_query());
  }
  return target;
}

}  // namespace velmor::support
