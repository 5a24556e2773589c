#include "support/http_request_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/detail/basic_parser.hpp>
#include <boost/beast/http/detail/rfc7230.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include "support/url_target.hpp"

namespace velmor::support::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// How much one read asks of the socket.
constexpr std::size_t kReadSize = 16 * 1024;

// The path and query an absolute-form target ("http://host:port/path?query", either scheme in
// any letter case) names, "/" for an empty path; none for a target of another form.
std::optional<std::string> absolute_form_path(std::string_view target) {
  const auto scheme = target.substr(0, target.find("://"));
  if (scheme.size() == target.size() || (!iequals(scheme, "http") && !iequals(scheme, "https"))) {
    return std::nullopt;
  }
  auto parsed = parse_url_target(target, "http", "https", "request target");
  if (!parsed) return std::nullopt;
  return std::move(parsed->path_and_query);
}

// The connection's socket, as a source of bytes; `may_read` (when set) is asked before each read.
struct SocketSource {
  beast::tcp_stream& stream;
  const std::function<bool()>& may_read;

  asio::awaitable<std::pair<beast::error_code, std::size_t>> read_some(asio::mutable_buffer into) {
    if (may_read && !may_read())
      co_return std::pair{beast::error_code(asio::error::operation_aborted), std::size_t{0}};
    auto [ec, read] = co_await stream.async_read_some(into, asio::as_tuple(asio::use_awaitable));
    co_return std::pair{ec, read};
  }
};

// A text, delivered in pieces of the sizes given in turn (the last repeating), then its end.
struct TextSource {
  std::string_view bytes;
  std::span<const std::size_t> pieces;
  std::size_t offset = 0;
  std::size_t index = 0;

  asio::awaitable<std::pair<beast::error_code, std::size_t>> read_some(asio::mutable_buffer into) {
    if (offset == bytes.size())
      co_return std::pair{beast::error_code(asio::error::eof), std::size_t{0}};
    std::size_t piece = bytes.size();
    if (!pieces.empty())
      piece = std::max<std::size_t>(pieces[std::min(index, pieces.size() - 1)], 1);
    ++index;
    const auto size = std::min({into.size(), piece, bytes.size() - offset});
    asio::buffer_copy(into, asio::buffer(bytes.substr(offset, size)));
    offset += size;
    co_return std::pair{beast::error_code{}, size};
  }
};

}  // namespace

std::string_view to_string(ReadEnd end) {
  switch (end) {
    case ReadEnd::whole:
      return "whole";
    case ReadEnd::fields_bound:
      return "fields bound";
    case ReadEnd::bytes_bound:
      return "bytes bound";
    case ReadEnd::fault:
      return "fault";
    case ReadEnd::body_too_large:
      return "body too large";
    case ReadEnd::ended:
      break;
  }
  return "ended";
}

ServerRequest RequestParser::take_head() {
  ServerRequest head;
  head.method = std::move(method_);
  head.path = std::move(path_);
  head.query = std::move(query_);
  head.headers = std::move(fields_);
  return head;
}

bool RequestParser::conflict_at(const beast::error_code& ec) {
  // Beast stops at a Transfer-Encoding beside a Content-Length, or after one ending in chunked.
  if (ec == bhttp::error::bad_transfer_encoding ||
      (transfer_encoding_ &&
       (ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length))) {
    framing_conflict_ = true;
  }
  return framing_conflict_;
}

