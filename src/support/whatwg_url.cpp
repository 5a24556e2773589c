/*
 * Parses absolute URL text into a Url record and writes such a record back as text. The parser
 * decodes the input to code points, trims it, and runs a state machine over it that collects each
 * component in a buffer and sometimes steps back so that the next state sees the same code point
 * again. Host text goes to the host parser, which chooses between IPv6, opaque host, IPv4 and
 * domain. Credentials, path, query and fragment are percent-encoded while parsing, so serializing
 * only joins the parts. A failure at any point yields an empty optional, not a partial result. The
 * one piece of shared state is the UTS #46 handle, opened on first use.
 */
#include "support/whatwg_url.hpp"


#include <algorithm>
#include <cstddef>
#include <limits>

#include "support/unicode.hpp"
#include "support/utf8.hpp"

namespace velmor::support::whatwg_url {
namespace {

using Codes = std::u32string;
// Lies above 0x10FFFF, the last Unicode code point, and fails is_alpha, is_digit and is_hex, so
// the parsers can test it like an ordinary character at the end of input.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_alpha(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
char32_t to_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }
// Requires is_hex(c); for example 'B' becomes 'b' - 'a' + 10 = 11.
unsigned hex_value(char32_t c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

std::string to_utf8(const Codes& codes) {
  std::string out;
  for (char32_t c : codes) utf8::append(out, c);
  return out;
}

// Undecodable input becomes U+FFFD instead of failing. The loop ends only because utf8::next moves
// pos forward, on bad bytes as well.
Codes decode_lossy(std::string_view text) {
  Codes out;
  std::size_t pos = 0;
  while (pos < text.size()) out += utf8::next(text, pos).value_or(U'\uFFFD');
  return out;
}

// The percent-encode sets, each a superset of the one before it (special-query aside).
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Works on UTF-8 bytes, so all bytes of a non-ASCII character are above 0x7E and get encoded in
// every set. '%' is in none of the sets, which keeps escapes already present in the input from
// being encoded twice.
bool in_set(unsigned char b, EncodeSet set) {
  if (b <= 0x1F || b > 0x7E) return true;
  const auto any_of = [b](std::string_view chars) {
    return chars.find(static_cast<char>(b)) != std::string_view::npos;
  };
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return any_of(" \"<>`");
    case EncodeSet::query:
      return any_of(" \"#<>");
    case EncodeSet::special_query:
      return any_of(" \"#<>'");
    case EncodeSet::path:
      return any_of(" \"#<>?`{}^");
    case EncodeSet::userinfo:
      return any_of(" \"#<>?`{}^/:;=@[\\]|");
  }
  return false;
}

// Encodes byte by byte: U+00E9 is C3 A9 in UTF-8 and is appended as "%C3%A9".
void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  std::string bytes;
  utf8::append(bytes, c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    if (in_set(b, set)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += static_cast<char>(b);
    }
  }
}

// A '%' without two hex digits after it is copied unchanged. "%41" gives 4 * 16 + 1 = 65, 'A'. The
// result can be arbitrary bytes, so it need not be valid UTF-8.
std::string percent_decode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '%' && i + 2 < bytes.size() &&
        is_hex(static_cast<unsigned char>(bytes[i + 1])) &&
        is_hex(static_cast<unsigned char>(bytes[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(bytes[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(bytes[i + 2])));
      i += 2;
    } else {
      out += bytes[i];
    }
  }
  return out;
}

// '%' is absent here because opaque hosts keep their escapes; is_forbidden_domain adds it, as
// domains are checked after percent-decoding.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Has no entry for "file", which is why is_special_scheme tests that scheme separately. Schemes
// must already be lower case.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "ftp") return 21;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Hosts.

// Values beyond what any IPv4 part can hold saturate here, so they still fail the range checks.
constexpr std::uint64_t kIpv4Saturated = std::uint64_t{1} << 40;

// Reads one IPv4 part as hex, octal or decimal by its prefix: "0x1F" is 31, "017" is 15, and "08"
// fails because 8 is no octal digit. A bare "0x" gives 0, while a lone "0" stays decimal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix != 16 && is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Clamping at each digit keeps the product small (at most 2^40 * 16 + 15), so long inputs
    // can't wrap around to a valid-looking number.
    value = std::min(value * radix + digit, kIpv4Saturated);
  }
  return value;
}

