#pragma once

// A bounded, buffered line reader over a pipe or other stream descriptor. Pulls in Asio.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <vector>

namespace velmor::support {

class LineReader {
 public:
  enum class Outcome {
    line,      // `text` holds the line without its newline
    too_long,  // the line was longer than the limit; it was consumed and dropped
    end,       // end of input
    error,     // `error` holds the read error
  };
  struct Read {
    Outcome outcome;
    std::string text;
    boost::system::error_code error;
  };

  // `chunk` is the size of each read from the stream.
  explicit LineReader(boost::asio::posix::stream_descriptor stream, std::size_t chunk = 8192)
      : stream_(std::move(stream)), chunk_buffer_(std::max<std::size_t>(chunk, 1)) {}

  // Reads the next line of at most `max_length` bytes (newline excluded). A last line without
  // a newline is still a line. Bytes past the limit are never kept. Safe to cancel at any
  // point: the bytes read so far, and no others, stay buffered for the next call. With
  // `stop_at_limit`, a line is reported too long as soon as it passes the limit, without
  // waiting for its end (the rest of it is then returned as the next line).
  boost::asio::awaitable<Read> read_line(std::size_t max_length, bool stop_at_limit = false);

  boost::asio::posix::stream_descriptor& stream() { return stream_; }

 private:
  boost::asio::posix::stream_descriptor stream_;
  std::vector<char> chunk_buffer_;  // where each read lands before it joins `buffer_`
  std::string buffer_;
  std::size_t start_ = 0;    // first byte of the current line
  std::size_t scanned_ = 0;  // bytes before this offset hold no newline
  bool discarding_ = false;  // the current line is already too long
  bool eof_ = false;
};

}  // namespace velmor::support