std::optional<HeadRefusal> RequestParser::refusal(bool head_in) const {
  if (!head_in) return std::nullopt;
  constexpr HeadRefusal kInvalid{400, "Invalid Transfer-Encoding"};
  if (framing_conflict_) return kInvalid;
  if (transfer_encoding_) {
    if (content_length_ || version_ < 11 || chunked_ != 1 || !last_chunked_) return kInvalid;
    if (other_coding_) return HeadRefusal{501, "Unsupported transfer coding"};
    // Beast reads each field's list on its own terms: it must frame this body as chunked too,
    // or what it reads would not be what was judged here.
    if (!chunked()) return kInvalid;
  }
  if (checks_host_ && (hosts_ > 1 || (hosts_ == 0 && version_ >= 11))) {
    return HeadRefusal{400, "Invalid Host header"};
  }
  return std::nullopt;
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method,
                                    beast::string_view target, int version, beast::error_code&) {
  method_.assign(method.data(), method.size());
  std::string origin_form;
  if (checks_host_) {
    if (auto path = absolute_form_path(target)) {
      origin_form = std::move(*path);
      target = origin_form;
    }
  }
  const auto question = target.find('?');
  const auto path = target.substr(0, question);
  path_.assign(path.data(), path.size());
  if (question != beast::string_view::npos) {
    const auto query = target.substr(question + 1);
    query_.assign(query.data(), query.size());
  }
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field field, beast::string_view name,
                                  beast::string_view value, beast::error_code& ec) {
  // A trailer's fields are dropped; FieldSection bounds it.
  if (is_header_done()) return;
  // FieldSection closes a head of more fields before the parser is given them: this only keeps
  // what is held bounded, should the two ever count apart.
  if (fields_.size() == kHeadFields) {
    ec = bhttp::error::header_limit;
    return;
  }
  if (field == bhttp::field::transfer_encoding) {
    take_codings(value);
  } else if (field == bhttp::field::content_length) {
    content_length_ = true;
  } else if (field == bhttp::field::host) {
    ++hosts_;
  }
  fields_.push_back({std::string(name), std::string(value)});
}