// Returns at least one part, even for empty input, so callers can use back() unchecked. A trailing
// dot gives an empty last part. The parts are views into the input and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = input.find('.', start);
    parts.push_back(input.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts
// as well.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (parse_ipv4_number(last)) return true;
  // Catches digits that are no valid number, such as "09". The host then goes to parse_ipv4 and
  // fails there instead of passing as a domain.
  return !last.empty() && std::all_of(last.begin(), last.end(), [](char c) {
    return is_digit(static_cast<unsigned char>(c));
  });
}

// Accepts one to four parts, where the last one fills all the remaining bytes. "127.1" gives (127
// << 24) + 1, which is 127.0.0.1.
std::optional<Ipv4Address> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The limit for the last part depends on how many came before it: 2^8 with four parts, 2^24 with
  // two, 2^32 with one.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<Ipv4Address>(address);
}

// Takes the text between the brackets. piece is the index of the next 16-bit group to write, and
// compress is the index just after a "::". For "::1", compress is 1 and the 1 is first stored in
// address[1]; the swaps at the end move it to address[7].
std::optional<Ipv6Address> parse_ipv6(const Codes& input) {
  Ipv6Address address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    // Counting "::" as a piece means it stands for at least one zero group.
    compress = ++piece;
  }
  while (at(pointer) != kEof) {
    // Eight groups are already filled, yet there is input left.
    if (piece == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" would leave the length of each gap undefined.
      if (compress) return std::nullopt;
      ++pointer;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(pointer))) {
      value = value * 16 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // The digits were read as hex; step back to read them again as the first decimal number of a
      // dotted IPv4 tail.
      pointer -= length;
      // The IPv4 tail takes two groups, so it can start at index 6 at the latest.
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != kEof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(pointer))) return std::nullopt;
        while (is_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            // A further digit after a leading 0 is rejected, so "01" is invalid here, unlike in
            // parse_ipv4.
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        // Two numbers share a group, the first moving up a byte when the second arrives: 192 then
        // 168 gives 192 * 256 + 168 = 0xC0A8. This relies on the array starting out zeroed.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end, as in "1:", has no group after it.
      if (at(pointer) == kEof) return std::nullopt;
    } else if (at(pointer) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the groups written after "::" to the end of the address, last one first; the zeros
    // they trade places with form the gap.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 with a strict comparison leaves a lone zero group uncompressed and lets the
  // first of two equally long runs win.
  std::size_t longest = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > longest) {
      longest = end - i;
      compress = i;
    }
    i = end;
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // A group before the run has already written its own colon, so one more completes the "::".
      // At index 0 there is none, so both are written. 1,0,0,0,0,0,0,1 becomes "1::1".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::string piece;
    unsigned v = address[i];
    // The body runs at least once so that a zero group prints as "0"; digits come out lowest first
    // and are inserted at the front.
    do {
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// Opaque hosts, used for non-special schemes, are neither lower-cased nor checked for IPv4 or
// IDNA. Empty input gives an empty host.
std::optional<Host> parse_opaque_host(const Codes& input) {
  if (std::any_of(input.begin(), input.end(), is_forbidden_host)) return std::nullopt;
  std::string out;
  for (char32_t c : input) percent_encode(out, c, EncodeSet::c0_control);
  return Host(std::move(out));
}

// A failed start is remembered as well: if the Unicode functions are unavailable or opening fails,
// later calls get nullptr without another try. The handle is kept for the life of the process.
const UIDNA* uts46() {
  static const UIDNA* const instance = []() -> const UIDNA* {
    const auto& unicode = unicode_functions();
    if (!unicode) return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna =
        unicode->open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    return U_SUCCESS(status) ? idna : nullptr;
  }();
  return instance;
}

// Errors that only the strict form (hyphen checks, DNS lengths) counts.
constexpr std::uint32_t kLenientErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  const UIDNA* idna = uts46();
  if (idna == nullptr ||
      domain.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4)) {
    return std::nullopt;
  }
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset on each attempt, because ICU functions do nothing when the status passed in already
    // holds a failure.
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int length =
        unicode_functions()->name_to_ascii(idna, domain.data(), static_cast<int>(domain.size()), out.data(),
                               static_cast<int>(out.size()), &info, &status);
    // On overflow ICU returns the full length it needs, so the second attempt uses a buffer of
    // that size. Another overflow is treated as a failure.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    // Problems with the domain itself are reported in info.errors while status still shows
    // success, so both need checking.
    if (U_FAILURE(status) || (info.errors & ~kLenientErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

}  // namespace

bool is_special_scheme(std::string_view scheme) {
  return scheme == "file" || default_port(scheme).has_value();
}

// Plain ASCII domains are handled without ICU and so work even when uts46() is null: "ExAmple.COM"
// becomes "example.com".
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // An ASCII domain without a punycode label maps to its lower-case form; anything else goes
  // through UTS #46.
  const bool ascii = std::all_of(domain.begin(), domain.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode = false;
  for (const auto label : split_dots(domain)) {
    // An "xn--" label is ASCII but carries encoded Unicode, which UTS #46 has to validate.
    if (label.size() >= 4 && to_lower(label[0]) == 'x' && to_lower(label[1]) == 'n' &&
        label[2] == '-' && label[3] == '-') {
      punycode = true;
    }
  }
  std::optional<std::string> result;
  if (ascii && !punycode) {
    result.emplace(domain);
    for (char& c : *result) c = static_cast<char>(to_lower(static_cast<unsigned char>(c)));
  } else {
    result = uts46_to_ascii(domain);
  }
  // Checked on the result and not on the input, because the mapping can drop characters and leave
  // nothing.
  if (!result || result->empty()) return std::nullopt;
  // Has to follow the mapping, which can turn other characters into forbidden ASCII ones.
  if (std::any_of(result->begin(), result->end(),
                  [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  return result;
}

// Brackets are tested before is_opaque, so special and non-special URLs both accept IPv6 hosts.
std::optional<Host> parse_host(std::string_view input, bool is_opaque) {
  const Codes codes = decode_lossy(input);
  if (!codes.empty() && codes.front() == '[') {
    if (codes.back() != ']' || codes.size() < 2) return std::nullopt;
    auto address = parse_ipv6(codes.substr(1, codes.size() - 2));
    if (!address) return std::nullopt;
    return Host(*address);
  }
  if (is_opaque) return parse_opaque_host(codes);
  // Escapes are decoded before the domain rules apply, so "%41.com" ends up as "a.com". Decoded
  // bytes that aren't valid UTF-8 are replaced by the lossy pass.
  const std::string domain = utf8::lossy(percent_decode(to_utf8(codes)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_a_number(*ascii)) {
    auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    return Host(*address);
  }
  return Host(std::move(*ascii));
}

std::string serialize_host(const Host& host) {
  if (const auto* ipv4 = std::get_if<Ipv4Address>(&host)) {
    return std::to_string(*ipv4 >> 24) + "." + std::to_string((*ipv4 >> 16) & 0xFF) + "." +
           std::to_string((*ipv4 >> 8) & 0xFF) + "." + std::to_string(*ipv4 & 0xFF);
  }
  if (const auto* ipv6 = std::get_if<Ipv6Address>(&host)) return "[" + serialize_ipv6(*ipv6) + "]";
  return std::get<std::string>(host);
}

namespace {

// States of the loop in parse. There are none for relative references, since input without a
// scheme is rejected.
enum class State {
  scheme_start,
  scheme,
  path_or_authority,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Also accepts '|' in place of ':'; the path state rewrites it, so stored paths need only the
// normalized check below.
bool is_windows_drive_letter(const Codes& s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

// Folds only s, so the second argument must already be lower case.
bool equals_ignoring_case(const Codes& s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (to_lower(s[i]) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}
bool is_single_dot(const Codes& s) {
  return equals_ignoring_case(s, ".") || equals_ignoring_case(s, "%2e");
}
// Escaped dots count too, so "/a/%2E%2e/b" resolves to "/b" just like "/a/../b".
bool is_double_dot(const Codes& s) {
  return equals_ignoring_case(s, "..") || equals_ignoring_case(s, ".%2e") ||
         equals_ignoring_case(s, "%2e.") || equals_ignoring_case(s, "%2e%2e");
}

void shorten_path(Url& url) {
  if (url.path.empty()) return;
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  url.path.pop_back();
}

// Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
Codes prepare_input(std::string_view text) {
  Codes codes = decode_lossy(text);
  std::size_t start = 0;
  std::size_t end = codes.size();
  while (start < end && codes[start] <= 0x20) ++start;
  while (end > start && codes[end - 1] <= 0x20) --end;
  Codes out;
  for (std::size_t i = start; i < end; ++i) {
    if (codes[i] != '\t' && codes[i] != '\n' && codes[i] != '\r') out += codes[i];
  }
  return out;
}

}  // namespace

std::optional<Url> parse(std::string_view text) {
  const Codes input = prepare_input(text);
  // Signed to match pointer, which states move backwards.
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  const auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && i < size ? input[static_cast<std::size_t>(i)] : kEof;
  };

  Url url;
  State state = State::scheme_start;
  // Text of the component being read. A state normally clears it before handing over, or the text
  // would leak into the next component.
  Codes buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  bool special = false;
  // Captures special by reference, so a backslash starts to count as a separator once a special
  // scheme has been recognized.
  const auto is_path_end = [&](char32_t c) {
    return c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
  };

  // Runs one step past the end so that states see kEof and can flush their buffer. A state that
  // does --pointer hands the same code point to the next state; it also changes state, which keeps
  // the loop from stalling.
  for (std::ptrdiff_t pointer = 0; pointer <= size; ++pointer) {
    const char32_t c = at(pointer);
    switch (state) {
      case State::scheme_start:
        if (!is_alpha(c)) return std::nullopt;  // no scheme, and there is no base
        buffer += to_lower(c);
        state = State::scheme;
        break;

      case State::scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += to_lower(c);
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          special = is_special_scheme(url.scheme);
          buffer.clear();
          // Tested before special, because "file" is special too but has states of its own.
          if (url.scheme == "file") {
            state = State::file;
          } else if (special) {
            state = State::special_authority_slashes;
          } else if (at(pointer + 1) == '/') {
            state = State::path_or_authority;
            ++pointer;
          } else {
            url.opaque_path.emplace();
            state = State::opaque_path;
          }
        } else {
          return std::nullopt;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && at(pointer + 1) == '/') {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          // An earlier '@' turns out to belong to the credentials, so it is put back in escaped
          // form: "u@v@h" gives the username "u%40v" and the host "h".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t code : buffer) {
            // Only the first ':' separates username from password; later ones are encoded as "%3A"
            // in the password.
            if (code == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, code,
                           EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (is_path_end(c)) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;

      case State::host:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(to_utf8(buffer), !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (is_path_end(c)) {
          --pointer;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(to_utf8(buffer), !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;

      case State::port:
        if (is_digit(c)) {
          buffer += c;
        } else if (is_path_end(c)) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer) {
              port = port * 10 + (digit - '0');
              // Tested after each digit, so a long run of digits cannot overflow the 32-bit value.
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return std::nullopt;
        }
        break;

      case State::file:
        url.host = Host(std::string());
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The buffer is kept: the path state takes it as the drive letter.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = Host(std::string());
            state = State::path_start;
          } else {
            auto host = parse_host(to_utf8(buffer), false);
            if (!host) return std::nullopt;
            // "localhost" is stored as the empty host, so both spellings of a local file URL
            // serialize alike.
            if (const auto* domain = std::get_if<std::string>(&*host);
                domain && *domain == "localhost") {
              host = Host(std::string());
            }
            url.host = std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c;
        }
        break;

      case State::path_start:
        if (special) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c != kEof) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (is_path_end(c)) {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Only the first segment can be a drive letter; "C|" is stored as "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              buffer[1] = ':';
            }
            url.path.push_back(to_utf8(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          std::string encoded;
          // Encoding at once leaves plain ASCII in the buffer. An escape such as "%2e" passes
          // through unchanged, so the dot checks above still recognize it.
          percent_encode(encoded, c, EncodeSet::path);
          buffer += decode_lossy(encoded);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before '?' or '#' is escaped, so that it does not end up last in the
          // path if those parts are later removed. Spaces at the end of the input were trimmed
          // earlier.
          const char32_t next = at(pointer + 1);
          *url.opaque_path += next == '?' || next == '#' ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(*url.opaque_path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#' || c == kEof) {
          // Special schemes additionally encode the apostrophe in the query.
          const auto set = special ? EncodeSet::special_query : EncodeSet::query;
          for (char32_t code : buffer) percent_encode(*url.query, code, set);
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          buffer += c;
        }
        break;

      case State::fragment:
        // Nothing but the end of input ends a fragment, so a further '#' is kept as it is.
        if (c != kEof) percent_encode(*url.fragment, c, EncodeSet::fragment);
        break;
    }
  }
  return url;
}

std::string serialize(const Url& url, bool exclude_fragment) {
  std::string out = url.scheme + ":";
  if (url.host) {
    out += "//";
    if (!url.username.empty() || !url.password.empty()) {
      out += url.username;
      // An empty password drops its colon: "u:@h" is written as "u@h".
      if (!url.password.empty()) out += ":" + url.password;
      out += "@";
    }
    out += serialize_host(*url.host);
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  if (url.opaque_path) {
    out += *url.opaque_path;
  } else {
    if (!url.host && url.path.size() > 1 && url.path[0].empty()) out += "/.";
    for (const auto& segment : url.path) out += "/" + segment;
  }
  if (url.query) out += "?" + *url.query;
  if (!exclude_fragment && url.fragment) out += "#" + *url.fragment;
  return out;
}

}  // namespace velmor::support::whatwg_url
