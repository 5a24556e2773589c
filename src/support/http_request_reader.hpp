#pragma once

// Reads one request from a connection's bytes: its head, bounded in its bytes and its field
// lines, judged for its body's framing (and Host) once whole, then its body. One loop reads from
// the socket, and from a text cut into pieces for tests and fuzzing. Pulls in Asio and Beast;
// include only from the .cpp files that serve HTTP.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_server.hpp"

namespace velmor::support::http {

// A request head holds at most this many bytes and this many field lines (duplicates included),
// as does a chunked body's trailer: real clients send a few dozen, and every line kept costs
// memory before the credential has been looked at.
inline constexpr std::size_t kHeadBytes = 64 * 1024;
inline constexpr std::size_t kHeadFields = 256;

// How reading a head, or a whole request, ended.
enum class ReadEnd {
  whole,           // it is in
  fields_bound,    // its head or trailer has more than kHeadFields field lines
  bytes_bound,     // its head or trailer is longer than kHeadBytes bytes
  fault,           // malformed, or a chunk line longer than the read buffer
  body_too_large,  // its body is over the limit set for it
  ended,           // the bytes ended, the connection failed or was closed, before it was whole
};

std::string_view to_string(ReadEnd end);

// What the head's parse takes as the request's: Beast's parser feeding a ServerRequest, its
// fields kept as they arrive and its body appended to a string of its own. What the body's
// framing depends on is noted as the fields arrive, so that it is judged from the head as sent,
// whatever of it a request keeps.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `checks_host`: ServerOptions::checks_host.
  explicit RequestParser(bool checks_host) : checks_host_(checks_host) {}

  // Method, path, query and fields, once the head is in; taken once. After a framing conflict,
  // the fields before it.
  ServerRequest take_head();
  unsigned version() const { return version_; }
  // Called with the error the head's parse stopped at, the head not whole: true when it is a
  // framing conflict (a Transfer-Encoding beside a Content-Length, or after one ending in
  // chunked), which is only remembered and answered once the head is in.
  bool conflict_at(const boost::beast::error_code& ec);
  bool framing_conflict() const { return framing_conflict_; }
  // The head's fields parsed so far.
  std::size_t field_count() const { return fields_.size(); }
  // The head or trailer has more than kHeadFields fields.
  bool too_many_fields() const { return too_many_fields_; }
  // The server's own answer to a whole head whose body's framing cannot be trusted, or, with
  // `checks_host`, whose Host is missing or repeated.
  std::optional<HeadRefusal> refusal(bool head_in) const;
  std::string release_body() { return std::move(body_); }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void take_codings(std::string_view list);
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::beast::error_code&) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  std::string method_;
  std::string path_;
  std::string query_;
  std::vector<Header> fields_;
  std::string body_;
  unsigned version_ = 11;
  bool too_many_fields_ = false;
  std::size_t trailer_fields_ = 0;
  std::size_t trailer_bytes_ = 0;
  // What the body's framing and the Host rule are judged by.
  bool checks_host_ = false;
  bool transfer_encoding_ = false;
  std::size_t chunked_ = 0;  // how many codings named chunked
  bool last_chunked_ = false;
  bool other_coding_ = false;
  bool content_length_ = false;
  bool framing_conflict_ = false;
  std::size_t hosts_ = 0;
};

struct RequestReading;

// Reads one request: first its head, then, when the server goes on to it, its body.
class RequestReader {
 public:
  enum class Until { head, request };

  // `checks_host`: ServerOptions::checks_host.
  explicit RequestReader(bool checks_host);

  // Reads from `stream` into `buffer` (the connection's own, which may hold bytes already) and
  // parses until the head is in (`Until::head`) or the whole request; before each read,
  // `may_read` (when set) can end it as `ended`. The parse runs in the caller's coroutine, so
  // what it throws reaches the caller. Bytes after what was read stay in `buffer`.
  boost::asio::awaitable<ReadEnd> read(boost::beast::tcp_stream& stream,
                                       boost::beast::flat_buffer& buffer, Until until,
                                       const std::function<bool()>& may_read);

  // The head is whole (parsed to its end, or taken to it after a framing conflict).
  bool head_in() const;
  // Once the head is in: what RequestParser says.
  ServerRequest take_head() { return parser_.take_head(); }
  unsigned version() const { return parser_.version(); }
  std::optional<HeadRefusal> refusal() const { return parser_.refusal(head_in()); }
  bool keep_alive() const { return parser_.keep_alive(); }
  std::optional<std::uint64_t> content_length() const;
  // The whole request is in.
  bool is_done() const { return parser_.is_done(); }
  // Before its body is read: the longest body it may have.
  void limit_body(std::size_t max_body);
  std::string release_body() { return parser_.release_body(); }

 private:
  friend RequestReading read_request_bytes(std::string_view, std::span<const std::size_t>, bool,
                                           std::optional<std::size_t>);
  // The one read loop, over the socket or over a text cut into pieces.
  template <class Source>
  boost::asio::awaitable<ReadEnd> read_from(Source& source, boost::beast::flat_buffer& buffer,
                                            Until until);
  boost::beast::error_code take_buffered(boost::beast::flat_buffer& buffer, std::size_t& used);
  std::size_t skip_head(std::string_view bytes);
  ReadEnd end_of(boost::beast::error_code ec, const boost::beast::flat_buffer& buffer) const;

  RequestParser parser_;
  std::size_t head_taken_ = 0;
  // Where skipping a head after its framing conflict stands: the line it stopped at began just
  // after a line's end.
  enum class LineEnd { none, cr, line, line_cr };
  LineEnd line_end_ = LineEnd::line;
  std::size_t skipped_lines_ = 0;
  bool skipped_to_end_ = false;
  bool skipped_too_many_ = false;
};

// The buffer a connection reads requests into: heads, chunk lines and trailers must each fit in
// it; bodies pass through it into the request.
boost::beast::flat_buffer request_buffer();

struct RequestHead {
  ServerRequest request;  // method, path, query and fields, with no body
  std::optional<HeadRefusal> refusal;
};

// What reading a request from `bytes` comes to.
struct RequestReading {
  ReadEnd end = ReadEnd::ended;
  // Once the head is whole, with the server's own answer to it, if any.
  std::optional<RequestHead> head;
  // Once the whole request is in.
  std::optional<std::string> body;
};

// Reads one request from `bytes` as a connection's reads would deliver them: in pieces of the
// sizes `pieces` gives in turn (its last repeating; at least one byte each; empty: whole),
// `checks_host` as ServerOptions says; the head only when `max_body` is none, else the whole
// request with that body limit. For tests and fuzzing: how the bytes are cut into pieces never
// changes the outcome.
RequestReading read_request_bytes(std::string_view bytes, std::span<const std::size_t> pieces,
                                  bool checks_host, std::optional<std::size_t> max_body);

}  // namespace velmor::support::http