// Adds one Transfer-Encoding field's codings to those of the fields before it: elements of a
// comma-separated list, each a name (any letter case) and its parameters; empty ones count for
// nothing.
void RequestParser::take_codings(std::string_view list) {
  const auto trimmed = [](std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
  };
  transfer_encoding_ = true;
  while (true) {
    const auto comma = list.find(',');
    const auto coding = trimmed(list.substr(0, comma));
    if (!coding.empty()) {
      last_chunked_ = iequals(trimmed(coding.substr(0, coding.find(';'))), "chunked");
      if (last_chunked_) {
        ++chunked_;
      } else {
        other_coding_ = true;
      }
    }
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

void RequestParser::limit_body(std::size_t max_body) {
  max_body_ = max_body;
  body_limit(max_body);
}

// Room for a declared length is made only within the limit it was checked against: a length is
// the sender's word, and would otherwise reserve whatever it names.
void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code&) {
  if (length && max_body_ && *length <= *max_body_) {
    body_.reserve(static_cast<std::size_t>(*length));
  }
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, beast::string_view extensions,
                                         beast::error_code&) {
  // The extensions lie in the bytes given, right before the line's CRLF.
  if (size == 0) {
    last_chunk_line_end_ = extensions.data() + extensions.size();
  } else {
    took_data_chunk_ = true;
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

void FieldSection::scan(std::string_view bytes, std::size_t from) {
  // The last byte of a section within its bound: one not whole by then can only end past it.
  constexpr std::size_t kLast = kHeadBytes - 1;
  const std::size_t stop = from + bytes.size();
  const auto at = [&](std::size_t offset) { return bytes[offset - from]; };
  while (!end_ && !closed_ && pos_ < stop) {
    if (kind_ == Kind::head && lines_ == 0) {
      const char c = at(pos_);
      if (!request_line_byte(c)) {
        closed_ = ReadEnd::fault;
      } else {
        if (c == '\n') end_line(pos_);
        // The request line never ends the head.
        if (pos_ == kLast) closed_ = ReadEnd::bytes_bound;
      }
      ++pos_;
      continue;
    }
    if (pos_ == line_start_) start_line(at(pos_));
    const char* next = bytes.data() + (pos_ - from);
    const auto* line_feed = static_cast<const char*>(std::memchr(next, '\n', stop - pos_));
    const std::size_t until = line_feed ? pos_ + static_cast<std::size_t>(line_feed - next) : stop;
    if (pos_ <= kLast && kLast < until) {
      closed_ = ReadEnd::bytes_bound;
      pos_ = kLast + 1;
      return;
    }
    if (!line_feed) {
      after_cr_ = at(stop - 1) == '\r';
      pos_ = stop;
      return;
    }
    // Only CRLF ends a line, as the parser reads it.
    const bool ends_line = until > pos_ ? at(until - 1) == '\r' : after_cr_;
    pos_ = until + 1;
    after_cr_ = false;
    if (ends_line) end_line(until);
    if (!end_ && !closed_ && until == kLast) closed_ = ReadEnd::bytes_bound;
  }
}

// The parser's own grammar, with its own character tables: a method (a token) and a target
// (visible bytes), each ended by one SP, "HTTP/" with a version of 1.0 or 1.1, then CRLF.
bool FieldSection::request_line_byte(char c) {
  using boost::beast::http::detail::basic_parser_base;
  const auto count = piece_bytes_++;
  switch (piece_) {
    case Piece::method:
      if (boost::beast::http::detail::is_token_char(c)) return true;
      piece_ = Piece::target;
      piece_bytes_ = 0;
      return c == ' ' && count > 0;
    case Piece::target:
      if (basic_parser_base::is_pathchar(c)) return true;
      piece_ = Piece::version;
      piece_bytes_ = 0;
      return c == ' ' && count > 0;
    case Piece::version:
      if (count < 5) return c == "HTTP/"[count];
      if (count == 6) return c == '.';
      if (!basic_parser_base::is_digit(c)) return false;
      version_ = version_ * 10 + (c - '0');
      if (count < 7) return true;
      piece_ = Piece::line_end;
      piece_bytes_ = 0;
      return version_ == 10 || version_ == 11;
    case Piece::line_end:
      return c == (count == 0 ? '\r' : '\n');
  }
  return false;
}

void FieldSection::start_line(char first) {
  first_ = first;
  if (kind_ == Kind::head && lines_ == 0) return;
  if ((first == ' ' || first == '\t') && field_) return;
  // A new field, the blank line, or a line the parser refuses at once: what came before is whole.
  whole_ = line_start_;
  field_ = line_start_;
  field_first_ = first;
}

void FieldSection::end_line(std::size_t line_feed) {
  const bool request_line = kind_ == Kind::head && lines_ == 0;
  const auto start = line_start_;
  ++lines_;
  line_start_ = line_feed + 1;
  if (request_line) {
    whole_ = line_start_;
  } else if (first_ == '\r' && line_feed == start + 1) {
    end_ = line_start_;
  } else if (first_ != ' ' && first_ != '\t' && ++fields_ > kHeadFields) {
    closed_ = ReadEnd::fields_bound;
  }
}

std::size_t FieldSection::parse_limit() const {
  if (end_) return *end_;
  if (!field_) return whole_;
  // A field line's first byte tells the field before it whole. A line beginning with CR (the
  // blank line, or a fault) or, right after the request line, with SP or HTAB (a fault) is
  // decided by its first two.
  const bool two = field_first_ == '\r' || field_first_ == ' ' || field_first_ == '\t';
  return *field_ + std::min<std::size_t>(pos_ - *field_, two ? 2 : 1);
}

RequestReader::RequestReader(bool checks_host) : parser_(checks_host) {
  parser_.body_limit(boost::none);
  // The head's bounds are FieldSection's: the parser's own limit would count only what it has
  // not taken yet. Left to it is the cap on one folded value, a fault of the head's own.
  parser_.header_limit(std::numeric_limits<std::uint32_t>::max());
}

bool RequestReader::head_in() const { return parser_.is_header_done() || conflict_head_in_; }

std::optional<std::uint64_t> RequestReader::content_length() const {
  const auto length = parser_.content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

bool RequestReader::limit_body(std::size_t max_body) {
  parser_.limit_body(max_body);
  parser_.eager(true);
  return !declared_over_limit();
}

// Beast weighs a declared length against its limit only as the head ends, and the limit is set
// after that: the loop weighs it itself.
bool RequestReader::declared_over_limit() const {
  const auto limit = parser_.max_body();
  if (!limit || !parser_.is_header_done()) return false;
  const auto declared = content_length();
  return declared && *declared > *limit;
}

std::optional<ReadEnd> RequestReader::take(beast::flat_buffer& buffer, Until until) {
  if (!head_in()) {
    const auto end = take_head(buffer);
    if (end != ReadEnd::whole || until == Until::head) return end;
  }
  if (until == Until::head) return ReadEnd::whole;
  return take_body(buffer);
}

// The head's bytes are looked at in the order they came: a fault the parser finds in a field
// wins over a bound passed at the byte that told it whole or later, a bound over the head's end.
std::optional<ReadEnd> RequestReader::take_head(beast::flat_buffer& buffer) {
  const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
  head_.scan(pending, head_taken_);
  if (!parser_.framing_conflict()) {
    const auto limit = head_.parse_limit();
    if (limit > head_taken_) {
      const std::size_t given = limit - head_taken_;
      beast::error_code ec;
      const auto used = parser_.put(asio::buffer(pending.data(), given), ec);
      buffer.consume(used);
      head_taken_ += used;
      if (ec == bhttp::error::need_more) {
        // It holds back no more than the bytes that tell a field whole; were it holding more, it
        // would be waiting for the head's end.
        if (given - used > 2) return ReadEnd::fault;
      } else if (ec && !parser_.conflict_at(ec)) {
        return ReadEnd::fault;
      }
    }
  }
  if (const auto bound = head_.closed()) return bound;
  if (parser_.is_header_done()) return ReadEnd::whole;
  if (parser_.framing_conflict() && head_.end()) {
    // Its lines after the conflict were only counted: they go with it.
    buffer.consume(*head_.end() - head_taken_);
    head_taken_ = *head_.end();
    conflict_head_in_ = true;
    return ReadEnd::whole;
  }
  return std::nullopt;
}

std::optional<ReadEnd> RequestReader::take_body(beast::flat_buffer& buffer) {
  if (declared_over_limit()) return ReadEnd::body_too_large;
  while (!parser_.is_done()) {
    if (buffer.size() == 0) return std::nullopt;
    const std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
    beast::error_code ec;
    const auto used = parser_.put(asio::buffer(pending), ec);
    const auto* last_line_end = parser_.take_last_chunk_line_end();
    if (parser_.is_done()) {
      // It took the last chunk and its trailer at once: the trailer is bounded as though it had
      // come a byte at a time.
      if (last_line_end) {
        const auto start = static_cast<std::size_t>(last_line_end - pending.data()) + 2;
        FieldSection trailer(FieldSection::Kind::trailer);
        trailer.scan(pending.substr(start, used - start), 0);
        if (const auto closed = trailer.closed()) return closed;
      }
      buffer.consume(used);
      return ReadEnd::whole;
    }
    buffer.consume(used);
    if (used > 0) {
      chunk_line_searched_ = 0;
      chunk_line_refused_ = false;
    }
    if (ec == bhttp::error::body_limit) return ReadEnd::body_too_large;
    if (ec) {
      // Waiting on, or refusing, the last chunk with its trailer: what the parser takes only
      // whole is bounded as its bytes arrive, and a bound passed before its end closes it first.
      const std::string_view rest(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (const auto closed = watch_trailer(rest)) return closed;
      if (ec == bhttp::error::need_more) return std::nullopt;
      return ReadEnd::fault;
    }
    if (used == 0) return std::nullopt;
  }
  return ReadEnd::whole;
}

// `pending` begins with the chunk line the parser waits on, or refused.
std::optional<ReadEnd> RequestReader::watch_trailer(std::string_view pending) {
  if (!trailer_) {
    if (chunk_line_refused_) return std::nullopt;
    // After a chunk's data, the line break that ends it comes first.
    const std::size_t line = parser_.took_data_chunk() ? 2 : 0;
    if (pending.size() < line) return std::nullopt;
    if (!pending.starts_with(std::string_view("\r\n").substr(0, line))) {
      chunk_line_refused_ = true;
      return std::nullopt;
    }
    // The parser ends a chunk line at its first CR, which a LF must follow.
    const auto from = std::max(line, chunk_line_searched_);
    const auto cr = pending.find('\r', from);
    if (cr == std::string_view::npos || cr + 1 == pending.size()) {
      chunk_line_searched_ = cr == std::string_view::npos ? pending.size() : cr;
      return std::nullopt;
    }
    const auto chunk_line = pending.substr(line, cr - line);
    const auto size = chunk_line.substr(0, chunk_line.find_first_not_of("0123456789abcdefABCDEF"));
    // Any other chunk line, once whole, is the parser's to take or refuse.
    if (pending[cr + 1] != '\n' || size.empty() ||
        size.find_first_not_of('0') != std::string_view::npos) {
      chunk_line_refused_ = true;
      return std::nullopt;
    }
    trailer_.emplace(FieldSection::Kind::trailer);
    trailer_start_ = cr + 2;
  }
  trailer_->scan(pending.substr(trailer_start_), 0);
  return trailer_->closed();
}

template <class Source>
asio::awaitable<ReadEnd> RequestReader::read_from(Source& source, beast::flat_buffer& buffer,
                                                  Until until) {
  while (true) {
    if (const auto end = take(buffer, until)) co_return *end;
    // Heads and trailers are bounded below the buffer's size: only a chunk line (or a trailer
    // behind a long one) fills it.
    const auto room = buffer.max_size() - buffer.size();
    if (room == 0) co_return ReadEnd::fault;
    auto reading = source.read_some(buffer.prepare(std::min(room, kReadSize)));
    auto [ec, read] = co_await std::move(reading);
    if (ec == asio::error::eof) {
      if (!head_in()) co_return ReadEnd::ended;
      beast::error_code end;
      parser_.put_eof(end);
      if (end) co_return ReadEnd::ended;
      if (parser_.is_done()) co_return ReadEnd::whole;
      continue;
    }
    if (ec) co_return ReadEnd::ended;
    buffer.commit(read);
  }
}

asio::awaitable<ReadEnd> RequestReader::read(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                             Until until, const std::function<bool()>& may_read) {
  SocketSource source{stream, may_read};
  auto reading = read_from(source, buffer, until);
  co_return co_await std::move(reading);
}

beast::flat_buffer request_buffer() { return beast::flat_buffer(kHeadBytes + 1024); }

RequestReading read_request_bytes(std::string_view bytes, std::span<const std::size_t> pieces,
                                  bool checks_host, std::optional<std::size_t> max_body) {
  RequestReader reader(checks_host);
  auto buffer = request_buffer();
  TextSource source{bytes, pieces};
  RequestReading reading;
  // The text is at hand: each read completes at once, and the context runs the loop through.
  asio::io_context context;
  const auto read = [&]() -> asio::awaitable<void> {
    auto head = reader.read_from(source, buffer, RequestReader::Until::head);
    reading.end = co_await std::move(head);
    if (reading.end != ReadEnd::whole) co_return;
    reading.head = RequestHead{reader.take_head(), reader.refusal()};
    if (!max_body || reading.head->refusal) co_return;
    reader.limit_body(*max_body);
    auto request = reader.read_from(source, buffer, RequestReader::Until::request);
    reading.end = co_await std::move(request);
    if (reading.end == ReadEnd::whole) reading.body = reader.release_body();
  };
  std::exception_ptr failure;
  asio::co_spawn(context, read(), [&](std::exception_ptr e) { failure = e; });
  context.run();
  if (failure) std::rethrow_exception(failure);
  return reading;
}

}  // namespace velmor::support::http
