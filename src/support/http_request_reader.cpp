#include "support/http_request_reader.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <exception>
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

// Whether the bytes a chunked body's parser waits on begin its last chunk (a size of zero),
// which the parser takes together with the trailer after it; the line break that ends a chunk's
// data may come first.
bool holds_last_chunk(const beast::flat_buffer& buffer) {
  std::string_view pending(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (pending.starts_with("\r\n")) pending.remove_prefix(2);
  const auto size = pending.substr(0, pending.find_first_not_of("0123456789abcdefABCDEF"));
  return !size.empty() && size.size() < pending.size() &&
         size.find_first_not_of('0') == std::string_view::npos;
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
  if (is_header_done()) {
    // ": " and the line's end come with each.
    trailer_bytes_ += name.size() + value.size() + 4;
    if (++trailer_fields_ > kHeadFields || trailer_bytes_ > kHeadBytes) {
      too_many_fields_ = trailer_fields_ > kHeadFields;
      ec = bhttp::error::header_limit;
    }
    return;
  }
  if (fields_.size() == kHeadFields) {
    too_many_fields_ = true;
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

// A declared length was checked against the body limit before this is called.
void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      beast::error_code&) {
  if (length) body_.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code&) {
  body_.append(body.data(), body.size());
  return body.size();
}

RequestReader::RequestReader(bool checks_host) : parser_(checks_host) {
  parser_.body_limit(boost::none);
  parser_.header_limit(static_cast<std::uint32_t>(kHeadBytes));
}

bool RequestReader::head_in() const {
  return parser_.is_header_done() || (parser_.framing_conflict() && skipped_to_end_);
}

std::optional<std::uint64_t> RequestReader::content_length() const {
  const auto length = parser_.content_length();
  return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
}

void RequestReader::limit_body(std::size_t max_body) {
  parser_.body_limit(max_body);
  parser_.eager(true);
}

// Takes from `bytes` the rest of a head whose parse stopped at a framing conflict, from the line
// it stopped at up to and including the blank line that ends the head, counting each line as a
// field line. Stops early once they are more than kHeadFields. Returns the bytes taken.
std::size_t RequestReader::skip_head(std::string_view bytes) {
  std::size_t taken = 0;
  for (const char c : bytes) {
    ++taken;
    if (c == '\n' && (line_end_ == LineEnd::cr || line_end_ == LineEnd::line_cr)) {
      if (line_end_ == LineEnd::line_cr) {
        skipped_to_end_ = true;
        return taken;
      }
      line_end_ = LineEnd::line;
      if (parser_.field_count() + ++skipped_lines_ > kHeadFields) {
        skipped_too_many_ = true;
        return taken;
      }
    } else if (c == '\r') {
      line_end_ = line_end_ == LineEnd::line ? LineEnd::line_cr : LineEnd::cr;
    } else {
      line_end_ = LineEnd::none;
    }
  }
  return taken;
}

// Feeds what `buffer` holds to the parser and drops what it took. The parser bounds only the
// part of a head it has not taken yet: the count keeps the whole head within kHeadBytes, and a
// head over it or over kHeadFields fails with header_limit before it is judged in any other way.
// need_more when the buffer holds too little.
beast::error_code RequestReader::take_buffered(beast::flat_buffer& buffer, std::size_t& used) {
  beast::error_code ec;
  if (head_in()) {
    used = parser_.put(buffer.data(), ec);
    buffer.consume(used);
    return ec;
  }
  used = 0;
  if (!parser_.framing_conflict()) {
    used = parser_.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec && !parser_.is_header_done() && parser_.conflict_at(ec)) ec = {};
  }
  if (!ec && parser_.framing_conflict() && !skipped_to_end_) {
    const auto skipped =
        skip_head(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    buffer.consume(skipped);
    used += skipped;
    if (!head_in()) ec = bhttp::error::need_more;
  }
  head_taken_ += used;
  // A head not yet whole that holds the bound's worth of bytes already can only end past it.
  const bool too_long =
      head_in() ? head_taken_ > kHeadBytes : head_taken_ + buffer.size() >= kHeadBytes;
  if (too_long || parser_.too_many_fields() || skipped_too_many_) return bhttp::error::header_limit;
  return ec;
}

ReadEnd RequestReader::end_of(beast::error_code ec, const beast::flat_buffer& buffer) const {
  if (parser_.too_many_fields() || skipped_too_many_) return ReadEnd::fields_bound;
  if (ec == bhttp::error::header_limit ||
      (ec == bhttp::error::buffer_overflow && holds_last_chunk(buffer))) {
    return ReadEnd::bytes_bound;
  }
  if (ec == bhttp::error::body_limit) return ReadEnd::body_too_large;
  return ReadEnd::fault;
}

template <class Source>
asio::awaitable<ReadEnd> RequestReader::read_from(Source& source, beast::flat_buffer& buffer,
                                                  Until until) {
  const auto complete = [&] { return until == Until::head ? head_in() : parser_.is_done(); };
  while (!complete()) {
    if (buffer.size() > 0) {
      std::size_t used = 0;
      const auto ec = take_buffered(buffer, used);
      if (ec && ec != bhttp::error::need_more) co_return end_of(ec, buffer);
      if (!ec && used > 0) continue;
    }
    // What is buffered is not enough: read more, within the buffer's bound.
    const auto room = buffer.max_size() - buffer.size();
    if (room == 0) co_return end_of(bhttp::error::buffer_overflow, buffer);
    auto reading = source.read_some(buffer.prepare(std::min(room, kReadSize)));
    auto [ec, read] = co_await std::move(reading);
    if (ec == asio::error::eof) {
      if (!parser_.got_some()) co_return ReadEnd::ended;
      beast::error_code end;
      parser_.put_eof(end);
      if (end) co_return ReadEnd::ended;
      continue;
    }
    if (ec) co_return ReadEnd::ended;
    buffer.commit(read);
  }
  co_return ReadEnd::whole;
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
